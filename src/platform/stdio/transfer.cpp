// SPDX-License-Identifier: MIT
// Moving bytes through the C library's streams alone: the Windows build, and the portable build
// that runs the same code on POSIX systems.
#include "platform/transfer.hpp"

#include <cerrno>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Whether the failed read met the end of a pipe: its writer closed it, or, as a server does
// before it serves its next client, disconnected it.
bool writer_has_gone() {
#ifdef _WIN32
  return _doserrno == ERROR_BROKEN_PIPE || _doserrno == ERROR_PIPE_NOT_CONNECTED;
#else
  return false;
#endif
}

void forget_system_error() {
#ifdef _WIN32
  _doserrno = 0;
#endif
}

} // namespace

void ready_input(std::FILE *file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
}

void ready_output(std::FILE *file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
}

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  for (;;) {
    forget_system_error();
    const std::size_t count = std::fread(into, 1, capacity, file);
    if (count > 0) {
      return static_cast<std::ptrdiff_t>(count);
    }
    if (!std::ferror(file)) {
      return 0;
    }
    if (writer_has_gone()) {
      // An end, not an error, also to the stream, whose close would report it.
      std::clearerr(file);
      return 0;
    }
    // An interrupted read is no error: try again.
    if (errno != EINTR) {
      return -1;
    }
    std::clearerr(file);
  }
}

bool write_all(std::FILE *file, const unsigned char *from, std::size_t size) {
  while (size > 0) {
    const std::size_t count = std::fwrite(from, 1, size, file);
    if (count == 0) {
      if (!std::ferror(file) || errno != EINTR) {
        return false;
      }
      std::clearerr(file);
    }
    from += count;
    size -= count;
  }
  return true;
}

bool copy_in_kernel(std::FILE *, std::FILE *, std::uint64_t &) {
  return true;
}

// The streams know nothing of holes: they read as zeros and are written as zeros.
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
