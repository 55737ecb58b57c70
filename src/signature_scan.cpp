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
  // Where the file system tells the holes, the reads stop at each one, and the scan steps over
  // it: a hole is zeros, which hold no signature.
  bool holes_told = may_have_holes(input.file);
  std::uint64_t data_left = 0; // bytes of data before the next hole, while holes are told
  for (;;) {
    if (input.begin == input.end) {
      std::size_t wanted = input.capacity;
      if (holes_told) {
        if (data_left == 0) {
          const HoleQuery next = skip_hole(input.file);
          if (next.answer == HoleAnswer::failed) {
            return ScanResult::read_failed;
          }
          // The zeros of a hole break any partial match.
          if (next.hole > 0) {
            matched = 0;
          }
          holes_told = next.answer == HoleAnswer::data_follows;
          data_left = next.data;
          continue;
        }
        wanted = data_left < wanted ? static_cast<std::size_t>(data_left) : wanted;
      }
      const std::ptrdiff_t count = read_some(input.file, input.buffer, wanted);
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

// Writes `size` zeros to the output from the input's buffer, all of whose bytes have gone out.
bool write_zeros(InputStream &input, std::FILE *output, std::uint64_t size) {
  std::memset(input.buffer, 0, input.capacity);
  while (size > 0) {
    const std::size_t count =
        size < input.capacity ? static_cast<std::size_t>(size) : input.capacity;
    if (!write_all(output, input.buffer, count)) {
      return false;
    }
    size -= count;
  }
  return true;
}

// The copy of an input that tells its holes to an output that takes them: each hole of the input
// is left as a hole in the output, and only the data moves.
CopyResult copy_keeping_holes(InputStream &input, std::FILE *output) {
  bool ends_in_hole = false; // a hole was left after the last byte written
  bool grows = false;        // the output's file system lets it grow past the bytes written
  for (;;) {
    const HoleQuery next = skip_hole(input.file);
    if (next.answer == HoleAnswer::failed) {
      return CopyResult::read_failed;
    }
    if (next.hole > 0) {
      // The first hole asks whether the file may grow past its bytes: where it may not, the
      // zeros are written, this hole's and those of the holes after it, which the plain copy
      // reads.
      if (!grows) {
        const Growth growth = grow_by(output, next.hole);
        if (growth == Growth::failed) {
          return CopyResult::write_failed;
        }
        if (growth == Growth::refused) {
          if (!write_zeros(input, output, next.hole)) {
            return CopyResult::write_failed;
          }
          std::uint64_t left = whole_input;
          return copy_data(input, output, left);
        }
        grows = true;
      }
      if (!leave_hole(output, next.hole)) {
        return CopyResult::write_failed;
      }
      ends_in_hole = true;
    }
    const bool data_follows = next.answer == HoleAnswer::data_follows;
    const std::uint64_t length = data_follows ? next.data : whole_input;
    std::uint64_t left = length;
    const CopyResult copied = copy_data(input, output, left);
    if (copied != CopyResult::complete) {
      return copied;
    }
    if (left < length) {
      ends_in_hole = false;
    }
    // The input ended, before the data it told of or where the reads took over.
    if (left > 0 || !data_follows) {
      break;
    }
  }
  // A hole at the end of the input is one at the end of the output too, made by its size.
  if (ends_in_hole && !end_at_position(output)) {
    return CopyResult::write_failed;
  }
  return CopyResult::complete;
}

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
  if (may_have_holes(input.file) && takes_holes(output)) {
    return copy_keeping_holes(input, output);
  }
  // Elsewhere every byte moves, the zeros of holes too.
  std::uint64_t left = whole_input;
  return copy_data(input, output, left);
}
