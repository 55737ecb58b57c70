// SPDX-License-Identifier: MIT
// The few file operations that KADLOWEN needs beyond the standard streams. Each operating system
// opens files in a file of its own (file_open_posix.cpp, file_open_windows.cpp), and the bytes
// move either through the descriptors (block_io_descriptors.cpp) or through the C library's
// streams alone (block_io_streams.cpp, on Windows and in the portable build); the build picks one
// of each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Readies the process before it opens any file of its own. The names of inherited descriptors
// (/dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N) stand for those descriptors
// in open_input and open_output, as they do in a shell; only now can the program tell which of
// the descriptors that the two names mean it inherited, and which it will open itself. A write
// beyond the file size limit fails from now on, to be reported, instead of ending the process.
void start_up(const char *input_name, const char *output_name);

// Opens an existing file for binary reading, ready for the block reads below. A directory counts
// as a file that cannot be opened. The name of an inherited descriptor gives that descriptor,
// to be read from where its owner left it.
std::FILE *open_input(const char *name);

enum class OutputResult { opened, is_input, failed };

// Opens or creates the output for binary writing without cutting it, makes sure that writing the
// file it opened cannot change the open `input` (the same file, or storage that the system shows
// under another name), and only then cuts a regular file to zero length in place (a pipe or a
// device is written as it is). Deciding on the opened file, not on a second look-up of its name,
// leaves no window in which another file could take the name's place. When that cannot be told,
// nothing is cut and the result is `failed`. The name of an inherited descriptor gives that
// descriptor, written where its owner left it and never cut. Sets `*output` only on `opened`.
OutputResult open_output(const char *name, std::FILE *input, std::FILE **output);

// Readies a freshly opened stream for the block reads and writes below: where bytes move through
// the streams, their own buffering is turned off (the program has a buffer of its own); where they
// move through the descriptors, the kernel is told that the file will be read front to back.
void prepare_for_blocks(std::FILE *file);

// Reads up to `capacity` bytes: returns how many, 0 at the end of the input, -1 on a read error.
std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity);

// Writes all `size` bytes; false on a write error.
bool write_all(std::FILE *file, const unsigned char *from, std::size_t size);

// Moves up to `left` bytes of `input` to `output` inside the kernel, as far as both files allow,
// and takes the bytes it moved off `left`. Returns false only on an error that belongs to the
// output beyond doubt (no space, a quota, the file size limit). On every other stop, at the end of
// the input or at any other error, it returns true with both files positioned just after the
// bytes it moved: plain reads and writes then carry on from there, and either find the end of the
// input or meet the error again and report it against the file it belongs to. Where the kernel
// cannot copy, it moves nothing.
bool copy_in_kernel(std::FILE *input, std::FILE *output, std::uint64_t &left);
