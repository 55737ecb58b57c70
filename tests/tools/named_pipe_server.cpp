// SPDX-License-Identifier: MIT
// The server end of a named pipe, for the end-to-end suite on Windows:
//   named_pipe_server NAME close|disconnect|linger|receive FILE
// creates \\.\pipe\NAME, prints "ready" once a client may open it, serves the bytes of FILE to
// the one client that connects, and then ends the connection. `close` closes its end at once,
// with bytes perhaps still in the pipe, as a writer that exits does; `disconnect` waits until
// the client has read every byte and then disconnects it, as a server that goes on to its next
// client does; `linger` does the same with a pause between, as a careful server gives its client
// time to finish. Exit status 0 when every byte went out, 1 otherwise. `receive` makes the pipe
// the other way, for a client that only writes: what the one client writes, up to its end, is
// written to FILE, and the status is 0 when all of it was kept.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool read_whole(const wchar_t *name, std::vector<unsigned char> *contents) {
  std::FILE *file = _wfopen(name, L"rb");
  if (file == nullptr) {
    return false;
  }
  unsigned char block[65536];
  std::size_t count;
  while ((count = std::fread(block, 1, sizeof block, file)) > 0) {
    contents->insert(contents->end(), block, block + count);
  }
  const bool complete = !std::ferror(file);
  std::fclose(file);
  return complete;
}

bool write_whole(HANDLE pipe, const std::vector<unsigned char> &contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const std::size_t left = contents.size() - done;
    DWORD written = 0;
    if (!WriteFile(pipe, contents.data() + done, left < 65536 ? static_cast<DWORD>(left) : 65536,
                   &written, nullptr)) {
      return false;
    }
    done += written;
  }
  return true;
}

// Takes what the client writes, up to its end, and keeps it in FILE.
bool receive_whole(HANDLE pipe, const wchar_t *name) {
  std::vector<unsigned char> contents;
  unsigned char block[65536];
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(pipe, block, sizeof block, &count, nullptr)) {
      // The client's close is the end; any other failure loses what it wrote.
      if (GetLastError() != ERROR_BROKEN_PIPE) {
        return false;
      }
      break;
    }
    contents.insert(contents.end(), block, block + count);
  }
  std::FILE *file = _wfopen(name, L"wb");
  if (file == nullptr) {
    return false;
  }
  const bool written = std::fwrite(contents.data(), 1, contents.size(), file) == contents.size();
  return std::fclose(file) == 0 && written;
}

} // namespace

int wmain(int argc, wchar_t *argv[]) {
  const std::wstring mode = argc == 4 ? argv[2] : L"";
  if (mode != L"close" && mode != L"disconnect" && mode != L"linger" && mode != L"receive") {
    std::fputs("usage: named_pipe_server NAME close|disconnect|linger|receive FILE\n", stderr);
    return 2;
  }
  const bool receiving = mode == L"receive";
  std::vector<unsigned char> contents;
  if (!receiving && !read_whole(argv[3], &contents)) {
    std::fputs("cannot read the file to serve\n", stderr);
    return 1;
  }
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  const HANDLE pipe =
      CreateNamedPipeW(name.c_str(), receiving ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND,
                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot create the pipe: error %lu\n", GetLastError());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
    std::fprintf(stderr, "no client connected: error %lu\n", GetLastError());
    return 1;
  }
  if (receiving) {
    const bool received = receive_whole(pipe, argv[3]);
    CloseHandle(pipe);
    return received ? 0 : 1;
  }
  bool served = write_whole(pipe, contents);
  if (mode != L"close") {
    // A disconnect throws away what the client has not read yet: first every byte is read.
    served = FlushFileBuffers(pipe) && served;
    if (mode == L"linger") {
      Sleep(500);
    }
    served = DisconnectNamedPipe(pipe) && served;
  }
  CloseHandle(pipe);
  return served ? 0 : 1;
}
