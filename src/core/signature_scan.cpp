// SPDX-License-Identifier: MIT
// The scan: the input is read a block at a time, and each block searched for the signature, with
// a partial match at a block's end carried into the next.
#include "core/signature_scan.hpp"

#include "core/signature_search.hpp"
#include "platform/transfer.hpp"

#include <cstdint>
#include <cstring>

namespace {

// The length of the longest tail of the block that is a start of the signature: the part of
// an occurrence that may go on in the next block.
std::size_t partial_match_at_end(const unsigned char *block, std::size_t size) {
  for (std::size_t length = GIF_SIGNATURE_LENGTH - 1; length > 0; --length) {
    if (length <= size && std::memcmp(block + size - length, GIF_SIGNATURE, length) == 0) {
      return length;
    }
  }
  return 0;
}

} // namespace

std::ptrdiff_t read_block(InputStream &input, std::size_t wanted) {
  if (input.readable < wanted) {
    wanted = static_cast<std::size_t>(input.readable);
  }
  if (wanted == 0) {
    return 0;
  }
  const std::ptrdiff_t count = read_some(input.file, input.buffer, wanted);
  if (count > 0 && input.readable != READ_TO_THE_END) {
    input.readable -= static_cast<std::uint64_t>(count);
  }
  return count;
}

ScanResult find_signature(InputStream &input) {
  const SearchFunction search = best_search();
  std::size_t matched = 0; // signature bytes at the end of the blocks consumed so far
  // Where the file system tells the holes, the reads stop at each one, and the scan steps over
  // it: a hole is zeros, which hold no signature.
  bool holes_told = input.may_have_holes;
  std::uint64_t data_left = 0; // bytes of data before the next hole, while holes are told
  for (;;) {
    if (input.begin == input.end) {
      std::size_t wanted = input.capacity;
      if (holes_told) {
        if (data_left == 0) {
          Stretch next;
          if (!next_stretch(input.file, &next)) {
            return ScanResult::read_failed;
          }
          // The zeros of a hole break any partial match.
          if (next.hole > 0) {
            matched = 0;
          }
          holes_told = next.data != DATA_TO_THE_END;
          data_left = next.data;
          continue;
        }
        wanted = data_left < wanted ? static_cast<std::size_t>(data_left) : wanted;
      }
      const std::ptrdiff_t count = read_block(input, wanted);
      if (count <= 0) {
        return count == 0 ? ScanResult::not_found : ScanResult::read_failed;
      }
      input.begin = 0;
      input.end = static_cast<std::size_t>(count);
      data_left -= holes_told ? input.end : 0;
    }
    const unsigned char *block = input.buffer + input.begin;
    const std::size_t size = input.end - input.begin;
    std::size_t start = 0;
    if (matched > 0) {
      while (start < size && matched < GIF_SIGNATURE_LENGTH &&
             block[start] == static_cast<unsigned char>(GIF_SIGNATURE[matched])) {
        ++start;
        ++matched;
      }
      if (matched == GIF_SIGNATURE_LENGTH) {
        input.begin += start;
        return ScanResult::found;
      }
      if (start == size) {
        input.begin = input.end;
        continue;
      }
      // 'G' opens the signature and appears nowhere else in it, so the next occurrence can
      // begin at the byte that broke this match, but at no byte before it.
      matched = 0;
    }
    const std::size_t offset = start + search(block + start, size - start);
    if (offset < size) {
      input.begin += offset + GIF_SIGNATURE_LENGTH;
      return ScanResult::found;
    }
    matched = partial_match_at_end(block + start, size - start);
    input.begin = input.end;
  }
}
