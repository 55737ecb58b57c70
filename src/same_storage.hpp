// SPDX-License-Identifier: MIT
// Where an open file keeps its bytes, under every name that the system reveals for them, so that
// the output can be refused when writing it would change the input. Linux reveals more than the
// file's device and inode (same_storage_linux.cpp); other POSIX systems have the portable
// look-up (same_storage_posix.cpp); the build picks one.
#pragma once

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
// has none, so it never shares storage with anything, not even with itself.
struct StorageExtents {
  Extent extents[64];
  int count;
};

// Adds a stretch; false when there is no room left for it, so that nothing can be ruled out.
inline bool add_extent(StorageExtents *storage, const Extent &extent) {
  if (storage->count == static_cast<int>(sizeof storage->extents / sizeof storage->extents[0])) {
    return false;
  }
  storage->extents[storage->count++] = extent;
  return true;
}

// Finds where the open `descriptor`, whose fstat gave `status`, keeps its bytes; false when the
// system fails to tell.
bool find_storage(int descriptor, const struct stat &status, StorageExtents *storage);

// The storage that a file's own identity gives: a regular file's or a pipe's device and inode,
// a block device's number.
inline void find_own_storage(const struct stat &status, StorageExtents *storage) {
  storage->count = 0;
  if (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) {
    storage->extents[storage->count++] = {Extent::file, status.st_dev, status.st_ino, 0,
                                          TO_THE_END};
  } else if (S_ISBLK(status.st_mode)) {
    storage->extents[storage->count++] = {Extent::disk, status.st_rdev, 0, 0, TO_THE_END};
  }
}

inline bool overlap(const Extent &a, const Extent &b) {
  return a.kind == b.kind && a.device == b.device && a.inode == b.inode && a.start < b.end &&
         b.start < a.end;
}

// Whether writing to one of the two files could change the other.
inline bool share_storage(const StorageExtents &a, const StorageExtents &b) {
  for (int i = 0; i < a.count; ++i) {
    for (int j = 0; j < b.count; ++j) {
      if (overlap(a.extents[i], b.extents[j])) {
        return true;
      }
    }
  }
  return false;
}
