// SPDX-License-Identifier: MIT
// An open file descriptor that closes itself.
#pragma once

#include "platform/owned.hpp"

#include <cstddef>

#ifdef _WIN32
#include <io.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

struct DescriptorKind {
  using Value = int;
  static constexpr int none() {
    return -1;
  }
  static constexpr bool is_open(int descriptor) {
    return descriptor >= 0;
  }
  static void close(int descriptor) {
#ifdef _WIN32
    _close(descriptor);
#else
    ::close(descriptor);
#endif
  }
};

using Descriptor = Owned<DescriptorKind>;

#ifndef _WIN32
// One read, made again where a signal interrupted it before it read anything: what read(2)
// returns otherwise.
inline ssize_t read_once(int descriptor, void *into, std::size_t capacity) {
  for (;;) {
    const ssize_t count = read(descriptor, into, capacity);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}
#endif
