// SPDX-License-Identifier: MIT
// The choice of the fastest search variant that the processor runs; each variant is a file of its
// own (search_scalar.cpp, search_vectors.cpp, search_avx2.cpp).
#include "core/signature_search.hpp"

namespace {

constexpr SearchVariant variants[] = {
    {"scalar", search_scalar},
#ifdef KADLOWEN_BASELINE_VECTORS
    {"portable", search_portable},
#endif
#ifdef KADLOWEN_HAVE_AVX2
    {"avx2", search_avx2},
#endif
};

} // namespace

std::span<const SearchVariant> runnable_search_variants() {
#ifdef KADLOWEN_HAVE_AVX2
  if (!__builtin_cpu_supports("avx2")) {
    return std::span(variants).first(std::size(variants) - 1);
  }
#endif
  return variants;
}

SearchFunction best_search() {
  return runnable_search_variants().back().search;
}
