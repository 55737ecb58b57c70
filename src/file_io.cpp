// SPDX-License-Identifier: MIT
#include "file_io.hpp"

#include <cerrno>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <string>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(_WIN32) || defined(KADLOWEN_PORTABLE_IO)
#define KADLOWEN_STDIO_BLOCKS 1
#endif

namespace {

bool is_directory(std::FILE *file) {
#ifdef _WIN32
  struct _stat64 status;
  return _fstat64(_fileno(file), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFDIR;
#else
  struct stat status;
  return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

#ifdef _WIN32

// The program's file names are UTF-8; Windows takes them in UTF-16.
std::wstring wide(const char *name) {
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (size <= 0) {
    return std::wstring();
  }
  std::wstring converted(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, converted.data(), size);
  converted.resize(static_cast<std::size_t>(size - 1));
  return converted;
}

bool same_file(HANDLE a, HANDLE b, bool *same) {
  BY_HANDLE_FILE_INFORMATION a_info;
  BY_HANDLE_FILE_INFORMATION b_info;
  if (!GetFileInformationByHandle(a, &a_info) || !GetFileInformationByHandle(b, &b_info)) {
    return false;
  }
  *same = a_info.dwVolumeSerialNumber == b_info.dwVolumeSerialNumber &&
          a_info.nFileIndexHigh == b_info.nFileIndexHigh &&
          a_info.nFileIndexLow == b_info.nFileIndexLow;
  return true;
}

HANDLE handle_of(std::FILE *file) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
}

// Whether `name` names the open input: only used to choose the message after the output could
// not be opened, never to decide what may be cut.
bool names_input(const char *name, std::FILE *input) {
  HANDLE named =
      CreateFileW(wide(name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool same = false;
  const bool told = same_file(named, handle_of(input), &same);
  CloseHandle(named);
  return told && same;
}

#else

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` names the open input: only used to choose the message after the output could
// not be opened, never to decide what may be cut.
bool names_input(const char *name, const struct stat &input) {
  struct stat named;
  return stat(name, &named) == 0 && same_file(named, input);
}

#endif

} // namespace

std::FILE *open_input(const char *name) {
#ifdef _WIN32
  std::FILE *file = _wfopen(wide(name).c_str(), L"rb");
#else
  std::FILE *file = std::fopen(name, "rb");
#endif
  if (file == nullptr) {
    return nullptr;
  }
  // The C library on Linux opens a directory for reading; only its first read would fail.
  if (is_directory(file)) {
    std::fclose(file);
    errno = EISDIR;
    return nullptr;
  }
#ifdef KADLOWEN_STDIO_BLOCKS
  std::setvbuf(file, nullptr, _IONBF, 0);
#elif defined(POSIX_FADV_SEQUENTIAL)
  posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return file;
}

OutputResult open_output(const char *name, std::FILE *input, std::FILE **output) {
#ifdef _WIN32
  // The sharing that the C library's own "wb" grants.
  HANDLE handle = CreateFileW(wide(name).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return names_input(name, input) ? OutputResult::is_input : OutputResult::failed;
  }
  // Only a file on a disk can be cut, and only a file on a disk can be the input that cutting
  // would destroy; a device such as NUL has no identity to compare and is written as it is.
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    bool same = false;
    if (!same_file(handle, handle_of(input), &same)) {
      CloseHandle(handle);
      return OutputResult::failed;
    }
    if (same) {
      CloseHandle(handle);
      return OutputResult::is_input;
    }
    if (!SetEndOfFile(handle)) {
      CloseHandle(handle);
      return OutputResult::failed;
    }
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    CloseHandle(handle);
    return OutputResult::failed;
  }
#else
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
#endif
  std::FILE *file = fdopen(descriptor, "wb");
  if (file == nullptr) {
#ifdef _WIN32
    _close(descriptor);
#else
    close(descriptor);
#endif
    return OutputResult::failed;
  }
#ifdef KADLOWEN_STDIO_BLOCKS
  std::setvbuf(file, nullptr, _IONBF, 0);
#endif
  *output = file;
  return OutputResult::opened;
}

#ifdef KADLOWEN_STDIO_BLOCKS

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  for (;;) {
    const std::size_t count = std::fread(into, 1, capacity, file);
    if (count > 0) {
      return static_cast<std::ptrdiff_t>(count);
    }
    if (!std::ferror(file)) {
      return 0;
    }
    // An interrupted read is no error: try again.
    if (errno != EINTR) {
      return -1;
    }
    std::clearerr(file);
  }
}

bool write_all(std::FILE *file, const unsigned char *from, std::size_t size) {
  while (size > 0) {
    const std::size_t count = std::fwrite(from, 1, size, file);
    if (count == 0) {
      if (!std::ferror(file) || errno != EINTR) {
        return false;
      }
      std::clearerr(file);
    }
    from += count;
    size -= count;
  }
  return true;
}

#else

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

// The streams stay unused for data: every byte moves through their descriptors, so that nothing
// waits in a stream buffer behind the program's back.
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

#endif

bool copy_in_kernel([[maybe_unused]] std::FILE *input, [[maybe_unused]] std::FILE *output) {
#if defined(__linux__) && !defined(KADLOWEN_STDIO_BLOCKS)
  // The largest count one call takes, rounded down to a whole number of pages.
  constexpr std::size_t most_per_call = 0x7ffff000;
  for (;;) {
    const ssize_t moved =
        copy_file_range(fileno(input), nullptr, fileno(output), nullptr, most_per_call, 0);
    if (moved > 0) {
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
    return true;
  }
#else
  return true;
#endif
}
