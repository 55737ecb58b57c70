// SPDX-License-Identifier: MIT
// Opening the input and the output on a POSIX system.
#include "file_io.hpp"
#include "same_storage.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The descriptors that the two names stand for and that the program inherited; -1 for none.
int inherited[2] = {-1, -1};

// The descriptor that `name` stands for, when it names one as a shell's redirections do:
// /dev/stdin, /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N, with N spelt as the kernel
// spells it (no sign, no leading zero). -1 for any other name.
int named_descriptor(const char *name) {
  const char *const standard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  for (int descriptor = 0; descriptor < 3; ++descriptor) {
    if (std::strcmp(name, standard[descriptor]) == 0) {
      return descriptor;
    }
  }
  const char *const directories[] = {"/dev/fd/", "/proc/self/fd/"};
  const char *number = nullptr;
  for (const char *directory : directories) {
    if (std::strncmp(name, directory, std::strlen(directory)) == 0) {
      number = name + std::strlen(directory);
    }
  }
  if (number == nullptr || *number == '\0' || (number[0] == '0' && number[1] != '\0')) {
    return -1;
  }
  long descriptor = 0;
  for (const char *digit = number; *digit != '\0'; ++digit) {
    if (*digit < '0' || *digit > '9' || descriptor > (INT_MAX - (*digit - '0')) / 10) {
      return -1;
    }
    descriptor = descriptor * 10 + (*digit - '0');
  }
  return static_cast<int>(descriptor);
}

// A descriptor of the program's own for the inherited `descriptor`, sharing its position and its
// flags; closing it leaves the inherited one open (standard output among them, for the
// messages). A descriptor that was not inherited open is not there to use, whatever the program
// may have opened under that number since, and neither is one not open for `access` (O_RDONLY
// or O_WRONLY): it is never opened anew by its name in /proc for a mode that its owner did not
// give.
int adopt(int descriptor, int access) {
  if (descriptor < 0 || (descriptor != inherited[0] && descriptor != inherited[1])) {
    errno = EBADF;
    return -1;
  }
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1) {
    return -1;
  }
  if ((flags & O_ACCMODE) != O_RDWR && (flags & O_ACCMODE) != access) {
    errno = EBADF;
    return -1;
  }
  return dup(descriptor);
}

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

void start_up(const char *input_name, const char *output_name) {
  // Past the file size limit a write then fails with EFBIG, and the run ends with its message.
  std::signal(SIGXFSZ, SIG_IGN);
  const char *const names[] = {input_name, output_name};
  for (int index = 0; index < 2; ++index) {
    const int descriptor = named_descriptor(names[index]);
    if (descriptor >= 0 && fcntl(descriptor, F_GETFD) != -1) {
      inherited[index] = descriptor;
    }
  }
}

std::FILE *open_input(const char *name) {
  const int named = named_descriptor(name);
  std::FILE *file = nullptr;
  if (named < 0) {
    file = std::fopen(name, "rb");
  } else {
    const int descriptor = adopt(named, O_RDONLY);
    file = descriptor < 0 ? nullptr : fdopen(descriptor, "rb");
    if (file == nullptr && descriptor >= 0) {
      close(descriptor);
    }
  }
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
  const int named = named_descriptor(name);
  const int descriptor =
      named < 0 ? open(name, O_WRONLY | O_CREAT | O_NOCTTY, 0666) : adopt(named, O_WRONLY);
  if (descriptor < 0) {
    return named < 0 && names_input(name, input_storage) ? OutputResult::is_input
                                                         : OutputResult::failed;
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
  // nothing to cut, and a descriptor handed over is written where its owner left it: the
  // redirection that opened it has decided whether to cut or to append.
  if (named < 0 && output_storage.regular && ftruncate(descriptor, 0) != 0) {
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
