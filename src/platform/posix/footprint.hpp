// SPDX-License-Identifier: MIT
// A file's footprint: where an open file keeps its bytes, under every name that the system
// reveals for them, so that the output can be refused when writing it would change the input.
// What Linux reveals beyond a file's device and inode is found in linux/footprint.cpp.
#pragma once

#include "platform/bounded_array.hpp"
#include "platform/files.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

// A stretch of storage: bytes `start` to `end` (exclusive) of a file, known by its device and
// inode, or of a whole disk, known by its device number alone.
struct Extent {
  enum Kind { file, disk } kind;
  dev_t device;
  ino_t inode;
  std::uint64_t start;
  std::uint64_t end;
};

inline constexpr std::uint64_t TO_THE_END = UINT64_MAX;

// The stretches that one open file occupies. Only what a write can destroy has any: a regular
// file, a block device and a pipe. A terminal, a socket, /dev/null or any other character device
// has none, so it never shares storage with anything, not even with itself. Past its room,
// nothing can be ruled out.
using Footprint = BoundedArray<Extent, 64>;

// Finds where the open `descriptor`, whose fstat gave `status`, keeps its bytes; false when the
// system fails to tell.
bool find_footprint(int descriptor, const struct stat &status, Footprint *footprint);

// The footprint that a file's own identity gives: a regular file's or a pipe's device and inode,
// a block device's number.
inline Footprint own_footprint(const struct stat &status) {
  Footprint footprint;
  if (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) {
    footprint.add({Extent::file, status.st_dev, status.st_ino, 0, TO_THE_END});
  } else if (S_ISBLK(status.st_mode)) {
    footprint.add({Extent::disk, status.st_rdev, 0, 0, TO_THE_END});
  }
  return footprint;
}

inline bool overlap(const Extent &a, const Extent &b) {
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.start < b.end &&
         b.start < a.end;
}

// Whether writing to one of the two files could change the other.
inline Sharing compare_footprints(const Footprint &a, const Footprint &b) {
  for (const Extent &one : a) {
    for (const Extent &other : b) {
      if (overlap(one, other)) {
        return Sharing::shared;
      }
    }
  }
  return Sharing::separate;
}
