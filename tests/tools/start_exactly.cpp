// SPDX-License-Identifier: MIT
// Starts a command line given as its UTF-16 code units, each as four hexadecimal digits, exactly
// as given: wine turns every argument that it receives from Linux into valid UTF-16, so the
// end-to-end suite could not otherwise hand the program a name with an unpaired surrogate. The
// command inherits the standard handles; this program's exit status is the command's.
//
// With --screen FILE first, once the command has ended, the lines of the console above its cursor
// are written to FILE as the console holds them: UTF-16LE, each line without its trailing blanks
// and ended with U+000A. A terminal shows text only as the bytes it is sent, which cannot carry an
// unpaired surrogate; the console's own cells can. With --write-only-screen FILE instead, the same,
// and the command's standard output is the console opened anew for writing alone, a handle that
// cannot ask the console's mode.
//
// With --append FILE first, the command's standard output is FILE, opened as a launcher that
// logs would open it: for appending alone, sharing it with writers alone, so that no one may
// open it for reading while the command runs.
//
// With --create, the units are instead a file name: a new file of that name is made, holding the
// bytes of standard input, or the status is 1 and the system's error is printed, so that a test
// can tell whether the file system stores the name at all.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool parse_units(const wchar_t *hex, std::wstring *units) {
  const std::size_t length = std::wcslen(hex);
  if (length % 4 != 0) {
    return false;
  }
  for (std::size_t at = 0; at < length; at += 4) {
    unsigned value = 0;
    for (std::size_t digit = at; digit < at + 4; ++digit) {
      const wchar_t c = hex[digit];
      unsigned nibble = 0;
      if (c >= L'0' && c <= L'9') {
        nibble = static_cast<unsigned>(c - L'0');
      } else if (c >= L'a' && c <= L'f') {
        nibble = static_cast<unsigned>(c - L'a' + 10);
      } else if (c >= L'A' && c <= L'F') {
        nibble = static_cast<unsigned>(c - L'A' + 10);
      } else {
        return false;
      }
      value = value << 4 | nibble;
    }
    *units += static_cast<wchar_t>(value);
  }
  return true;
}

HANDLE inheritable(HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return handle;
}

bool save_screen(const wchar_t *name) {
  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    std::fprintf(stderr, "start_exactly: no console to read: error %lu\n", GetLastError());
    return false;
  }
  std::wstring lines;
  for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
    std::wstring line(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(screen, line.data(), static_cast<DWORD>(line.size()),
                                     COORD{0, row}, &read)) {
      std::fprintf(stderr, "start_exactly: cannot read the console: error %lu\n", GetLastError());
      return false;
    }
    line.resize(read);
    line.erase(line.find_last_not_of(L' ') + 1);
    lines += line;
    lines += L'\n';
  }
  std::FILE *file = _wfopen(name, L"wb");
  if (file == nullptr) {
    std::fprintf(stderr, "start_exactly: cannot write the screen's lines\n");
    return false;
  }
  const bool written =
      std::fwrite(lines.data(), sizeof(wchar_t), lines.size(), file) == lines.size();
  return std::fclose(file) == 0 && written;
}

// FILE, opened for appending alone and shared with other writers alone, for a command to inherit.
HANDLE open_for_appending(const wchar_t *name) {
  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  return CreateFileW(name, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_WRITE, &inherited,
                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

int create(const std::wstring &name) {
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::printf("CreateFileW: error %lu\n", GetLastError());
    return 1;
  }
  char buffer[4096];
  std::size_t size = 0;
  bool written = true;
  while ((size = std::fread(buffer, 1, sizeof buffer, stdin)) > 0 && written) {
    DWORD count = 0;
    written = WriteFile(file, buffer, static_cast<DWORD>(size), &count, nullptr) && count == size;
  }
  if (!CloseHandle(file) || !written || std::ferror(stdin)) {
    std::printf("cannot write the new file: error %lu\n", GetLastError());
    return 1;
  }
  return 0;
}

} // namespace

int wmain(int argc, wchar_t *argv[]) {
  const bool write_only_screen = argc == 4 && std::wcscmp(argv[1], L"--write-only-screen") == 0;
  const bool screen = write_only_screen || (argc == 4 && std::wcscmp(argv[1], L"--screen") == 0);
  const bool appending = argc == 4 && std::wcscmp(argv[1], L"--append") == 0;
  const bool creating = argc == 3 && std::wcscmp(argv[1], L"--create") == 0;
  std::wstring units;
  if (argc != (screen || appending ? 4
               : creating          ? 3
                                   : 2) ||
      !parse_units(argv[argc - 1], &units)) {
    std::fprintf(stderr,
                 "usage: start_exactly [--screen FILE | --write-only-screen FILE | --append FILE | "
                 "--create] UTF16-HEX\n");
    return 125;
  }
  if (creating) {
    _setmode(_fileno(stdin), _O_BINARY);
    return create(units);
  }
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (appending) {
    output = open_for_appending(argv[2]);
    if (output == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "start_exactly: cannot open the file to append to: error %lu\n",
                   GetLastError());
      return 125;
    }
  }
  if (write_only_screen) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    output = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_EXISTING, 0, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      std::fprintf(stderr, "start_exactly: no console to write to: error %lu\n", GetLastError());
      return 125;
    }
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable(GetStdHandle(STD_INPUT_HANDLE));
  startup.hStdOutput = inheritable(output);
  startup.hStdError = inheritable(GetStdHandle(STD_ERROR_HANDLE));
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, units.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &process)) {
    std::fprintf(stderr, "start_exactly: cannot start the command: error %lu\n", GetLastError());
    return 125;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 125;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (screen && !save_screen(argv[2])) {
    return 125;
  }
  return static_cast<int>(status);
}
