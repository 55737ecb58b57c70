// SPDX-License-Identifier: MIT
// The portable search, and the choice of the fastest variant that the processor runs. The AVX2
// variant lives in signature_search_avx2.cpp, which the build adds, with KADLOWEN_HAVE_AVX2, for
// x86-64 alone.
#include "signature_search.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr auto signature_byte(std::size_t index) {
  return static_cast<unsigned char>(GIF_SIGNATURE[index]);
}

// Whether a whole signature begins at `at`, without a branch on the data, so that a loop over
// many positions compiles into vector compares on any processor.
inline bool is_signature_at(const unsigned char *at) {
  unsigned differences = 0;
  for (std::size_t index = 0; index < GIF_SIGNATURE_LENGTH; ++index) {
    differences |= static_cast<unsigned>(at[index] ^ signature_byte(index));
  }
  return differences == 0;
}

#if defined(__GNUC__) || defined(__clang__)
// The compilers' own vectors, which become whatever vector registers the processor has (or plain
// registers where it has none): 16 positions at a time, with no code for one processor alone.
// No function takes or returns a vector, so that no calling convention depends on which vector
// registers the target has (32-bit x86 without SSE passes them otherwise).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Marks16 = decltype(std::declval<Bytes16>() == std::declval<Bytes16>());

inline bool any_signature_in_64(const unsigned char *at) {
  Marks16 any{};
  // Unrolled, as the code this replaces was written out: 24 loads and compares in a row.
#pragma GCC unroll 4
  for (std::size_t part = 0; part < 64; part += 16) {
    Marks16 whole = ~Marks16{};
#pragma GCC unroll 6
    for (std::size_t index = 0; index < GIF_SIGNATURE_LENGTH; ++index) {
      Bytes16 bytes;
      std::memcpy(&bytes, at + part + index, sizeof bytes);
      whole &= bytes == signature_byte(index);
    }
    any |= whole;
  }
  std::uint64_t halves[2];
  std::memcpy(halves, &any, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}
#else
inline bool any_signature_in_64(const unsigned char *at) {
  bool any = false;
  for (std::size_t i = 0; i < 64; ++i) {
    any |= is_signature_at(at + i);
  }
  return any;
}
#endif

// The offset of the first signature that begins in the `count` positions from `data`, or
// `count`. Every byte up to `count + 5` must be readable. No branch depends on the data until a
// signature is there, so dense near-matches cost no more than anything else.
std::size_t exact_scan(const unsigned char *data, std::size_t count) {
  std::size_t offset = 0;
  while (offset + 64 <= count && !any_signature_in_64(data + offset)) {
    offset += 64;
  }
  for (; offset < count; ++offset) {
    if (is_signature_at(data + offset)) {
      return offset;
    }
  }
  return count;
}

} // namespace

// Where 'G' is rare, memchr finds it fastest, and only the rest of the signature behind it needs
// a look. Where 'G' turns dense (many near-matches, as in memory images), one call per 'G' would
// cost far more than the bytes: from the first stretch with more than one 'G' in every 64 bytes
// on, the block is compared at every position at once.
std::size_t search_portable(const unsigned char *data, std::size_t size) {
  std::size_t offset = 0;
  std::size_t window_start = 0;
  std::size_t in_window = 0;
  while (size - offset >= GIF_SIGNATURE_LENGTH) {
    const void *found =
        std::memchr(data + offset, GIF_SIGNATURE[0], size - offset - (GIF_SIGNATURE_LENGTH - 1));
    if (found == nullptr) {
      return size;
    }
    offset = static_cast<std::size_t>(static_cast<const unsigned char *>(found) - data);
    // Behind a rare 'G' a comparison that stops at the first difference costs least.
    if (std::memcmp(data + offset, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH) == 0) {
      return offset;
    }
    if (offset - window_start >= PORTABLE_DENSE_WINDOW) {
      window_start = offset;
      in_window = 0;
    }
    if (++in_window == PORTABLE_DENSE_COUNT) {
      const std::size_t positions = size - offset - (GIF_SIGNATURE_LENGTH - 1);
      const std::size_t at = exact_scan(data + offset, positions);
      return at < positions ? offset + at : size;
    }
    ++offset;
  }
  return size;
}

namespace {

constexpr SearchVariant portable_variant{"portable", search_portable};
#ifdef KADLOWEN_HAVE_AVX2
constexpr SearchVariant with_avx2[] = {portable_variant, {"avx2", search_avx2}};
#endif
constexpr SearchVariant portable_only[] = {portable_variant};

} // namespace

std::span<const SearchVariant> runnable_search_variants() {
#ifdef KADLOWEN_HAVE_AVX2
  if (__builtin_cpu_supports("avx2")) {
    return with_avx2;
  }
#endif
  return portable_only;
}

SearchFunction best_search() {
  return runnable_search_variants().back().search;
}
