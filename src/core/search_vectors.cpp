// SPDX-License-Identifier: MIT
// The search in the target's own 16-byte vectors, built only where it has vector registers at its
// baseline: x86-64 (SSE2), arm64 (NEON), ppc64el (VSX).
#include "core/signature_search.hpp"

#ifdef KADLOWEN_BASELINE_VECTORS
#define KADLOWEN_VECTOR_BYTES 16
#include "core/vector_filter.hpp"

std::size_t search_portable(const unsigned char *data, std::size_t size) {
  return filtered_search(data, size);
}
#endif
