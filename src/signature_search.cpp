// SPDX-License-Identifier: MIT
#include "signature_search.hpp"

#include "signature_scan.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KADLOWEN_HAVE_AVX2 1
#include <immintrin.h>
#endif

namespace {

constexpr auto signature_byte(std::size_t index) {
  return static_cast<unsigned char>(GIF_SIGNATURE[index]);
}

// Whether a whole signature begins at `at`, without a branch on the data, so that a loop over
// many positions compiles into vector compares on any processor.
inline bool is_signature_at(const unsigned char *at) {
  unsigned differences = 0;
  for (std::size_t index = 0; index < GIF_SIGNATURE_LENGTH; ++index) {
    differences |= at[index] ^ signature_byte(index);
  }
  return differences == 0;
}

#if defined(__GNUC__) || defined(__clang__)
// The compilers' own vectors, which become whatever vector registers the processor has (or plain
// registers where it has none): 16 positions at a time, with no code for one processor alone.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const unsigned char *at) {
  Bytes16 bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// Marks the positions of the 16 from `at` where a whole signature begins.
inline Bytes16 signatures16(const unsigned char *at) {
  return (load16(at) == signature_byte(0)) & (load16(at + 1) == signature_byte(1)) &
         (load16(at + 2) == signature_byte(2)) & (load16(at + 3) == signature_byte(3)) &
         (load16(at + 4) == signature_byte(4)) & (load16(at + 5) == signature_byte(5));
}

inline bool any_signature_in_64(const unsigned char *at) {
  const Bytes16 marks =
      signatures16(at) | signatures16(at + 16) | signatures16(at + 32) | signatures16(at + 48);
  std::uint64_t halves[2];
  std::memcpy(halves, &marks, sizeof halves);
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

#ifdef KADLOWEN_HAVE_AVX2
// The vector search tests 64 positions a step and grows its filter as the data turns dense, one
// stage at a time, so that the branch on each step's test stays rare enough to be predicted:
//   1. 'G' alone: the cheapest test, best where 'G' is rare (text, zeros, most binaries);
//   2. the pair 'G' 'I': random data holds a 'G' in a fifth of all steps, but the pair once in
//      65536 positions;
//   3. 'G' with the last two bytes, '7' 'a': rare in every kind of near-match seen in memory and
//      disk images (runs of "GI", "GIF", "GIF8", "GIF87", "GIF89a", "GIF87b", "GI" or 'G' with
//      other bytes before an 'a'), at half the cost of the exact test;
//   4. all six bytes at every position: exact, so its branch is taken only at the signature,
//      whatever near-matches the data is made of (no test of five bytes or fewer stays rare on
//      copies of the signature with one byte changed). This bounds the cost on any input.
// Behind a hit of stages 1 to 3, the step is compared exactly in vector registers. Steps go two
// to a branch while neither holds a hit: measured, that alone took the cost of a scan of
// ordinary data from 1.18 to 1.10 times a plain read. A stage gives way to the next after more
// than VECTOR_HITS_TO_ADVANCE hits in a stretch of VECTOR_STRETCH_STEPS steps; each block starts
// again at stage 1.
constexpr std::size_t avx2_step = VECTOR_STEP;
static_assert(avx2_step == 64, "a step is two vectors of 32 bytes");
// A step reads up to 5 bytes past its 64 positions.
constexpr std::size_t avx2_reach = avx2_step + GIF_SIGNATURE_LENGTH - 1;

__attribute__((target("avx2"))) inline __m256i load(const unsigned char *at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

__attribute__((target("avx2"))) inline __m256i equals(const unsigned char *at, std::size_t index) {
  return _mm256_cmpeq_epi8(load(at + index), _mm256_set1_epi8(GIF_SIGNATURE[index]));
}

// Marks the positions of the 32 from `at` where a whole signature begins.
__attribute__((target("avx2"))) inline __m256i signatures(const unsigned char *at) {
  const __m256i first_two = _mm256_and_si256(equals(at, 0), equals(at, 1));
  const __m256i middle_two = _mm256_and_si256(equals(at, 2), equals(at, 3));
  const __m256i last_two = _mm256_and_si256(equals(at, 4), equals(at, 5));
  return _mm256_and_si256(first_two, _mm256_and_si256(middle_two, last_two));
}

// The positions of the step at `at` where a signature begins, one bit each.
__attribute__((target("avx2"))) inline std::uint64_t signatures_in_step(const unsigned char *at) {
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(signatures(at)));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(signatures(at + 32)));
  return low | static_cast<std::uint64_t>(high) << 32;
}

__attribute__((target("avx2"))) inline bool any_set(__m256i mask) {
  return _mm256_movemask_epi8(mask) != 0;
}

// Marks the positions of the 32 from `at` that hold 'G' with '7' 'a' four bytes on.
__attribute__((target("avx2"))) inline __m256i first_and_last_two(const unsigned char *at) {
  return _mm256_and_si256(equals(at, 0), _mm256_and_si256(equals(at, 4), equals(at, 5)));
}

enum class Filter { first, pair, first_and_last_two, exact };
static_assert(static_cast<std::size_t>(Filter::exact) + 1 == VECTOR_STAGES);

// Marks the hits of filter `F` in the step at `at`. The pair is tested on the step's own 16-bit
// words, with no load across them: a signature at an even offset puts "GI" in a word, one at an
// odd offset puts "IF" in the word after its 'G'. So its hits cover the signatures from one
// position before the step to one before its end.
template <Filter F>
__attribute__((target("avx2"))) inline __m256i hits_in_step(const unsigned char *at) {
  if constexpr (F == Filter::first) {
    return _mm256_or_si256(equals(at, 0), equals(at + 32, 0));
  } else if constexpr (F == Filter::pair) {
    const auto word = [](std::size_t index) {
      return static_cast<short>(signature_byte(index) | signature_byte(index + 1) << 8);
    };
    const __m256i pair_at_even = _mm256_set1_epi16(word(0));
    const __m256i pair_at_odd = _mm256_set1_epi16(word(1));
    const __m256i low = load(at);
    const __m256i high = load(at + 32);
    return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi16(low, pair_at_even),
                                           _mm256_cmpeq_epi16(low, pair_at_odd)),
                           _mm256_or_si256(_mm256_cmpeq_epi16(high, pair_at_even),
                                           _mm256_cmpeq_epi16(high, pair_at_odd)));
  } else if constexpr (F == Filter::first_and_last_two) {
    return _mm256_or_si256(first_and_last_two(at), first_and_last_two(at + 32));
  } else {
    return _mm256_or_si256(signatures(at), signatures(at + 32));
  }
}

