// SPDX-License-Identifier: MIT
// The calls that open the two files on a POSIX system.
#include "file_open.hpp"
#include "same_storage.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

int inherited_descriptor(const char *name) {
  const int descriptor = named_descriptor(name);
  if (descriptor < 0) {
    return BY_NAME;
  }
  return fcntl(descriptor, F_GETFD) != -1 ? descriptor : NOT_HANDED_OVER;
}

} // namespace

InheritedDescriptors find_inherited_descriptors(const char *input_name, const char *output_name) {
  return {inherited_descriptor(input_name), inherited_descriptor(output_name)};
}

Descriptor open_for_reading(const char *name) {
  return Descriptor(open(name, O_RDONLY | O_NOCTTY));
}

Descriptor open_for_writing(const char *name, bool *created) {
  *created = false;
  return Descriptor(open(name, O_WRONLY | O_CREAT | O_NOCTTY, 0666));
}

Descriptor adopt(int inherited, Access access) {
  const int flags = fcntl(inherited, F_GETFL);
  if (flags == -1) {
    return Descriptor();
  }
  const int wanted = access == Access::read ? O_RDONLY : O_WRONLY;
  if ((flags & O_ACCMODE) != O_RDWR && (flags & O_ACCMODE) != wanted) {
    errno = EBADF;
    return Descriptor();
  }
  return Descriptor(dup(inherited));
}

bool describe(int descriptor, FileDescription *description) {
  if (fstat(descriptor, &description->status) != 0) {
    return false;
  }
  description->may_have_holes = asks_for_holes(description->status);
  return true;
}

bool is_directory(const FileDescription &description) {
  return S_ISDIR(description.status.st_mode);
}

bool is_regular(const FileDescription &description) {
  return S_ISREG(description.status.st_mode);
}

Storage compare_with_input(const InputFile &input, int descriptor,
                           const FileDescription &description) {
  // Without either file's storage nothing can be ruled out.
  StorageExtents input_storage;
  StorageExtents output_storage;
  if (!find_storage(fileno(input.file), input.description.status, &input_storage) ||
      !find_storage(descriptor, description.status, &output_storage)) {
    return Storage::cannot_tell;
  }
  return share_storage(input_storage, output_storage) ? Storage::shared : Storage::separate;
}

bool names_input(const char *name, const InputFile &input) {
  struct stat named;
  if (stat(name, &named) != 0 || !(S_ISREG(named.st_mode) || S_ISFIFO(named.st_mode))) {
    return false;
  }
  StorageExtents input_storage;
  if (!find_storage(fileno(input.file), input.description.status, &input_storage)) {
    return false;
  }
  const Extent whole{Extent::file, named.st_dev, named.st_ino, 0, TO_THE_END};
  for (int index = 0; index < input_storage.count; ++index) {
    if (overlap(input_storage.extents[index], whole)) {
      return true;
    }
  }
  return false;
}

bool cut_to_zero(int descriptor) {
  return ftruncate(descriptor, 0) == 0;
}

std::FILE *open_stream(Descriptor descriptor, const char *mode) {
  std::FILE *file = fdopen(descriptor.get(), mode);
  if (file != nullptr) {
    descriptor.release();
  }
  return file;
}
