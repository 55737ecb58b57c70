// Searching one block of memory for a complete signature, with a vectorised variant for the
// processors that have it and a portable one for the rest.
#pragma once

#include <cstddef>
#include <span>

// Returns the offset of the first complete signature in the `size` bytes at `data`, or `size`
// when the block holds none.
using SearchFunction = std::size_t (*)(const unsigned char *data, std::size_t size);

struct SearchVariant {
  const char *name;
  SearchFunction search;
};

std::size_t search_portable(const unsigned char *data, std::size_t size);

// The fastest variant that this processor runs.
SearchFunction best_search();

// Every variant that this processor runs, the portable one first, so that tests can hold each
// of them to the same results.
std::span<const SearchVariant> runnable_search_variants();
