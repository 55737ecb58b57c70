// SPDX-License-Identifier: MIT
// Opening the input and the output on a POSIX system.
#include "file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` names the open input: only used to choose the message after the output could
// not be opened, never to decide what may be cut.
bool names_input(const char *name, const struct stat &input) {
  struct stat named;
  return stat(name, &named) == 0 && same_file(named, input);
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
  // Without the input's identity nothing can be ruled out, so nothing is opened.
  struct stat input_status;
  if (fstat(fileno(input), &input_status) != 0) {
    return OutputResult::failed;
  }
  const int descriptor = open(name, O_WRONLY | O_CREAT | O_NOCTTY, 0666);
  if (descriptor < 0) {
    return names_input(name, input_status) ? OutputResult::is_input : OutputResult::failed;
  }
  struct stat output_status;
  if (fstat(descriptor, &output_status) != 0) {
    close(descriptor);
    return OutputResult::failed;
  }
  if (same_file(output_status, input_status)) {
    close(descriptor);
    return OutputResult::is_input;
  }
  // Cut in place, as "wb" does: the inode, its links and its mode stay. A pipe or a device has
  // nothing to cut.
  if (S_ISREG(output_status.st_mode) && ftruncate(descriptor, 0) != 0) {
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
