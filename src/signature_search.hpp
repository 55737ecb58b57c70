// SPDX-License-Identifier: MIT
// The signature, and searching one block of memory for it: a vectorised variant for the
// processors that have one and a portable one for the rest. The lowest layer of the program: it
// knows nothing of files.
#pragma once

#include <cstddef>
#include <span>

// Every GIF 87a data stream opens with these six bytes. The terminator never reaches the output.
inline constexpr char GIF_SIGNATURE[] = "GIF87a";
inline constexpr std::size_t GIF_SIGNATURE_LENGTH = sizeof GIF_SIGNATURE - 1;

// Returns the offset of the first complete signature in the `size` bytes at `data`, or `size`
// when the block holds none.
using SearchFunction = std::size_t (*)(const unsigned char *data, std::size_t size);

struct SearchVariant {
  const char *name;
  SearchFunction search;
};

std::size_t search_portable(const unsigned char *data, std::size_t size);

// Built only for x86-64, and only to be called where the processor has AVX2.
std::size_t search_avx2(const unsigned char *data, std::size_t size);

// How the searches adapt as near-matches of the signature turn dense, here so that the tests can
// aim at each switch. The portable search leaves memchr for a compare at every position once it
// has met PORTABLE_DENSE_COUNT bytes 'G' within a window of PORTABLE_DENSE_WINDOW bytes (the
// window starts again at the first 'G' past its end). The vector search tests VECTOR_STEP
// positions a step, and moves on to the next of its VECTOR_STAGES filters after a stretch of
// VECTOR_STRETCH_STEPS steps in which its filter hit more than VECTOR_HITS_TO_ADVANCE times.
inline constexpr std::size_t PORTABLE_DENSE_WINDOW = 4096;
inline constexpr std::size_t PORTABLE_DENSE_COUNT = PORTABLE_DENSE_WINDOW / 64;
inline constexpr std::size_t VECTOR_STEP = 64;
inline constexpr std::size_t VECTOR_STRETCH_STEPS = 64;
inline constexpr std::size_t VECTOR_HITS_TO_ADVANCE = 8;
inline constexpr std::size_t VECTOR_STAGES = 4;

// The fastest variant that this processor runs.
SearchFunction best_search();

// Every variant that this processor runs, the portable one first, so that tests can hold each
// of them to the same results.
std::span<const SearchVariant> runnable_search_variants();
