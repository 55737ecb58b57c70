// SPDX-License-Identifier: MIT
// Where an open file keeps its bytes, on a POSIX system that reveals no more than the file's
// device and inode, and a device's number.
#include "same_storage.hpp"

#include <sys/stat.h>

bool find_storage(int descriptor, Storage *storage) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    return false;
  }
  storage->count = 0;
  storage->regular = S_ISREG(status.st_mode);
  if (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) {
    storage->extents[storage->count++] = {Extent::file, status.st_dev, status.st_ino, 0,
                                          TO_THE_END};
  } else if (S_ISBLK(status.st_mode)) {
    storage->extents[storage->count++] = {Extent::disk, status.st_rdev, 0, 0, TO_THE_END};
  }
  return true;
}
