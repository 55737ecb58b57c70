// SPDX-License-Identifier: MIT
// The search in AVX2's 32-byte vectors, for x86-64 processors that have AVX2: built alone, with
// -mavx2, and only called where the program finds AVX2 when it starts.
#if !defined(__AVX2__)
#error "the AVX2 search is compiled with -mavx2"
#endif
#define KADLOWEN_VECTOR_BYTES 32
#include "core/vector_filter.hpp"

std::size_t search_avx2(const unsigned char *data, std::size_t size) {
  return filtered_search(data, size);
}
