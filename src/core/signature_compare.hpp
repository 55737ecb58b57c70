// SPDX-License-Identifier: MIT
// The exact compare with the signature that every search variant ends in. Each variant's file
// takes its own copy: everything here is in an anonymous namespace, so that no function of the
// AVX2 variant can stand in for one that the rest of the program calls (the linker keeps one copy
// of an inline function that several files share, perhaps the AVX2 one).
#pragma once

#include "core/signature_search.hpp"

#include <cstddef>
#include <cstring>

namespace {

constexpr unsigned char signature_byte(std::size_t index) {
  return static_cast<unsigned char>(GIF_SIGNATURE[index]);
}

// The first of the `count` positions from `at` where a whole signature begins, or `count`. Only
// called where one is known to be there, or on a few positions at the end of a block.
[[gnu::always_inline]] inline std::size_t first_signature_among(const unsigned char *at,
                                                                std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    if (std::memcmp(at + index, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH) == 0) {
      return index;
    }
  }
  return count;
}

} // namespace
