// SPDX-License-Identifier: MIT
// The calls that open the two files on a POSIX system.
#include "platform/opening.hpp"

#include "platform/posix/footprint.hpp"
#include "platform/transfer.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace {

// Opens a file or a directory only to look at it or name files below it, without the right to
// read it.
constexpr int LOOK_ONLY = O_PATH;

// The program's own descriptor for the file just opened as `descriptor`, numbered past the
// standard ones. Where the caller closed one of those, the input or the output would take its
// number, and be taken for it: standard output, where the messages go, as the input (and the
// run refused), or the output itself.
Descriptor past_standard(int descriptor) {
  if (descriptor < 0 || descriptor > 2) {
    return Descriptor(descriptor);
  }
  const Descriptor low(descriptor);
  return Descriptor(fcntl(descriptor, F_DUPFD, 3));
}

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where a name leads through the symbolic links that its last part may be: a directory (the
// working one while none is open) and a name in it that is no such link, or is missing.
struct LastName {
  Descriptor directory;
  char name[PATH_MAX];
};

// The directory that the last name is relative to, for the calls that take one.
int directory_of(const LastName &last) {
  return last.directory ? last.directory.get() : AT_FDCWD;
}

// Follows the links one at a time, a relative one from its own directory; false past 40 links,
// or where a link or its directory cannot be read.
bool follow_last_links(const char *name, LastName *last) {
  const std::size_t length = std::strlen(name);
  if (length >= sizeof last->name) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(last->name, name, length + 1);
  for (int links = 0; links < 40; ++links) {
    const int directory = directory_of(*last);
    char target[PATH_MAX];
    const ssize_t count = readlinkat(directory, last->name, target, sizeof target);
    if (count < 0) {
      // No link (or nothing at all): the name itself.
      return errno == EINVAL || errno == ENOENT;
    }
    if (static_cast<std::size_t>(count) == sizeof target) {
      errno = ENAMETOOLONG;
      return false;
    }
    target[count] = '\0';
    if (char *slash = std::strrchr(last->name, '/')) {
      slash[slash == last->name ? 1 : 0] = '\0';
      Descriptor parent(openat(directory, last->name, LOOK_ONLY | O_DIRECTORY | O_CLOEXEC));
      if (!parent) {
        return false;
      }
      last->directory = std::move(parent);
    }
    std::memcpy(last->name, target, static_cast<std::size_t>(count) + 1);
  }
  errno = ELOOP;
  return false;
}

} // namespace

Descriptor open_for_reading(const char *name) {
  return past_standard(open(name, O_RDONLY | O_NOCTTY));
}

Descriptor open_for_writing(const char *name, bool *created) {
  *created = false;
  Descriptor existing = past_standard(open(name, O_WRONLY | O_NOCTTY));
  if (existing || errno != ENOENT) {
    return existing;
  }
  // Missing, or a symbolic link to a missing file: created exclusively where the links lead, so
  // that it is known to be new.
  LastName last;
  if (!follow_last_links(name, &last)) {
    return Descriptor();
  }
  const int directory = directory_of(last);
  const int made = openat(directory, last.name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
  if (made < 0 && errno == EEXIST) {
    // Made since: opened as any existing file, not known to be new.
    return past_standard(openat(directory, last.name, O_WRONLY | O_NOCTTY));
  }
  Descriptor fresh = past_standard(made);
  if (made >= 0 && !fresh) {
    unlinkat(directory, last.name, 0);
  }
  *created = static_cast<bool>(fresh);
  return fresh;
}

void remove_created(const char *name, int descriptor) {
  LastName last;
  if (!follow_last_links(name, &last)) {
    return;
  }
  const int directory = directory_of(last);
  struct stat named;
  struct stat opened;
  if (fstatat(directory, last.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      fstat(descriptor, &opened) == 0 && same_file(named, opened)) {
    unlinkat(directory, last.name, 0);
  }
}

Descriptor adopt(int inherited, Access access) {
  if (!open_for(inherited, access)) {
    errno = EBADF;
    return Descriptor();
  }
  return past_standard(dup(inherited));
}

bool describe(int descriptor, FileDescription *description) {
  description->readable_length = READ_TO_THE_END;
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

namespace {

// Where a file keeps its bytes: all that the system reveals of an open one, the identity alone of
// one that is not open (-1).
bool footprint_of(int descriptor, const struct stat &status, Footprint *footprint) {
  if (descriptor < 0) {
    *footprint = own_footprint(status);
    return true;
  }
  return find_footprint(descriptor, status, footprint);
}

// Whether the file keeps bytes that a write elsewhere may reach by another name: a regular file
// or a block device.
bool stores_files(const struct stat &status) {
  return S_ISREG(status.st_mode) || S_ISBLK(status.st_mode);
}

// The one comparison: whether writing the file `written` could change the file `other`, which
// may be open or not, or not even to be looked at (null). The kinds first: a pipe shares storage
// with itself alone, and a file that keeps no bytes (a terminal, a socket, /dev/null) with
// nothing, so neither needs a look at mounts, layers or devices; and writing a pipe or such a
// file changes no file, whatever the other is.
Sharing compare_files(int written, const struct stat &written_status, int other,
                      const struct stat *other_status) {
  if (!stores_files(written_status) || (other_status != nullptr && !stores_files(*other_status))) {
    return other_status == nullptr
               ? Sharing::separate
               : compare_footprints(own_footprint(written_status), own_footprint(*other_status));
  }
  Footprint written_footprint;
  Footprint other_footprint;
  if (other_status == nullptr || !footprint_of(written, written_status, &written_footprint) ||
      !footprint_of(other, *other_status, &other_footprint)) {
    return Sharing::cannot_tell;
  }
  return compare_footprints(written_footprint, other_footprint);
}

} // namespace

Sharing compare_with_input(const InputFile &input, int descriptor,
                           const FileDescription &description) {
  // An input that could not be described is compared by the written file's kind alone.
  return compare_files(descriptor, description.status, fileno(input.file),
                       input.description.described ? &input.description.status : nullptr);
}

bool may_share_storage_with_name(int descriptor, const FileDescription &description,
                                 const char *name) {
  const Descriptor named(open(name, LOOK_ONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  if (named && fstat(named.get(), &status) == 0) {
    return compare_files(descriptor, description.status, named.get(), &status) != Sharing::separate;
  }
  if (stat(name, &status) == 0) {
    // Not to be opened at all here: its identity alone.
    return compare_files(descriptor, description.status, -1, &status) != Sharing::separate;
  }
  // A name that leads to no file is plainly not it; a file behind a directory that this user
  // cannot search may be it.
  if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP) {
    return false;
  }
  return compare_files(descriptor, description.status, -1, nullptr) != Sharing::separate;
}

// A device is not related to the files of the file system on it here.
bool input_is_disk(const InputFile &) {
  return false;
}

bool names_input(const char *name, const InputFile &input) {
  struct stat named;
  return stat(name, &named) == 0 && (S_ISREG(named.st_mode) || S_ISFIFO(named.st_mode)) &&
         compare_files(-1, named, fileno(input.file), &input.description.status) == Sharing::shared;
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
