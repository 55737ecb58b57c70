#include "file_io.hpp"

#include <cerrno>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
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

} // namespace

std::FILE *open_input(const char *name) {
  std::FILE *file = std::fopen(name, "rb");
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

std::FILE *create_output(const char *name) {
  std::FILE *file = std::fopen(name, "wb");
#ifdef KADLOWEN_STDIO_BLOCKS
  if (file != nullptr) {
    std::setvbuf(file, nullptr, _IONBF, 0);
  }
#endif
  return file;
}

#ifdef KADLOWEN_STDIO_BLOCKS

std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  const std::size_t count = std::fread(into, 1, capacity, file);
  if (count == 0) {
    return std::ferror(file) ? -1 : 0;
  }
  return static_cast<std::ptrdiff_t>(count);
}

bool write_all(std::FILE *file, const unsigned char *from, std::size_t size) {
  return std::fwrite(from, 1, size, file) == size;
}

#else

// The streams stay unused for data: every byte moves through their descriptors, so that nothing
// waits in a stream buffer behind the program's back.
std::ptrdiff_t read_some(std::FILE *file, unsigned char *into, std::size_t capacity) {
  for (;;) {
    const ssize_t count = read(fileno(file), into, capacity);
    if (count >= 0 || errno != EINTR) {
      return count < 0 ? -1 : count;
    }
  }
}

bool write_all(std::FILE *file, const unsigned char *from, std::size_t size) {
  while (size > 0) {
    const ssize_t count = write(fileno(file), from, size);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    from += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

#endif

void copy_in_kernel([[maybe_unused]] std::FILE *input, [[maybe_unused]] std::FILE *output) {
#if defined(__linux__) && !defined(KADLOWEN_STDIO_BLOCKS)
  // The largest count one call takes, rounded down to a whole number of pages.
  constexpr std::size_t most_per_call = 0x7ffff000;
  for (;;) {
    const ssize_t moved =
        copy_file_range(fileno(input), nullptr, fileno(output), nullptr, most_per_call, 0);
    if (moved > 0) {
      continue;
    }
    if (moved < 0 && errno == EINTR) {
      continue;
    }
    // The end of the input, or a file that claims to be empty (as those in /proc do), or an
    // error: the plain copy that follows tells them apart.
    return;
  }
#endif
}

bool names_open_file(const char *name, std::FILE *file) {
#ifdef _WIN32
  HANDLE named = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION named_info;
  BY_HANDLE_FILE_INFORMATION open_info;
  const auto open_handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  const bool same = GetFileInformationByHandle(named, &named_info) &&
                    GetFileInformationByHandle(open_handle, &open_info) &&
                    named_info.dwVolumeSerialNumber == open_info.dwVolumeSerialNumber &&
                    named_info.nFileIndexHigh == open_info.nFileIndexHigh &&
                    named_info.nFileIndexLow == open_info.nFileIndexLow;
  CloseHandle(named);
  return same;
#else
  struct stat named;
  struct stat opened;
  return stat(name, &named) == 0 && fstat(fileno(file), &opened) == 0 &&
         named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
#endif
}
