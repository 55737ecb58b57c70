// SPDX-License-Identifier: MIT
// Moving bytes through the descriptors of the streams, which stay unused for data, so that
// nothing waits in a stream buffer behind the program's back; the copy moves inside the kernel
// where both files allow. Holes are found with SEEK_DATA and SEEK_HOLE.
#include "platform/transfer.hpp"

#include "platform/descriptor.hpp"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits until a descriptor that was opened non-blocking (a pipe handed over by a shell, say) is
// ready again; false if even that fails.
bool wait_until_ready(int descriptor, short events) {
  pollfd ready{descriptor, events, 0};
  for (;;) {
    const int count = poll(&ready, 1, -1);
    if (count > 0) {
      return true;
    }
    if (count < 0 && errno != EINTR) {
      return false;
    }
  }
}

} // namespace

void ready_input(std::FILE *file) {
  // Only advice: a pipe or a device that cannot take it is read all the same.
  posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void ready_output(std::FILE *) {}

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  const int descriptor = fileno(file);
  for (;;) {
    const ssize_t count = read_once(descriptor, into, capacity);
    if (count >= 0) {
      return count;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(descriptor, POLLIN)) {
      continue;
    }
    return -1;
  }
}

bool write_all(std::FILE *file, const unsigned char *from, std::size_t size) {
  const int descriptor = fileno(file);
  while (size > 0) {
    const ssize_t count = write(descriptor, from, size);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_until_ready(descriptor, POLLOUT)) {
        continue;
      }
      return false;
    }
    // Nothing written and no error: trying again would loop for ever.
    if (count == 0) {
      return false;
    }
    from += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool copy_in_kernel(std::FILE *input, std::FILE *output, std::uint64_t &left) {
  // The largest count one call takes, rounded down to a whole number of pages.
  constexpr std::uint64_t most_per_call = 0x7ffff000;
  while (left > 0) {
    const auto count = static_cast<std::size_t>(left < most_per_call ? left : most_per_call);
    const ssize_t moved =
        copy_file_range(fileno(input), nullptr, fileno(output), nullptr, count, 0);
    if (moved > 0) {
      left -= static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == ENOSPC || errno == EDQUOT) {
        return false;
      }
    }
    // The end of the input, or a file that claims to be empty (as those in /proc do), or an
    // error that may belong to either file or to the call itself (not supported between these
    // files), or the output at the file size limit, which the call reports before it looks for
    // bytes to move, so also where the input has none left: the plain copy that follows tells
    // them apart.
    break;
  }
  return true;
}

bool asks_for_holes(const FileStatus &status) {
  // A file that takes as much room on the disk as its size says has no holes to ask for, and on
  // some file systems (tmpfs) the question walks through every page of the data.
  return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_blocks) * 512 <
                                        static_cast<std::uint64_t>(status.st_size);
}

namespace {

// Whether a failed question about holes only says that the file system does not answer it.
bool not_answered(int error) {
  return error == EINVAL || error == EOPNOTSUPP || error == ENOTSUP || error == ENOSYS;
}

// `hole` bytes of hole from `from` to `to`, then data that the reads tell.
Stretch read_on(off_t from, off_t to) {
  return {static_cast<std::uint64_t>(to - from), DATA_TO_THE_END};
}

} // namespace

bool next_stretch(std::FILE *file, Stretch *stretch) {
  const int descriptor = fileno(file);
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0) {
    *stretch = read_on(0, 0);
    return not_answered(errno);
  }
  *stretch = read_on(0, 0);
  const off_t data = lseek(descriptor, position, SEEK_DATA);
  if (data < 0) {
    if (errno != ENXIO) {
      return not_answered(errno);
    }
    // No data from here on. Only where the position is in a hole is the rest of the file a hole
    // to step over; at the end, or where the file system contradicts itself (a file in /proc
    // that claims to be empty, say), the reads tell what follows.
    const off_t hole = lseek(descriptor, position, SEEK_HOLE);
    if (hole < 0 && errno != ENXIO && !not_answered(errno)) {
      return false;
    }
    if (hole != position) {
      return lseek(descriptor, position, SEEK_SET) >= 0;
    }
    const off_t end = lseek(descriptor, 0, SEEK_END);
    if (end < 0) {
      return false;
    }
    if (end < position) {
      // Cut shorter since: the reads from the position find its end.
      return lseek(descriptor, position, SEEK_SET) >= 0;
    }
    *stretch = read_on(position, end);
    return true;
  }
  if (data < position) {
    // An answer that makes no sense: the file system cannot tell.
    return lseek(descriptor, position, SEEK_SET) >= 0;
  }
  // The data goes on up to the next hole, or to the end, where every file has one.
  const off_t hole = lseek(descriptor, data, SEEK_HOLE);
  if (hole < 0 && errno != ENXIO && !not_answered(errno)) {
    return false;
  }
  if (lseek(descriptor, data, SEEK_SET) < 0) {
    return false;
  }
  *stretch = read_on(position, data);
  if (hole > data) {
    stretch->data = static_cast<std::uint64_t>(hole - data);
  }
  // Otherwise no answer (the file was cut shorter since, or the file system cannot tell): the
  // reads from the data on tell what follows.
  return true;
}

bool takes_holes(std::FILE *output, const FileDescription &description) {
  const int descriptor = fileno(output);
  if (!S_ISREG(description.status.st_mode)) {
    return false;
  }
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) {
    return false;
  }
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  return position >= 0 && position >= description.status.st_size;
}

HoleResult leave_hole(std::FILE *output, std::uint64_t size) {
  const int descriptor = fileno(output);
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  if (position < 0 ||
      size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max() - position)) {
    return HoleResult::failed;
  }
  const off_t end = position + static_cast<off_t>(size);
  while (ftruncate(descriptor, end) != 0) {
    if (errno == EFBIG || errno == EIO || errno == ENOSPC || errno == EDQUOT) {
      return HoleResult::failed;
    }
    if (errno != EINTR) {
      return HoleResult::not_supported;
    }
  }
  return lseek(descriptor, end, SEEK_SET) == end ? HoleResult::left : HoleResult::failed;
}
