// SPDX-License-Identifier: MIT
// An open file descriptor that closes itself, so that no path out of a function that opened one
// has to remember to. Costs nothing at run time and needs nothing of the C++ runtime library.
#pragma once

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(Descriptor &&other) noexcept : descriptor_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept {
    reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() {
    reset();
  }

  int get() const {
    return descriptor_;
  }
  explicit operator bool() const {
    return descriptor_ >= 0;
  }
  // Hands the descriptor over to a new owner (a stream, say), which closes it.
  int release() {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
  }
  void reset(int descriptor = -1) {
    if (descriptor_ >= 0) {
#ifdef _WIN32
      _close(descriptor_);
#else
      close(descriptor_);
#endif
    }
    descriptor_ = descriptor;
  }

private:
  int descriptor_ = -1;
};
