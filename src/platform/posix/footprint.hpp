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
// inode, or of a whole disk, known by its device number alone; or, for an overlay whose layers
// this process cannot see, any file that may be the one behind it: whatever its device, a file
// whose inode number is the one that the overlay reports (see may_back).
struct Extent {
  enum Kind { file, disk, backing } kind;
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

// Whether a file of inode number `inode` may be the one behind an overlay's file that reports
// `reported`. An overlay whose layers all lie on one file system reports the number of the layer
// file that holds the bytes; with "xino" it keeps that number in the low bits and a layer's own
// number in the few high ones.
inline bool may_back(std::uint64_t reported, std::uint64_t inode) {
  constexpr std::uint64_t low_bits = (std::uint64_t{1} << 48) - 1;
  return inode == reported || (inode <= low_bits && (reported & low_bits) == inode);
}

inline bool overlap(const Extent &a, const Extent &b) {
  if (a.kind == Extent::disk || b.kind == Extent::disk) {
    return a.kind == b.kind && a.device == b.device && a.start < b.end && b.start < a.end;
  }
  if (a.kind == Extent::backing || b.kind == Extent::backing) {
    return may_back(a.inode, b.inode) || may_back(b.inode, a.inode);
  }
  return a.device == b.device && a.inode == b.inode && a.start < b.end && b.start < a.end;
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
