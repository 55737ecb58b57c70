// SPDX-License-Identifier: MIT
// The few file operations that KADLOWEN needs beyond the standard streams, each with the
// operating system's own calls where they are faster or more exact, and a portable form beside.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens an existing file for binary reading, unbuffered: the program reads in blocks of its own.
// A directory counts as a file that cannot be opened.
std::FILE *open_input(const char *name);

enum class OutputResult { opened, is_input, failed };

// Opens or creates the output for binary writing without cutting it, makes sure that the file
// it opened is not the open `input`, and only then cuts a regular file to zero length in place
// (a pipe or a device is written as it is). Deciding on the opened file, not on a second look-up
// of its name, leaves no window in which another file could take the name's place. When the
// identity cannot be told, nothing is cut and the result is `failed`. Sets `*output` only on
// `opened`.
OutputResult open_output(const char *name, std::FILE *input, std::FILE **output);

// Reads up to `capacity` bytes: returns how many, 0 at the end of the input, -1 on a read error.
std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity);

// Writes all `size` bytes; false on a write error.
bool write_all(std::FILE *file, const unsigned char *from, std::size_t size);

// Moves what remains of `input` to `output` inside the kernel, as far as both files allow.
// Returns false only on an error that belongs to the output beyond doubt (no space, a quota, the
// file size limit). On every other stop, at the end of the input or at any other error, it
// returns true with both files positioned just after the bytes it moved: plain reads and writes
// then carry on from there, and either find the end of the input or meet the error again and
// report it against the file it belongs to.
bool copy_in_kernel(std::FILE *input, std::FILE *output);
