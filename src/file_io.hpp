// SPDX-License-Identifier: MIT
// The file operations that KADLOWEN needs beyond the standard streams: opening the two files
// (open_files.cpp, over one file of platform calls for each operating system), and moving bytes,
// either through the descriptors (block_io_descriptors.cpp) or through the C library's streams
// alone (block_io_streams.cpp, on Windows and in the portable build). The build picks one of each.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef _WIN32
using FileStatus = struct _stat64;
#else
using FileStatus = struct stat;
#endif

// A file that reads come up short at the end of, as every file but a disk opened whole on
// Windows does.
inline constexpr std::uint64_t READ_TO_THE_END = UINT64_MAX;

// What one look at an open file tells: its kind, size, room on the disk and identity. The input
// is looked at once, when it is opened, and the description travels with it to the scan, to the
// comparison with the output and to the copy.
struct FileDescription {
  // Whether the look succeeded at all. When it did not, the input is still read, but nothing
  // can be ruled out for the output.
  bool described;
  FileStatus status;
  // A regular file that takes less room on the disk than its size: the program asks where its
  // holes are.
  bool may_have_holes;
  // The bytes that may be read of it, where a read across its end fails instead of coming up
  // short (a disk or a volume on Windows); READ_TO_THE_END elsewhere.
  std::uint64_t readable_length;
};

struct InputFile {
  std::FILE *file = nullptr;
  FileDescription description{};
};

struct OutputFile {
  std::FILE *file = nullptr;
  // Holes of the input can be left as holes here (see leave_hole).
  bool takes_holes = false;
};

// The descriptors that the command's two names stand for, as a shell's redirections name them
// (/dev/stdin, /dev/fd/N and the like): found once, when the process starts and before it opens
// any file of its own, so that a descriptor of the program's own is never taken for one that it
// was handed. BY_NAME where a name is to be opened as a name; NOT_HANDED_OVER where it stands for
// a descriptor that the process was not started with, which is not there to use.
inline constexpr int BY_NAME = -1;
inline constexpr int NOT_HANDED_OVER = -2;
struct InheritedDescriptors {
  int input = BY_NAME;
  int output = BY_NAME;
};
InheritedDescriptors find_inherited_descriptors(const char *input_name, const char *output_name);

// Opens an existing file for binary reading, or, where `inherited` is a descriptor, that
// descriptor, to be read from where its owner left it; and describes it (one fstat). A directory
// counts as a file that cannot be opened. `file` is null on failure.
InputFile open_input(const char *name, int inherited);

enum class OutputResult { opened, is_input, failed };

// Opens or creates the output for binary writing without cutting it, makes sure that writing the
// file it opened cannot change the open `input` (the same file, or storage that the system shows
// under another name), and only then cuts a regular file to zero length in place (a pipe or a
// device is written as it is). Deciding on the opened file, not on a second look-up of its name,
// leaves no window in which another file could take the name's place. When that cannot be told,
// nothing is cut and the result is `failed`. A file that this open creates cannot be the input
// and is never compared; on a failure after that, it is removed again. Where `inherited` is a
// descriptor, that descriptor is written where its owner left it and never cut. Sets `*output` only
// on `opened`.
OutputResult open_output(const char *name, int inherited, const InputFile &input,
                         OutputFile *output);

// Whether standard output, where the messages go, keeps its bytes where the input does, or
// whether that cannot be told: then no message may be written, for it would land in the input.
bool output_channel_is_input(const InputFile &input);

// The same for an input that could not be opened, known by its `name` alone: whether standard
// output may be that file (unreadable to this user, say), so that its message would land in it.
bool output_channel_may_be(const char *name);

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

enum class HoleResult { left, not_supported, failed };

// Leaves a hole of `size` bytes in an output that takes holes, by making the file that much longer
// and moving its position to the new end. `not_supported` where its file system does not let a
// file grow past the bytes written to it (FAT through FUSE does not), and the file is as it was:
// the zeros are to be written. `failed` on an error that writing the zeros would meet too (the
// file size limit, a failing disk).
HoleResult leave_hole(std::FILE *output, std::uint64_t size);
