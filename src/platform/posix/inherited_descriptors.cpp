// SPDX-License-Identifier: MIT
// Which descriptors handed over by the caller the command's two names stand for. The fault
// injection library of the tests compiles this file too, so that it knows the program's files by
// the same rule.
#include "platform/opening.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <sys/syscall.h>

namespace {

// Whether a name leads through a descriptor link of /proc (/dev/stdout, /dev/fd/1 and
// /proc/self/fd/1 all do, however spelt): the kernel tells, where it has openat2.
enum class Route { plain, through_link, untold };

Route route_of(const char *name) {
#ifdef SYS_openat2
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
  if (DIR *directory = opendir("/proc/self/fd")) {
    const int own = dirfd(directory);
    while (const dirent *entry = readdir(directory)) {
      const char *end = entry->d_name + std::strlen(entry->d_name);
      int number = -1;
      const std::from_chars_result read = std::from_chars(entry->d_name, end, number);
      if (read.ec == std::errc() && read.ptr == end && number >= 0 && number != own) {
        visit(number);
      }
    }
    closedir(directory);
    return;
  }
  for (int descriptor = 0; descriptor < 1024; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1) {
      visit(descriptor);
    }
  }
}

// Whether two descriptors share one open file, and so one position and one set of flags.
bool one_open_file(int a, int b) {
  return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, a, b) == 0;
}

// The descriptor that `name` stands for, among those that the process was started with. A name
// that leads through a descriptor link stands for the descriptor open on what the link leads to;
// where the kernel cannot tell whether a name does, any name of a file that a descriptor handed
// over holds stands for that descriptor, which is then written where its owner left it rather
// than cut. Several descriptors on one regular file or disk, at positions of their own, leave
// the name's meaning open, as does one not open for `access`: not there to use.
Handover handover_of(const char *name, Access access) {
  const Route route = route_of(name);
  if (route == Route::plain) {
    return {};
  }
  const Descriptor target(open(name, O_PATH | O_CLOEXEC));
  struct stat named;
  if (!target || fstat(target.get(), &named) != 0) {
    return {};
  }
  int found = -1;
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
    return {Handover::not_handed_over};
  }
  if (found < 0) {
    return {};
  }
  return {Handover::handed_over, found};
}

} // namespace

Handovers find_handovers(const char *input_name, const char *output_name) {
  return {handover_of(input_name, Access::read), handover_of(output_name, Access::write)};
}

bool open_for(int descriptor, Access access) {
  const int flags = fcntl(descriptor, F_GETFL);
  const int wanted = access == Access::read ? O_RDONLY : O_WRONLY;
  return flags != -1 && ((flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) == wanted);
}
