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
// output beyond doubt (no space, a quota). On every other stop, at the end of the input or at any
// other error (the file size limit among them), it returns true with both files positioned just
// after the bytes it moved: plain reads and writes then carry on from there, and either find the
// end of the input or meet the error again and report it against the file it belongs to. Where
// the kernel cannot copy, it moves nothing.
bool copy_in_kernel(std::FILE *input, std::FILE *output, std::uint64_t &left);

// Holes: the stretches of a file that were never written, which read as zeros and take no room
// on the disk. Sparse disk images are mostly holes, so the scan steps over them instead of reading
// their zeros, and the copy leaves them as holes in the output.

// Whether the program asks `file` where its holes are: a regular file that takes less room on
// the disk than its size.
bool may_have_holes(std::FILE *file);

// What the file system said about the bytes from a file's position on.
enum class HoleAnswer {
  // `hole` bytes of hole, which the file now stands after, then `data` bytes of data (at least
  // one) up to the next hole or the end.
  data_follows,
  // `hole` bytes of hole, which the file now stands after; what follows is to be read as it
  // comes, and ends where a read says so. The answer of a file system that cannot tell, and of
  // every file at its end.
  read_on,
  // The file system should know and failed to tell: a read error.
  failed,
};
struct HoleQuery {
  HoleAnswer answer;
  std::uint64_t hole;
  std::uint64_t data;
};

// Moves a file that may have holes past the hole at its position, if there is one.
HoleQuery skip_hole(std::FILE *file);

// Whether `output` can be given holes by moving its position past them: a regular file, not open
// for appending (where every write lands at the end), standing at or past its end (where no bytes
// of its own would show through a hole). Where its file system has no holes, it fills them with
// zeros itself, if it lets the file grow past the bytes written to it at all (see grow_by).
bool takes_holes(std::FILE *output);

enum class Growth { grown, refused, failed };

// Makes the size of an output that takes holes reach `size` bytes past its position, which stays:
// the zeros of the hole to come, a prefix of the image as the bytes before them are. `refused`
// where its file system does not let a file grow past the bytes written to it (FAT through FUSE
// does not), and the file is as it was; `failed` on an error that writing the zeros would meet
// too (the file size limit, a failing disk).
Growth grow_by(std::FILE *output, std::uint64_t size);

// Moves the position of an output that takes holes `size` bytes on, leaving a hole that the next
// write closes off; false on an error.
bool leave_hole(std::FILE *output, std::uint64_t size);

// Makes the size of an output that takes holes reach its position, where a hole ends it; false on
// an error.
bool end_at_position(std::FILE *output);
