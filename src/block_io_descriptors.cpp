// SPDX-License-Identifier: MIT
// Moving bytes through the descriptors of the streams, which stay unused for data, so that
// nothing waits in a stream buffer behind the program's back; on Linux, the copy moves inside the
// kernel where both files allow.
#include "file_io.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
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

void prepare_for_blocks([[maybe_unused]] std::FILE *file) {
#ifdef POSIX_FADV_SEQUENTIAL
  // Only advice: a pipe or a device that cannot take it is read all the same.
  posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  const int descriptor = fileno(file);
  for (;;) {
    const ssize_t count = read(descriptor, into, capacity);
    if (count >= 0) {
      return count;
    }
    if (errno == EINTR) {
      continue;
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

bool copy_in_kernel([[maybe_unused]] std::FILE *input, [[maybe_unused]] std::FILE *output,
                    [[maybe_unused]] std::uint64_t &left) {
#ifdef __linux__
  // The largest count one call takes, rounded down to a whole number of pages.
  constexpr std::uint64_t most_per_call = 0x7ffff000;
  while (left > 0) {
    const ssize_t moved = copy_file_range(fileno(input), nullptr, fileno(output), nullptr,
                                          left < most_per_call ? left : most_per_call, 0);
    if (moved > 0) {
      left -= static_cast<std::uint64_t>(moved);
      continue;
    }
    if (moved < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) {
        return false;
      }
    }
    // The end of the input, or a file that claims to be empty (as those in /proc do), or an
    // error that may belong to either file or to the call itself (not supported between these
    // files): the plain copy that follows tells them apart.
    break;
  }
#endif
  return true;
}
