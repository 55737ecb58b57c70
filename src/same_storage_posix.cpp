// SPDX-License-Identifier: MIT
// Where an open file keeps its bytes, on a POSIX system that reveals no more than the file's
// device and inode, and a device's number.
#include "same_storage.hpp"

bool find_storage(int, const struct stat &status, StorageExtents *storage) {
  find_own_storage(status, storage);
  return true;
}
