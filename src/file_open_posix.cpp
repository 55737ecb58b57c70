// SPDX-License-Identifier: MIT
// The calls that open the two files on a POSIX system.
#include "file_open.hpp"
#include "same_storage.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

Descriptor open_for_reading(const char *name) {
  return Descriptor(open(name, O_RDONLY | O_NOCTTY));
}

Descriptor open_for_writing(const char *name, bool *created) {
  *created = false;
  Descriptor existing(open(name, O_WRONLY | O_NOCTTY));
  if (existing || errno != ENOENT) {
    return existing;
  }
  Descriptor fresh(open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666));
  if (fresh || errno != EEXIST) {
    *created = static_cast<bool>(fresh);
    return fresh;
  }
  // A symbolic link to a file that does not exist yet, which creates its target, or a file made
  // since: opened as any existing file, not known to be new.
  return Descriptor(open(name, O_WRONLY | O_CREAT | O_NOCTTY, 0666));
}

void remove_created(const char *name, int descriptor) {
  struct stat named;
  struct stat opened;
  if (lstat(name, &named) == 0 && fstat(descriptor, &opened) == 0 && same_file(named, opened)) {
    unlink(name);
  }
}

Descriptor adopt(int inherited, Access access) {
  if (!open_for(inherited, access)) {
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
  // Without either file's storage nothing can be ruled out. A file that keeps no bytes (a
  // terminal, a socket, /dev/null) needs no look at the input's.
  // A pipe changes no file: only the input's own pipe is at risk, which its identity tells.
  StorageExtents input_storage;
  StorageExtents output_storage;
  if (!find_storage(descriptor, description.status, &output_storage)) {
    return Storage::cannot_tell;
  }
  if (output_storage.count == 0) {
    return Storage::separate;
  }
  if (S_ISFIFO(description.status.st_mode)) {
    find_own_storage(input.description.status, &input_storage);
  } else if (!find_storage(fileno(input.file), input.description.status, &input_storage)) {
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

std::FILE *open_stream(Descriptor &descriptor, const char *mode) {
  std::FILE *file = fdopen(descriptor.get(), mode);
  if (file != nullptr) {
    descriptor.release();
  }
  return file;
}