// Runs one stretch of whole steps from `offset` to `end` under the filter `F`, two steps a
// branch while neither holds a hit. Returns the offset of the signature, or `end` with the
// number of steps in which the filter hit added to `hits`.
template <Filter F>
__attribute__((target("avx2"))) inline std::size_t
stretch(const unsigned char *data, std::size_t offset, std::size_t end, std::size_t &hits) {
  while (offset < end) {
    const unsigned char *at = data + offset;
    if (offset + 2 * avx2_step <= end &&
        !any_set(_mm256_or_si256(hits_in_step<F>(at), hits_in_step<F>(at + avx2_step)))) {
      offset += 2 * avx2_step;
      continue;
    }
    if (any_set(hits_in_step<F>(at))) {
      const std::size_t from = F == Filter::pair && offset > 0 ? offset - 1 : offset;
      if (const std::uint64_t found = signatures_in_step(data + from); found != 0) {
        return from + static_cast<std::size_t>(__builtin_ctzll(found));
      }
      ++hits;
    }
    offset += avx2_step;
  }
  // The pair leaves the last position of its stretch to the next step, which the next stretch
  // may test otherwise.
  if (F == Filter::pair && end > 0 && is_signature_at(data + end - 1)) {
    return end - 1;
  }
  return end;
}

__attribute__((target("avx2"))) std::size_t search_avx2(const unsigned char *data,
                                                        std::size_t size) {
  std::size_t offset = 0;
  Filter filter = Filter::first;
  // Whole steps, each with its 5 bytes of reach inside the block.
  const std::size_t steps_end =
      size >= avx2_reach ? (size - avx2_reach) / avx2_step * avx2_step + avx2_step : 0;
  while (offset < steps_end) {
    const std::size_t end = steps_end - offset > VECTOR_STRETCH_STEPS * avx2_step
                                ? offset + VECTOR_STRETCH_STEPS * avx2_step
                                : steps_end;
    std::size_t hits = 0;
    std::size_t found;
    switch (filter) {
    case Filter::first:
      found = stretch<Filter::first>(data, offset, end, hits);
      break;
    case Filter::pair:
      found = stretch<Filter::pair>(data, offset, end, hits);
      break;
    case Filter::first_and_last_two:
      found = stretch<Filter::first_and_last_two>(data, offset, end, hits);
      break;
    default:
      found = stretch<Filter::exact>(data, offset, end, hits);
      break;
    }
    if (found < end) {
      return found;
    }
    offset = end;
    if (hits > VECTOR_HITS_TO_ADVANCE && filter != Filter::exact) {
      filter = static_cast<Filter>(static_cast<int>(filter) + 1);
    }
  }
  // The last bytes, fewer than a step and its reach, compared exactly in one step over a copy
  // padded with zeros (which no signature holds), rather than one call per 'G'.
  alignas(32) unsigned char tail[avx2_step + avx2_reach] = {};
  std::memcpy(tail, data + offset, size - offset);
  const std::uint64_t found = signatures_in_step(tail);
  return found != 0 ? offset + static_cast<std::size_t>(__builtin_ctzll(found)) : size;
}
#endif

constexpr SearchVariant portable_variant{"portable", search_portable};
#ifdef KADLOWEN_HAVE_AVX2
constexpr SearchVariant with_avx2[] = {portable_variant, {"avx2", search_avx2}};
#endif
constexpr SearchVariant portable_only[] = {portable_variant};

} // namespace

std::span<const SearchVariant> runnable_search_variants() {
#if defined(KADLOWEN_HAVE_AVX2) && !defined(KADLOWEN_PORTABLE_SEARCH)
  if (__builtin_cpu_supports("avx2")) {
    return with_avx2;
  }
#endif
  return portable_only;
}

SearchFunction best_search() {
  return runnable_search_variants().back().search;
}
