// SPDX-License-Identifier: MIT
// Moving bytes and holes, as the scan and the copy need it: through the descriptors
// (descriptors/transfer.cpp), through the C library's streams alone (stdio/transfer.cpp, the
// portable build) or through Windows' handles (windows/transfer.cpp). The build takes one.
#pragma once

#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Readies a freshly opened stream for the block reads and writes: where bytes move through the
// streams, their own buffering is turned off (the program has a buffer of its own); where they
// move through the descriptors, the kernel is told that the input will be read front to back.
void ready_input(std::FILE *file);
void ready_output(std::FILE *file);

// Reads up to `capacity` bytes: returns how many, 0 at the end of the input, -1 on a read error.
std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity);

// Writes all `size` bytes; false on a write error.
bool write_all(std::FILE *file, const unsigned char *from, std::size_t size);

// Moves up to `left` bytes of `input` to `output` inside the kernel, as far as both files allow,
// and takes the bytes it moved off `left`. Returns false only on an error that belongs to the
// output beyond doubt (no space, a quota). On every other stop, at the end of the input or at any
// other error (the file size limit among them), it returns true with both files positioned just
// after the bytes it moved: plain reads and writes then carry on from there, and either find the
// end of the input or meet the error again and report it against the file it belongs to. Where
// the kernel cannot copy, it moves nothing.
bool copy_in_kernel(std::FILE *input, std::FILE *output, std::uint64_t &left);

// Holes: the stretches of a file that were never written, which read as zeros and take no room
// on the disk. Sparse disk images are mostly holes, so the scan steps over them instead of reading
// their zeros, and the copy leaves them as holes in the output.

// Whether the program asks the file system where the holes of a file of this status are.
bool asks_for_holes(const FileStatus &status);

// Data that runs on to wherever the reads end: the file system does not tell where.
inline constexpr std::uint64_t DATA_TO_THE_END = UINT64_MAX;

// From the position of a file that may have holes: `hole` bytes of hole (perhaps none), then
// `data` bytes of data up to the next hole, or DATA_TO_THE_END where the reads are to tell (past
// a hole that runs to the end of the file, the reads find that end at once).
struct Stretch {
  std::uint64_t hole;
  std::uint64_t data;
};

// Finds the next stretch and moves the file to its data. False where the file system should know
// and failed to tell: a read error.
bool next_stretch(std::FILE *file, Stretch *stretch);

// Whether holes can be left in `output` by moving its position past them: a regular file, not
// open for appending (where every write lands at the end), standing at or past its end (where no
// bytes of its own would show through a hole).
bool takes_holes(std::FILE *output, const FileDescription &description);

enum class HoleResult { left, not_supported, failed };

// Leaves a hole of `size` bytes in an output that takes holes, by making the file that much longer
// and moving its position to the new end. `not_supported` where its file system does not let a
// file grow past the bytes written to it (FAT through FUSE does not), and the file is as it was:
// the zeros are to be written. `failed` on an error that writing the zeros would meet too (the
// file size limit, a failing disk).
HoleResult leave_hole(std::FILE *output, std::uint64_t size);
