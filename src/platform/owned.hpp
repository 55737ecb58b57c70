// SPDX-License-Identifier: MIT
// Something of the system's that the program has opened and must close (a descriptor, a Windows
// handle), closed by its owner, so that no path out of a function that opened one has to remember
// to. Costs nothing at run time and needs nothing of the C++ runtime library. `Kind` says what
// the value is: its type, the value that owns nothing, and how it is closed.
#pragma once

template <typename Kind> class Owned {
public:
  using Value = typename Kind::Value;

  Owned() = default;
  explicit Owned(Value value) : value_(value) {}
  Owned(Owned &&other) noexcept : value_(other.release()) {}
  Owned &operator=(Owned &&other) noexcept {
    reset(other.release());
    return *this;
  }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
  ~Owned() {
    reset();
  }

  Value get() const {
    return value_;
  }
  explicit operator bool() const {
    return Kind::is_open(value_);
  }
  // Hands the value over to a new owner (a stream, say), which closes it.
  Value release() {
    const Value value = value_;
    value_ = Kind::none();
    return value;
  }
  void reset(Value value = Kind::none()) {
    if (Kind::is_open(value_)) {
      Kind::close(value_);
    }
    value_ = value;
  }

private:
  Value value_ = Kind::none();
};
