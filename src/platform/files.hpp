// SPDX-License-Identifier: MIT
// The types that the program and each platform share: an open file and what one look at it told,
// what a name on the command line stands for, and what a comparison of two files answers.
#pragma once

#include <sys/stat.h>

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

// What one of the command's names stands for, as a shell's redirections name descriptors
// (/dev/stdin, /dev/fd/N and the like): a name to open; a descriptor that the process was started
// with, to be used where its owner left it; or one that it was not started with, which is not
// there to use.
struct Handover {
  enum Kind { by_name, handed_over, not_handed_over } kind = by_name;
  int descriptor = -1;
};

// The descriptors that the command's two names stand for, found once, when the process starts and
// before it opens any file of its own, so that a descriptor of the program's own is never taken
// for one that it was handed.
struct Handovers {
  Handover input;
  Handover output;
};

// What comparing where two open files keep their bytes answers: whether writing one could change
// the other.
enum class Sharing { separate, shared, cannot_tell };
