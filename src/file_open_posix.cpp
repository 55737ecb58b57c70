// SPDX-License-Identifier: MIT
// The calls that open the two files on a POSIX system.
#include "file_open.hpp"
#include "same_storage.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#ifdef __linux__
#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace {

// Opens a file or a directory only to look at it or name files below it, without the right to
// read it where the system has that.
#ifdef O_PATH
constexpr int LOOK_ONLY = O_PATH;
#else
constexpr int LOOK_ONLY = O_RDONLY;
#endif

// Whether a name leads through a descriptor link of /proc (/dev/stdout, /dev/fd/1 and
// /proc/self/fd/1 all do, however spelt): the kernel tells, where it has openat2.
enum class Route { plain, through_link, untold };

Route route_of(const char *name) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const long opened = syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how);
  if (opened >= 0) {
    close(static_cast<int>(opened));
    return Route::plain;
  }
  // ELOOP: through such a link, or a loop of links, which opening the name then tells.
  if (errno == ELOOP) {
    return Route::through_link;
  }
  // Missing (an older kernel, an emulator) or forbidden (a container's filter).
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG) {
    return Route::plain;
  }
#else
  (void)name;
#endif
  return Route::untold;
}

// Calls `visit` with each descriptor that is open now: those in /proc/self/fd, or, without it,
// the first 1024.
template <typename Visit> void for_each_open_descriptor(Visit visit) {
#ifdef __linux__
  if (DIR *directory = opendir("/proc/self/fd")) {
    const int own = dirfd(directory);
    while (const dirent *entry = readdir(directory)) {
      char *end = nullptr;
      const long number = std::strtol(entry->d_name, &end, 10);
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && *end == '\0' && number >= 0 &&
          number <= INT_MAX && number != own) {
        visit(static_cast<int>(number));
      }
    }
    closedir(directory);
    return;
  }
#endif
  for (int descriptor = 0; descriptor < 1024; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1) {
      visit(descriptor);
    }
  }
}

// Whether two descriptors share one open file, and so one position and one set of flags.
bool one_open_file(int a, int b) {
#if defined(__linux__) && defined(SYS_kcmp)
  return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b) == 0;
#else
  return a == b;
#endif
}

bool open_for(int descriptor, Access access) {
  const int flags = fcntl(descriptor, F_GETFL);
  const int wanted = access == Access::read ? O_RDONLY : O_WRONLY;
  return flags != -1 && ((flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) == wanted);
}

// The descriptor that `name` stands for, among those that the process was started with. A name
// that leads through a descriptor link stands for the descriptor open on what the link leads to;
// where the kernel cannot tell whether a name does, any name of a file that a descriptor handed
// over holds stands for that descriptor, which is then written where its owner left it rather
// than cut. Several descriptors on one regular file or disk, at positions of their own, leave
// the name's meaning open, as does one not open for `access`: not there to use.
int inherited_descriptor(const char *name, Access access) {
  const Route route = route_of(name);
  if (route == Route::plain) {
    return BY_NAME;
  }
  const Descriptor target(open(name, O_PATH | O_CLOEXEC));
  struct stat named;
  if (!target || fstat(target.get(), &named) != 0) {
    return BY_NAME;
  }
  int found = BY_NAME;
  bool unsure = false;
  bool another_mode = false;
  for_each_open_descriptor([&](int descriptor) {
    struct stat status;
    if (descriptor == target.get() || fstat(descriptor, &status) != 0 ||
        status.st_dev != named.st_dev || status.st_ino != named.st_ino) {
      return;
    }
    if (!open_for(descriptor, access)) {
      another_mode = true;
      return;
    }
    if (found < 0) {
      found = descriptor;
    } else if ((S_ISREG(named.st_mode) || S_ISBLK(named.st_mode)) &&
               !one_open_file(found, descriptor)) {
      unsure = true;
    }
  });
  if (unsure || (found < 0 && another_mode)) {
    return NOT_HANDED_OVER;
  }
  return found;
}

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
    const int directory = last->directory ? last->directory.get() : AT_FDCWD;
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

InheritedDescriptors find_inherited_descriptors(const char *input_name, const char *output_name) {
  return {inherited_descriptor(input_name, Access::read),
          inherited_descriptor(output_name, Access::write)};
}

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
  const int directory = last.directory ? last.directory.get() : AT_FDCWD;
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
  const int directory = last.directory ? last.directory.get() : AT_FDCWD;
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

bool may_share_storage_with_name(int descriptor, const FileDescription &description,
                                 const char *name) {
  StorageExtents output_storage;
  if (!find_storage(descriptor, description.status, &output_storage)) {
    return true;
  }
  if (output_storage.count == 0) {
    return false;
  }
  const Descriptor named(open(name, LOOK_ONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat status;
  StorageExtents named_storage;
  if (named && fstat(named.get(), &status) == 0) {
    if (S_ISFIFO(description.status.st_mode)) {
      find_own_storage(status, &named_storage);
    } else if (!find_storage(named.get(), status, &named_storage)) {
      return true;
    }
  } else if (stat(name, &status) == 0) {
    // Not to be opened at all here: its identity alone.
    find_own_storage(status, &named_storage);
  } else {
    // A name that leads to no file is plainly not it, and a pipe holds no file's bytes; a file
    // behind a directory that this user cannot search may be it.
    return !S_ISFIFO(description.status.st_mode) && errno != ENOENT && errno != ENOTDIR &&
           errno != ENAMETOOLONG && errno != ELOOP;
  }
  return share_storage(named_storage, output_storage);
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
