// SPDX-License-Identifier: MIT
// Moving bytes through the C library's streams alone: the Windows build, and the portable build
// that runs the same code on POSIX systems.
#include "file_io.hpp"

#include <cerrno>

void prepare_for_blocks(std::FILE *file) {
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
