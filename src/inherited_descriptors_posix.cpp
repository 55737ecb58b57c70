// SPDX-License-Identifier: MIT
// Which descriptors handed over by the caller the command's two names stand for, on a POSIX
// system. The fault injection library of the tests compiles this file too, so that it knows the
// program's files by the same rule.
#include "file_open.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace {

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

} // namespace

InheritedDescriptors find_inherited_descriptors(const char *input_name, const char *output_name) {
  return {inherited_descriptor(input_name, Access::read),
          inherited_descriptor(output_name, Access::write)};
}

bool open_for(int descriptor, Access access) {
  const int flags = fcntl(descriptor, F_GETFL);
  const int wanted = access == Access::read ? O_RDONLY : O_WRONLY;
  return flags != -1 && ((flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) == wanted);
}
