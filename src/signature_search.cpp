#include "signature_search.hpp"

#include "signature_scan.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KADLOWEN_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace {

bool is_signature_at(const unsigned char *at) {
  return std::memcmp(at, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH) == 0;
}

#ifdef KADLOWEN_HAVE_AVX2
// Two ways through a block, 128 bytes a step. Where 'G' is rare, looking for 'G' alone is the
// cheapest test, and the pair 'G' 'I' is checked only behind it. Random data holds a 'G' every
// 256 bytes, too often and too irregularly for that branch to be predicted, so after a few
// steps that held one the search tests every position for the pair straight away: that pair
// turns up once in 65536 positions of random data, so the full comparison behind it is rare.
constexpr std::size_t avx2_step = 128;
constexpr std::size_t sparse_steps_with_g = 16;

__attribute__((target("avx2"))) __m256i load(const unsigned char *at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

__attribute__((target("avx2"))) bool any_set(__m256i mask) {
  return !_mm256_testz_si256(mask, mask);
}

// Marks the positions of the 32 from `at` that hold 'G'.
__attribute__((target("avx2"))) __m256i firsts(const unsigned char *at) {
  return _mm256_cmpeq_epi8(load(at), _mm256_set1_epi8(GIF_SIGNATURE[0]));
}

// Marks the positions of the 32 from `at` that hold 'G' (given as `first`) followed by 'I'.
__attribute__((target("avx2"))) __m256i pairs(const unsigned char *at, __m256i first) {
  return _mm256_and_si256(first,
                          _mm256_cmpeq_epi8(load(at + 1), _mm256_set1_epi8(GIF_SIGNATURE[1])));
}

// Marks the pairs 'G' 'I' in the step at `at`, given where its 'G's are.
__attribute__((target("avx2"))) __m256i step_pairs(const unsigned char *at, __m256i g0, __m256i g1,
                                                   __m256i g2, __m256i g3) {
  return _mm256_or_si256(_mm256_or_si256(pairs(at, g0), pairs(at + 32, g1)),
                         _mm256_or_si256(pairs(at + 64, g2), pairs(at + 96, g3)));
}

// The offset of a signature that begins in the step at `offset`, or `size` when none does.
// `candidates` marks the pairs 'G' 'I' in the step; without one there is nothing to compare.
__attribute__((target("avx2"))) std::size_t signature_in_step(const unsigned char *data,
                                                              std::size_t size, std::size_t offset,
                                                              __m256i candidates) {
  if (!any_set(candidates)) {
    return size;
  }
  const std::size_t reach = std::min(size - offset, avx2_step + GIF_SIGNATURE_LENGTH - 1);
  const std::size_t found = search_portable(data + offset, reach);
  return found < avx2_step ? offset + found : size;
}

__attribute__((target("avx2"))) std::size_t search_avx2(const unsigned char *data,
                                                        std::size_t size) {
  std::size_t offset = 0;
  std::size_t steps_with_g = 0;
  // Each step reads the bytes from offset to offset + step, one past the positions it tests.
  for (; offset + avx2_step < size; offset += avx2_step) {
    const unsigned char *at = data + offset;
    const __m256i g0 = firsts(at);
    const __m256i g1 = firsts(at + 32);
    const __m256i g2 = firsts(at + 64);
    const __m256i g3 = firsts(at + 96);
    if (!any_set(_mm256_or_si256(_mm256_or_si256(g0, g1), _mm256_or_si256(g2, g3)))) {
      continue;
    }
    const __m256i candidates = step_pairs(at, g0, g1, g2, g3);
    if (const std::size_t found = signature_in_step(data, size, offset, candidates); found < size) {
      return found;
    }
    if (++steps_with_g == sparse_steps_with_g) {
      offset += avx2_step;
      break;
    }
  }
  for (; offset + avx2_step < size; offset += avx2_step) {
    const unsigned char *at = data + offset;
    const __m256i candidates =
        step_pairs(at, firsts(at), firsts(at + 32), firsts(at + 64), firsts(at + 96));
    if (const std::size_t found = signature_in_step(data, size, offset, candidates); found < size) {
      return found;
    }
  }
  return offset + search_portable(data + offset, size - offset);
}
#endif

constexpr SearchVariant portable_variant{"portable", search_portable};

} // namespace

// Stops at each 'G', which opens the signature and appears nowhere else in it.
std::size_t search_portable(const unsigned char *data, std::size_t size) {
  std::size_t offset = 0;
  while (size - offset >= GIF_SIGNATURE_LENGTH) {
    const void *found =
        std::memchr(data + offset, GIF_SIGNATURE[0], size - offset - (GIF_SIGNATURE_LENGTH - 1));
    if (found == nullptr) {
      break;
    }
    offset = static_cast<std::size_t>(static_cast<const unsigned char *>(found) - data);
    if (is_signature_at(data + offset)) {
      return offset;
    }
    ++offset;
  }
  return size;
}

std::span<const SearchVariant> runnable_search_variants() {
#ifdef KADLOWEN_HAVE_AVX2
  static const SearchVariant with_avx2[] = {portable_variant, {"avx2", search_avx2}};
  if (__builtin_cpu_supports("avx2")) {
    return with_avx2;
  }
#endif
  static const SearchVariant portable_only[] = {portable_variant};
  return portable_only;
}

SearchFunction best_search() {
  static const SearchFunction best = runnable_search_variants().back().search;
  return best;
}
