// SPDX-License-Identifier: MIT
// Opening the input and the output on Windows, where the program's UTF-8 names are turned into
// the UTF-16 that the file calls take.
#include "file_io.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <sys/stat.h>
#include <windows.h>

namespace {

std::wstring wide(const char *name) {
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (size <= 0) {
    return std::wstring();
  }
  std::wstring converted(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, converted.data(), size);
  converted.resize(static_cast<std::size_t>(size - 1));
  return converted;
}

bool same_file(HANDLE a, HANDLE b, bool *same) {
  BY_HANDLE_FILE_INFORMATION a_info;
  BY_HANDLE_FILE_INFORMATION b_info;
  if (!GetFileInformationByHandle(a, &a_info) || !GetFileInformationByHandle(b, &b_info)) {
    return false;
  }
  *same = a_info.dwVolumeSerialNumber == b_info.dwVolumeSerialNumber &&
          a_info.nFileIndexHigh == b_info.nFileIndexHigh &&
          a_info.nFileIndexLow == b_info.nFileIndexLow;
  return true;
}

HANDLE handle_of(std::FILE *file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Whether `name` names the open input: only used to choose the message after the output could
// not be opened, never to decide what may be cut.
bool names_input(const char *name, std::FILE *input) {
  HANDLE named =
      CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool same = false;
  const bool told = same_file(named, handle_of(input), &same);
  CloseHandle(named);
  return told && same;
}

} // namespace

// Windows names no inherited descriptors, and has no file size limit to meet.
void start_up(const char *, const char *) {}

std::FILE *open_input(const char *name) {
  std::FILE *file = _wfopen(wide(name).c_str(), L"rb");
  if (file == nullptr) {
    return nullptr;
  }
  struct _stat64 status;
  if (_fstat64(_fileno(file), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  prepare_for_blocks(file);
  return file;
}

OutputResult open_output(const char *name, std::FILE *input, std::FILE **output) {
  // The sharing that the C library's own "wb" grants.
  HANDLE handle = CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return names_input(name, input) ? OutputResult::is_input : OutputResult::failed;
  }
  // Only a file on a disk can be cut, and only a file on a disk can be the input that cutting
  // would destroy; a device such as NUL has no identity to compare and is written as it is.
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    bool same = false;
    if (!same_file(handle, handle_of(input), &same)) {
      CloseHandle(handle);
      return OutputResult::failed;
    }
    if (same) {
      CloseHandle(handle);
      return OutputResult::is_input;
    }
    if (!SetEndOfFile(handle)) {
      CloseHandle(handle);
      return OutputResult::failed;
    }
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    return OutputResult::failed;
  }
  std::FILE *file = _fdopen(descriptor, "wb");
  if (file == nullptr) {
    _close(descriptor);
    return OutputResult::failed;
  }
  prepare_for_blocks(file);
  *output = file;
  return OutputResult::opened;
}
