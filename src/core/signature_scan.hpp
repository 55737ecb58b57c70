// SPDX-License-Identifier: MIT
// The byte-stream core of KADLOWEN: find the first GIF 87a signature in an input and copy the
// data stream that it opens to an output. Knows nothing of file names, messages or exit statuses.
#pragma once

#include "core/signature_search.hpp" // GIF_SIGNATURE
#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The size of the one block that the program reads into: large enough that reads cost little
// next to the bytes they move, small enough that the block is still in the processor's cache
// when the scan looks at it (measured best of 64 KiB to 4 MiB). Its one definition is the number
// in block_size.txt, which the build hands to the code as KADLOWEN_BLOCK_SIZE and to the
// end-to-end tests, so that the block boundaries they aim at are the program's own.
inline constexpr std::size_t BLOCK_SIZE = KADLOWEN_BLOCK_SIZE;

// The input as the scan and the copy see it: the open file, whether to ask where its holes are
// (from its description), how many bytes may still be read of it (a disk opened whole on Windows
// fails a read across its end), and one fixed buffer, of which the bytes from `begin` to `end`
// have been read but not yet consumed.
struct InputStream {
  std::FILE *file;
  bool may_have_holes;
  std::uint64_t readable;
  unsigned char *buffer;
  std::size_t capacity;
  std::size_t begin = 0;
  std::size_t end = 0;
};

enum class ScanResult { found, not_found, read_failed };
enum class CopyResult { complete, read_failed, write_failed };

// Consumes the input up to and including its first signature. After `found`, the bytes that
// followed the signature are the next ones the input yields; after `not_found`, the input has
// been read to its end.
ScanResult find_signature(InputStream &input);

// Writes the signature and then every remaining byte of the input to `output`, until the input
// ends or a read or a write fails; where both allow, the input's holes stay holes. Only to be
// called after `find_signature` returned `found`.
CopyResult copy_rest(InputStream &input, const OutputFile &output);

// Reads up to `wanted` bytes into the start of the input's buffer, never past what may be read:
// how many, 0 at the end, -1 on a read error.
std::ptrdiff_t read_block(InputStream &input, std::size_t wanted);
