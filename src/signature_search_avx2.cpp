// SPDX-License-Identifier: MIT
// The AVX2 variant of the block search, for x86-64. The build compiles this file alone with
// -mavx2, and the dispatch calls it only where the processor has AVX2. So that no AVX2 code can
// leak into the rest of the program, the file calls no inline function of a header that other
// files use too (the linker would keep one copy of such a function, perhaps this one).
#include "signature_search.hpp"

#include <cstdint>
#include <cstring>
#include <immintrin.h>

namespace {

constexpr auto signature_byte(std::size_t index) {
  return static_cast<unsigned char>(GIF_SIGNATURE[index]);
}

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

inline __m256i load(const unsigned char *at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(at));
}

inline __m256i equals(const unsigned char *at, std::size_t index) {
  return _mm256_cmpeq_epi8(load(at + index), _mm256_set1_epi8(GIF_SIGNATURE[index]));
}

// Marks the positions of the 32 from `at` where a whole signature begins.
inline __m256i signatures(const unsigned char *at) {
  const __m256i first_two = _mm256_and_si256(equals(at, 0), equals(at, 1));
  const __m256i middle_two = _mm256_and_si256(equals(at, 2), equals(at, 3));
  const __m256i last_two = _mm256_and_si256(equals(at, 4), equals(at, 5));
  return _mm256_and_si256(first_two, _mm256_and_si256(middle_two, last_two));
}

// The positions of the step at `at` where a signature begins, one bit each.
inline std::uint64_t signatures_in_step(const unsigned char *at) {
  const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(signatures(at)));
  const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(signatures(at + 32)));
  return low | static_cast<std::uint64_t>(high) << 32;
}

inline bool any_set(__m256i mask) {
  return _mm256_movemask_epi8(mask) != 0;
}

// Marks the positions of the 32 from `at` that hold 'G' with '7' 'a' four bytes on.
inline __m256i first_and_last_two(const unsigned char *at) {
  return _mm256_and_si256(equals(at, 0), _mm256_and_si256(equals(at, 4), equals(at, 5)));
}

enum class Filter { first, pair, first_and_last_two, exact };
static_assert(static_cast<std::size_t>(Filter::exact) + 1 == VECTOR_STAGES);

// Marks the hits of filter `F` in the step at `at`. The pair is tested on the step's own 16-bit
// words, with no load across them: a signature at an even offset puts "GI" in a word, one at an
// odd offset puts "IF" in the word after its 'G'. So its hits cover the signatures from one
// position before the step to one before its end.
template <Filter F> inline __m256i hits_in_step(const unsigned char *at) {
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
inline std::size_t stretch(const unsigned char *data, std::size_t offset, std::size_t end,
                           std::size_t &hits) {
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
  if (F == Filter::pair && end > 0 &&
      std::memcmp(data + end - 1, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH) == 0) {
    return end - 1;
  }
  return end;
}

} // namespace

std::size_t search_avx2(const unsigned char *data, std::size_t size) {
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
