// SPDX-License-Identifier: MIT
// Moving bytes through the C library's streams alone: the portable build, which runs on POSIX
// systems the way of moving bytes that any C library has.
#include "platform/transfer.hpp"

#include <cerrno>
#include <cstdlib>

void ready_input(std::FILE *file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
}

void ready_output(std::FILE *file) {
  std::setvbuf(file, nullptr, _IONBF, 0);
}

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  for (;;) {
    const std::size_t count = std::fread(into, 1, capacity, file);
    if (count > 0) {
      return static_cast<std::ptrdiff_t>(count);
    }
    if (!std::ferror(file)) {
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
