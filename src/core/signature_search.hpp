// SPDX-License-Identifier: MIT
// The signature, and searching one block of memory for it: a staged vector filter for the
// processors that have vector registers, and a scalar way for the rest. The lowest layer of the
// program: it knows nothing of files.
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

// The scalar way, for processors without vector registers; it runs on every processor.
std::size_t search_scalar(const unsigned char *data, std::size_t size);

// The staged filter in 16-byte vectors, built only where the target has vector registers at its
// baseline (SSE2 on x86-64, NEON on arm64, VSX on ppc64el), unless the build asks for the scalar
// way alone.
#if !defined(KADLOWEN_SCALAR_SEARCH) &&                                                            \
    (defined(__SSE2__) || defined(__ARM_NEON) || defined(__ALTIVEC__))
#define KADLOWEN_BASELINE_VECTORS
#endif
std::size_t search_portable(const unsigned char *data, std::size_t size);

// The same filter in 32-byte vectors, built only for x86-64, and only to be called where the
// processor has AVX2.
std::size_t search_avx2(const unsigned char *data, std::size_t size);

// How the searches adapt as near-matches of the signature turn dense, here so that the tests can
// aim at each switch. The scalar way leaves memchr for a filter of 64 positions a test once it
// has met SCALAR_DENSE_COUNT bytes 'G' within a window of SCALAR_DENSE_WINDOW bytes (the window
// starts again at the first 'G' past its end), and the filter for the exact compare once it has
// hit more than SCALAR_HITS_TO_EXACT times in a stretch of SCALAR_STRETCH_TESTS tests. The
// vector filter tests VECTOR_STEP positions a
// step, and moves on to the next of its VECTOR_STAGES stages after a stretch of
// VECTOR_STRETCH_STEPS steps in which its stage hit more than VECTOR_HITS_TO_ADVANCE times.
inline constexpr std::size_t SCALAR_DENSE_WINDOW = 4096;
inline constexpr std::size_t SCALAR_DENSE_COUNT = SCALAR_DENSE_WINDOW / 64;
inline constexpr std::size_t SCALAR_HITS_TO_EXACT = 8;
inline constexpr std::size_t SCALAR_STRETCH_TESTS = 64;
inline constexpr std::size_t VECTOR_STEP = 64;
inline constexpr std::size_t VECTOR_STRETCH_STEPS = 64;
inline constexpr std::size_t VECTOR_HITS_TO_ADVANCE = 8;
inline constexpr std::size_t VECTOR_STAGES = 5;

// The fastest variant that this processor runs.
SearchFunction best_search();

// Every variant that this processor runs, the scalar one first, so that tests can hold each of
// them to the same results.
std::span<const SearchVariant> runnable_search_variants();
