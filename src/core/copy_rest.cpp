// SPDX-License-Identifier: MIT
// The copy: the signature, the bytes that followed it in the scan's last block, and then the rest
// of the input, moved inside the kernel where it can. From an input that may have holes into an
// output that takes them, the copy walks the input's stretches of data and leaves each hole as a
// hole.
#include "core/signature_scan.hpp"

#include "platform/transfer.hpp"

#include <cstdint>
#include <cstring>

namespace {

// Copies up to `left` bytes of the input, and takes what it moved off `left`. Complete also where
// the input ends first: `left` then says how much did not come.
CopyResult copy_data(InputStream &input, std::FILE *output, std::uint64_t &left) {
  // Inside the kernel only where any read may come up short at the end.
  if (input.readable == READ_TO_THE_END && !copy_in_kernel(input.file, output, left)) {
    return CopyResult::write_failed;
  }
  while (left > 0) {
    const std::size_t wanted =
        left < input.capacity ? static_cast<std::size_t>(left) : input.capacity;
    const std::ptrdiff_t count = read_block(input, wanted);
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

CopyResult copy_to_the_end(InputStream &input, std::FILE *output) {
  std::uint64_t left = DATA_TO_THE_END;
  return copy_data(input, output, left);
}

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

// One loop over the input's stretches: a hole, left as a hole in the output, then the data up to
// the next hole, moved; until the input ends or its file system stops telling.
CopyResult copy_stretches(InputStream &input, std::FILE *output) {
  for (;;) {
    Stretch next;
    if (!next_stretch(input.file, &next)) {
      return CopyResult::read_failed;
    }
    if (next.hole > 0) {
      switch (leave_hole(output, next.hole)) {
      case HoleResult::left:
        break;
      case HoleResult::not_supported:
        // The zeros are written, this hole's and those of the holes after it, which the plain
        // copy reads.
        if (!write_zeros(input, output, next.hole)) {
          return CopyResult::write_failed;
        }
        return copy_to_the_end(input, output);
      case HoleResult::failed:
        return CopyResult::write_failed;
      }
    }
    std::uint64_t left = next.data;
    const CopyResult copied = copy_data(input, output, left);
    // The input ended, before the data it told of or where the reads took over.
    if (copied != CopyResult::complete || left > 0 || next.data == DATA_TO_THE_END) {
      return copied;
    }
  }
}

} // namespace

CopyResult copy_rest(InputStream &input, const OutputFile &output) {
  // The signature goes out from the constant, in front of the bytes that followed it. Where there
  // is room for it in the consumed part of the buffer, both go out in one write.
  if (input.begin >= GIF_SIGNATURE_LENGTH) {
    input.begin -= GIF_SIGNATURE_LENGTH;
    std::memcpy(input.buffer + input.begin, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH);
  } else if (!write_all(output.file, reinterpret_cast<const unsigned char *>(GIF_SIGNATURE),
                        GIF_SIGNATURE_LENGTH)) {
    return CopyResult::write_failed;
  }
  const bool wrote_buffered =
      write_all(output.file, input.buffer + input.begin, input.end - input.begin);
  input.begin = input.end;
  if (!wrote_buffered) {
    return CopyResult::write_failed;
  }
  if (input.may_have_holes && output.takes_holes) {
    return copy_stretches(input, output.file);
  }
  // Elsewhere every byte moves, the zeros of holes too.
  return copy_to_the_end(input, output.file);
}
