// SPDX-License-Identifier: MIT
// The staged vector filter, written once in the compilers' own vectors: the source of each vector
// variant, which sets KADLOWEN_VECTOR_BYTES before it includes this (search_vectors.cpp, in the
// target's baseline vectors; search_avx2.cpp, in AVX2's). Everything here is in an anonymous
// namespace, the variant's own, so that no AVX2 code can stand in for code that the rest of the
// program calls.
#pragma once

#include "core/signature_compare.hpp"
#include "core/signature_search.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#ifndef KADLOWEN_VECTOR_BYTES
#error "a vector variant sets KADLOWEN_VECTOR_BYTES before it includes the filter"
#endif

namespace {

// The staged filter tests VECTOR_STEP positions a step and grows its test as the data turns
// dense, one stage at a time, so that the branch on each step's test stays rare enough to be
// predicted:
//   1. 'G' alone: the cheapest test, best where 'G' is rare (text, zeros, most binaries);
//   2. the pair 'G' 'I': random data holds a 'G' in a fifth of all steps, but the pair once in
//      65536 positions;
//   3. 'G' with the last two bytes, '7' 'a': rare in every kind of near-match seen in memory and
//      disk images (runs of "GI", "GIF", "GIF8", "GIF87", "GIF89a", "GIF87b", "GI" or 'G' with
//      other bytes before an 'a'), at half the cost of the exact test;
//   4. the signature folded in two: its bytes 0, 2 and 4 folded into one, x0 - x2 ^ x4, and its
//      bytes 1, 3 and 5 into another. Two bytes of test, so rare on random data, and false on
//      every copy of the signature with one byte changed, on which every test of five bytes or
//      fewer hits (a fold changes with each of its bytes; unlike exclusive or alone, this one
//      also differs on the signature repeated, shifted by two or four bytes);
//   5. all six bytes at every position: exact, so its branch is taken only at the signature,
//      whatever near-matches the data is made of. This bounds the cost on any input.
// Behind a hit of stages 1 to 4, the step is compared exactly in vector registers. A stage gives
// way to the next after more than VECTOR_HITS_TO_ADVANCE hits in a stretch of VECTOR_STRETCH_STEPS
// steps; each block starts again at stage 1.
constexpr std::size_t vector_bytes = KADLOWEN_VECTOR_BYTES;
using Bytes = unsigned char __attribute__((vector_size(vector_bytes)));
using Words = unsigned short __attribute__((vector_size(vector_bytes)));
using Marks = decltype(std::declval<Bytes>() == std::declval<Bytes>());

constexpr std::size_t step = VECTOR_STEP;
static_assert(step % vector_bytes == 0, "a step is whole vectors");
constexpr std::size_t vectors_in_step = step / vector_bytes;
// A step reads up to 5 bytes past its positions.
constexpr std::size_t reach = step + GIF_SIGNATURE_LENGTH - 1;
// Steps go four to a branch while none holds a hit: measured, that takes 6 to 11 per cent off
// the instructions of the cheaper stages, against two to a branch.
constexpr std::size_t steps_a_branch = 4;

enum class Stage { first, pair, first_and_last_two, folded, exact };
static_assert(static_cast<std::size_t>(Stage::exact) + 1 == VECTOR_STAGES);

[[gnu::always_inline]] inline Bytes load(const unsigned char *at) {
  Bytes bytes;
  std::memcpy(&bytes, at, sizeof bytes);
  return bytes;
}

// Whether any lane is marked, in whatever order the target keeps its lanes.
[[gnu::always_inline]] inline bool any(Marks marks) {
  std::uint64_t parts[vector_bytes / sizeof(std::uint64_t)];
  std::memcpy(parts, &marks, sizeof parts);
  std::uint64_t all = 0;
  for (const std::uint64_t part : parts) {
    all |= part;
  }
  return all != 0;
}

// The two bytes from `index` on as one word, in the target's byte order.
constexpr unsigned short signature_word(std::size_t index) {
  const unsigned char bytes[2] = {signature_byte(index), signature_byte(index + 1)};
  return __builtin_bit_cast(unsigned short, bytes);
}

constexpr unsigned char fold(unsigned char first, unsigned char second, unsigned char third) {
  return static_cast<unsigned char>(static_cast<unsigned char>(first - second) ^ third);
}
[[gnu::always_inline]] inline Bytes fold(Bytes first, Bytes second, Bytes third) {
  return (first - second) ^ third;
}
constexpr unsigned char even_bytes_folded =
    fold(signature_byte(0), signature_byte(2), signature_byte(4));
constexpr unsigned char odd_bytes_folded =
    fold(signature_byte(1), signature_byte(3), signature_byte(5));

[[gnu::always_inline]] inline Marks equals(const unsigned char *at, std::size_t index) {
  return load(at + index) == signature_byte(index);
}

// Marks the positions of the vector from `at` where a whole signature begins.
[[gnu::always_inline]] inline Marks signatures(const unsigned char *at) {
  return (equals(at, 0) & equals(at, 1)) & (equals(at, 2) & equals(at, 3)) &
         (equals(at, 4) & equals(at, 5));
}

// Marks the hits of stage `S` in the vector from `at`. The pair is tested on the step's own
// 16-bit words, with no load across them: a signature at an even offset puts "GI" in a word, one
// at an odd offset puts "IF" in the word after its 'G'. So its hits cover the signatures from one
// position before the step to one before its end.
template <Stage S> [[gnu::always_inline]] inline Marks hits_in_vector(const unsigned char *at) {
  if constexpr (S == Stage::first) {
    return equals(at, 0);
  } else if constexpr (S == Stage::pair) {
    const Words words = __builtin_bit_cast(Words, load(at));
    return __builtin_bit_cast(Marks, (words == signature_word(0)) | (words == signature_word(1)));
  } else if constexpr (S == Stage::first_and_last_two) {
    return equals(at, 0) & (equals(at, 4) & equals(at, 5));
  } else if constexpr (S == Stage::folded) {
    return (fold(load(at), load(at + 2), load(at + 4)) == even_bytes_folded) &
           (fold(load(at + 1), load(at + 3), load(at + 5)) == odd_bytes_folded);
  } else {
    return signatures(at);
  }
}

template <Stage S> [[gnu::always_inline]] inline Marks hits_in_step(const unsigned char *at) {
  Marks hits = hits_in_vector<S>(at);
#pragma GCC unroll 4
  for (std::size_t part = 1; part < vectors_in_step; ++part) {
    hits |= hits_in_vector<S>(at + part * vector_bytes);
  }
  return hits;
}

// Where the step at `offset` holds a signature, its offset; otherwise `end`, with one more step
// in which stage `S` hit counted in `hits`. Called only behind a hit of that stage, and never
// inlined: its loads would be shared with the stage's, which would then stay in registers (or
// spill) through the loop, for the rare hit alone.
template <Stage S>
[[gnu::noinline]] std::size_t check_hit(const unsigned char *data, std::size_t offset,
                                        std::size_t end, std::size_t &hits) {
  const std::size_t from = S == Stage::pair && offset > 0 ? offset - 1 : offset;
  if (any(hits_in_step<Stage::exact>(data + from))) {
    return from + first_signature_among(data + from, step);
  }
  ++hits;
  return end;
}

// Runs one stretch of whole steps from `offset` to `end` under stage `S`, steps_a_branch steps
// a branch. Returns the offset of the signature, or `end` with the number of steps in which the
// stage hit added to `hits`.
template <Stage S>
[[gnu::always_inline]] inline std::size_t stretch(const unsigned char *data, std::size_t offset,
                                                  std::size_t end, std::size_t &hits) {
  for (; offset + steps_a_branch * step <= end; offset += steps_a_branch * step) {
    Marks marks[steps_a_branch];
    Marks any_marks = marks[0] = hits_in_step<S>(data + offset);
#pragma GCC unroll 8
    for (std::size_t index = 1; index < steps_a_branch; ++index) {
      any_marks |= marks[index] = hits_in_step<S>(data + offset + index * step);
    }
    if (any(any_marks)) {
#pragma GCC unroll 8
      for (std::size_t index = 0; index < steps_a_branch; ++index) {
        if (any(marks[index])) {
          const std::size_t at = offset + index * step;
          if (const std::size_t found = check_hit<S>(data, at, end, hits); found < end) {
            return found;
          }
        }
      }
    }
  }
  for (; offset < end; offset += step) {
    if (any(hits_in_step<S>(data + offset))) {
      if (const std::size_t found = check_hit<S>(data, offset, end, hits); found < end) {
        return found;
      }
    }
  }
  // The pair leaves the last position of its stretch to the next step, which the next stretch
  // may test otherwise.
  if (S == Stage::pair && end > 0 &&
      std::memcmp(data + end - 1, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH) == 0) {
    return end - 1;
  }
  return end;
}

[[gnu::always_inline]] inline std::size_t filtered_search(const unsigned char *data,
                                                          std::size_t size) {
  std::size_t offset = 0;
  Stage stage = Stage::first;
  // Whole steps, each with its 5 bytes of reach inside the block.
  const std::size_t steps_end = size >= reach ? (size - reach) / step * step + step : 0;
  while (offset < steps_end) {
    const std::size_t end = steps_end - offset > VECTOR_STRETCH_STEPS * step
                                ? offset + VECTOR_STRETCH_STEPS * step
                                : steps_end;
    std::size_t hits = 0;
    std::size_t found;
    switch (stage) {
    case Stage::first:
      found = stretch<Stage::first>(data, offset, end, hits);
      break;
    case Stage::pair:
      found = stretch<Stage::pair>(data, offset, end, hits);
      break;
    case Stage::first_and_last_two:
      found = stretch<Stage::first_and_last_two>(data, offset, end, hits);
      break;
    case Stage::folded:
      found = stretch<Stage::folded>(data, offset, end, hits);
      break;
    default:
      found = stretch<Stage::exact>(data, offset, end, hits);
      break;
    }
    if (found < end) {
      return found;
    }
    offset = end;
    if (hits > VECTOR_HITS_TO_ADVANCE && stage != Stage::exact) {
      stage = static_cast<Stage>(static_cast<int>(stage) + 1);
    }
  }
  // The last positions, fewer than a step, compared exactly in one step over a copy padded with
  // zeros (which no signature holds), rather than one call per 'G'.
  if (size - offset < GIF_SIGNATURE_LENGTH) {
    return size;
  }
  unsigned char tail[reach] = {};
  std::memcpy(tail, data + offset, size - offset);
  if (!any(hits_in_step<Stage::exact>(tail))) {
    return size;
  }
  return offset + first_signature_among(tail, step);
}

} // namespace
