// SPDX-License-Identifier: MIT
// The scalar search, for processors without vector registers; it runs on every processor.
#include "core/signature_compare.hpp"
#include "core/signature_search.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The processor's own word, a byte per lane: the scalar way compares a word of positions at a
// time, with no branch on the data.
using Word = std::uintptr_t;
constexpr Word byte_ones = ~Word{0} / 0xff;
constexpr Word byte_highs = byte_ones * 0x80;
constexpr Word byte_lows = byte_ones * 0x7f;
constexpr std::size_t word_bytes = sizeof(Word);

inline Word load_word(const unsigned char *at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether one of the 64 positions from `at` holds the signature's bytes at `indexes` (all six
// for a whole signature). In each lane x of a word, ((x & 0x7f) + 0x7f) | x has its top bit set
// exactly when x is not zero, and carries into no other lane: so a lane of the differences from
// the signature's byte keeps its top bit clear only where the byte matches, in whatever order the
// processor keeps its bytes.
template <std::size_t... indexes> inline bool any_match_in_64(const unsigned char *at) {
  Word found = 0;
  for (std::size_t part = 0; part < 64; part += word_bytes) {
    Word differs = 0;
    for (const std::size_t index : {indexes...}) {
      const Word x = load_word(at + part + index) ^ (byte_ones * signature_byte(index));
      differs |= ((x & byte_lows) + byte_lows) | x;
    }
    found |= ~differs & byte_highs;
  }
  return found != 0;
}

// The offset of the first signature that begins in the `count` positions from `data`, or
// `count`. Every byte up to `count + 5` must be readable. No branch depends on the data until a
// signature is there, so dense near-matches cost no more than anything else. First 'G' with the
// last two bytes, '7' 'a', filter 64 positions at a time, for half the work of the exact test,
// rare in the near-matches that memory and disk images hold; once it has hit more than
// SCALAR_HITS_TO_EXACT times in a stretch of SCALAR_STRETCH_TESTS tests, every position is
// compared whole.
std::size_t exact_scan(const unsigned char *data, std::size_t count) {
  std::size_t offset = 0;
  std::size_t hits = 0;
  for (std::size_t tests = 1; offset + 64 <= count && hits <= SCALAR_HITS_TO_EXACT; ++tests) {
    if (any_match_in_64<0, 4, 5>(data + offset)) {
      if (any_match_in_64<0, 1, 2, 3, 4, 5>(data + offset)) {
        return offset + first_signature_among(data + offset, 64);
      }
      ++hits;
    }
    offset += 64;
    if (tests % SCALAR_STRETCH_TESTS == 0) {
      hits = 0;
    }
  }
  while (offset + 64 <= count && !any_match_in_64<0, 1, 2, 3, 4, 5>(data + offset)) {
    offset += 64;
  }
  return offset + first_signature_among(data + offset, count - offset);
}

} // namespace

// Where 'G' is rare, memchr finds it fastest, and only the rest of the signature behind it needs
// a look. Where 'G' turns dense (many near-matches, as in memory images), one call per 'G' would
// cost far more than the bytes: once SCALAR_DENSE_COUNT of them have been met within
// SCALAR_DENSE_WINDOW bytes (the 64th 'G' within 4096), the rest of the block is tested 64
// positions at a time.
std::size_t search_scalar(const unsigned char *data, std::size_t size) {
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
    if (offset - window_start >= SCALAR_DENSE_WINDOW) {
      window_start = offset;
      in_window = 0;
    }
    if (++in_window == SCALAR_DENSE_COUNT) {
      const std::size_t positions = size - offset - (GIF_SIGNATURE_LENGTH - 1);
      const std::size_t at = exact_scan(data + offset, positions);
      return at < positions ? offset + at : size;
    }
    ++offset;
  }
  return size;
}
