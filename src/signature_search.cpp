#include "signature_search.hpp"

#include "signature_scan.hpp"

#include <cstdint>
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
// Tests the first two signature bytes at 64 positions a step. 'G' followed by 'I' turns up about
// once in 65536 positions of random data, so the full comparison behind it is rare, where a
// search for 'G' alone would stop every 256 bytes.
__attribute__((target("avx2"))) std::size_t search_avx2(const unsigned char *data,
                                                        std::size_t size) {
  constexpr std::size_t step = 64;
  const __m256i first = _mm256_set1_epi8(GIF_SIGNATURE[0]);
  const __m256i second = _mm256_set1_epi8(GIF_SIGNATURE[1]);
  std::size_t offset = 0;
  // Each step reads the bytes from offset to offset + step, one past the positions it tests.
  for (; offset + step < size; offset += step) {
    const auto *at = reinterpret_cast<const __m256i *>(data + offset);
    const auto *after = reinterpret_cast<const __m256i *>(data + offset + 1);
    const __m256i low = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at), first),
                                         _mm256_cmpeq_epi8(_mm256_loadu_si256(after), second));
    const __m256i high = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(at + 1), first),
                                          _mm256_cmpeq_epi8(_mm256_loadu_si256(after + 1), second));
    if (_mm256_testz_si256(_mm256_or_si256(low, high), _mm256_or_si256(low, high))) {
      continue;
    }
    auto candidates =
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(low))) |
        static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
    while (candidates != 0) {
      const std::size_t candidate = offset + static_cast<std::size_t>(__builtin_ctzll(candidates));
      if (candidate + GIF_SIGNATURE_LENGTH <= size && is_signature_at(data + candidate)) {
        return candidate;
      }
      candidates &= candidates - 1;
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
