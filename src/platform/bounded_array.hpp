// SPDX-License-Identifier: MIT
// A list of at most `capacity` items, kept in the object itself: what the system reports is
// bounded, and past the bound the caller cannot rule anything out.
#pragma once

#include <cstddef>

template <typename Item, std::size_t Capacity> class BoundedArray {
public:
  static constexpr std::size_t capacity = Capacity;

  // Adds an item; false when there is no room left for it.
  bool add(const Item &item) {
    if (count_ == Capacity) {
      return false;
    }
    items_[count_++] = item;
    return true;
  }
  void clear() {
    count_ = 0;
  }
  std::size_t size() const {
    return count_;
  }
  const Item &operator[](std::size_t index) const {
    return items_[index];
  }
  Item &operator[](std::size_t index) {
    return items_[index];
  }
  const Item *begin() const {
    return items_;
  }
  const Item *end() const {
    return items_ + count_;
  }

private:
  Item items_[Capacity] = {};
  std::size_t count_ = 0;
};
