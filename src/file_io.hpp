// The few file operations that KADLOWEN needs beyond the standard streams, each with the
// operating system's own calls where they are faster or more exact, and a portable form beside.
#pragma once

#include <cstddef>
#include <cstdio>

// Opens an existing file for binary reading, unbuffered: the program reads in blocks of its own.
// A directory counts as a file that cannot be opened.
std::FILE *open_input(const char *name);

// Creates the file, or cuts an existing one to zero length in place, for binary writing.
std::FILE *create_output(const char *name);

// Reads up to `capacity` bytes: returns how many, 0 at the end of the input, -1 on a read error.
std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity);

// Writes all `size` bytes; false on a write error.
bool write_all(std::FILE *file, const unsigned char *from, std::size_t size);

// Moves what remains of `input` to `output` inside the kernel, as far as both files allow.
// Stops at the end of the input or at any error, with both files positioned just after the bytes
// it moved: plain reads and writes then carry on from there, and either find the end of the
// input or meet the error again and report it against the file it belongs to.
void copy_in_kernel(std::FILE *input, std::FILE *output);

// Whether `name` names the very file that is open as `file` (the same device and inode, or the
// platform's equivalent), through any link. False when no such file exists.
bool names_open_file(const char *name, std::FILE *file);
