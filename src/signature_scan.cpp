// SPDX-License-Identifier: MIT
#include "signature_scan.hpp"

#include "file_io.hpp"
#include "signature_search.hpp"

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

ScanResult find_signature(InputStream &input) {
  const SearchFunction search = best_search();
  std::size_t matched = 0; // signature bytes at the end of the blocks consumed so far
  for (;;) {
    if (input.begin == input.end) {
      const std::ptrdiff_t count = read_some(input.file, input.buffer, input.capacity);
      if (count <= 0) {
        return count == 0 ? ScanResult::not_found : ScanResult::read_failed;
      }
      input.begin = 0;
      input.end = static_cast<std::size_t>(count);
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

namespace {

// Copies up to `left` bytes of the input, inside the kernel where it can, and takes what it moved
// off `left`. Complete also where the input ends first: `left` then says how much did not come.
CopyResult copy_data(InputStream &input, std::FILE *output, std::uint64_t &left) {
  if (!copy_in_kernel(input.file, output, left)) {
    return CopyResult::write_failed;
  }
  while (left > 0) {
    const std::size_t wanted =
        left < input.capacity ? static_cast<std::size_t>(left) : input.capacity;
    const std::ptrdiff_t count = read_some(input.file, input.buffer, wanted);
    if (count <= 0) {
      return count == 0 ? CopyResult::complete : CopyResult::read_failed;
    }
    if (!write_all(output, input.buffer, static_cast<std::size_t>(count))) {
      return CopyResult::write_failed;
    }
    left -= static_cast<std::uint64_t>(count);
  }
  return CopyResult::complete;
}

constexpr std::uint64_t whole_input = UINT64_MAX;

} // namespace

CopyResult copy_rest(InputStream &input, std::FILE *output) {
  // The signature goes out from the constant, in front of the bytes that followed it. Where there
  // is room for it in the consumed part of the buffer, both go out in one write.
  if (input.begin >= GIF_SIGNATURE_LENGTH) {
    input.begin -= GIF_SIGNATURE_LENGTH;
    std::memcpy(input.buffer + input.begin, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH);
  } else if (!write_all(output, reinterpret_cast<const unsigned char *>(GIF_SIGNATURE),
                        GIF_SIGNATURE_LENGTH)) {
    return CopyResult::write_failed;
  }
  const bool wrote_buffered =
      write_all(output, input.buffer + input.begin, input.end - input.begin);
  input.begin = input.end;
  if (!wrote_buffered) {
    return CopyResult::write_failed;
  }
  std::uint64_t left = whole_input;
  return copy_data(input, output, left);
}
