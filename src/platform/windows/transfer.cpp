// SPDX-License-Identifier: MIT
// Moving bytes on Windows through the system's own calls on each stream's handle, a call at a
// time. The C library's fread, asked for a whole block, reads on after a short read; when a
// pipe's server flushes, waits and then disconnects, the read that waits for more fails, and
// fread returns nothing of what it had read. ReadFile returns what it read, and the next call
// meets the disconnect as the end of the input.
#include "platform/transfer.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

HANDLE handle_of(std::FILE *file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// The most that one call moves: ReadFile and WriteFile count in 32 bits.
constexpr std::size_t MOST_PER_CALL = 1u << 30;

} // namespace

// The bytes bypass the stream, which is left without a buffer of its own so that it never holds
// any of them.
void ready_input(std::FILE *file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
}

void ready_output(std::FILE *file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
}

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  DWORD count = 0;
  if (ReadFile(handle_of(file), into, static_cast<DWORD>(std::min(capacity, MOST_PER_CALL)), &count,
               nullptr)) {
    return static_cast<std::ptrdiff_t>(count);
  }
  switch (GetLastError()) {
  // A pipe's message longer than the room: what came is kept, the rest comes with the next call.
  case ERROR_MORE_DATA:
    return static_cast<std::ptrdiff_t>(count);
  // The end of a pipe: its writer closed it, or, as a server does before it serves its next
  // client, disconnected it.
  case ERROR_BROKEN_PIPE:
  case ERROR_PIPE_NOT_CONNECTED:
  case ERROR_HANDLE_EOF:
    return 0;
  default:
    return -1;
  }
}

bool write_all(std::FILE *file, const unsigned char *from, std::size_t size) {
  const HANDLE handle = handle_of(file);
  while (size > 0) {
    DWORD count = 0;
    if (!WriteFile(handle, from, static_cast<DWORD>(std::min(size, MOST_PER_CALL)), &count,
                   nullptr) ||
        count == 0) {
      return false;
    }
    from += count;
    size -= count;
  }
  return true;
}

bool copy_in_kernel(std::FILE *, std::FILE *, std::uint64_t &) {
  return true;
}

// Holes are not asked for: they read as zeros and are written as zeros.
bool asks_for_holes(const FileStatus &) {
  return false;
}

bool next_stretch(std::FILE *, Stretch *stretch) {
  *stretch = {0, DATA_TO_THE_END};
  return true;
}

bool takes_holes(std::FILE *, const FileDescription &) {
  return false;
}

HoleResult leave_hole(std::FILE *, std::uint64_t) {
  return HoleResult::not_supported;
}
