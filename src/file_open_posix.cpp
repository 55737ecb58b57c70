// SPDX-License-Identifier: MIT
// Opening the input and the output on a POSIX system.
#include "file_io.hpp"
#include "same_storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Whether `name` names something that the open input occupies: only used to choose the message
// after the output could not be opened, never to decide what may be cut.
bool names_input(const char *name, const Storage &input) {
  struct stat named;
  if (stat(name, &named) != 0 || !(S_ISREG(named.st_mode) || S_ISFIFO(named.st_mode))) {
    return false;
  }
  const Extent whole{Extent::file, named.st_dev, named.st_ino, 0, TO_THE_END};
  for (int index = 0; index < input.count; ++index) {
    if (overlap(input.extents[index], whole)) {
      return true;
    }
  }
  return false;
}

} // namespace

std::FILE *open_input(const char *name) {
  std::FILE *file = std::fopen(name, "rb");
  if (file == nullptr) {
    return nullptr;
  }
  // The C library opens a directory for reading; only its first read would fail.
  struct stat status;
  if (fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
  prepare_for_blocks(file);
  return file;
}

OutputResult open_output(const char *name, std::FILE *input, std::FILE **output) {
  // Without the input's storage nothing can be ruled out, so nothing is opened.
  Storage input_storage;
  if (!find_storage(fileno(input), &input_storage)) {
    return OutputResult::failed;
  }
  const int descriptor = open(name, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
  if (descriptor < 0) {
    return names_input(name, input_storage) ? OutputResult::is_input : OutputResult::failed;
  }
  Storage output_storage;
  if (!find_storage(descriptor, &output_storage)) {
    close(descriptor);
    return OutputResult::failed;
  }
  if (share_storage(input_storage, output_storage)) {
    close(descriptor);
    return OutputResult::is_input;
  }
  // Cut in place, as "wb" does: the inode, its links and its mode stay. A pipe or a device has
  // nothing to cut.
  if (output_storage.regular && ftruncate(descriptor, 0) != 0) {
    close(descriptor);
    return OutputResult::failed;
  }
  std::FILE *file = fdopen(descriptor, "wb");
  if (file == nullptr) {
    close(descriptor);
    return OutputResult::failed;
  }
  prepare_for_blocks(file);
  *output = file;
  return OutputResult::opened;
}
