// SPDX-License-Identifier: MIT
// The calls that open the two files on Windows, where the program's UTF-8 names are turned into
// the UTF-16 that the file calls take, and a file is known by its volume and file index.
#include "file_open.hpp"
#include "utf16_windows.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

namespace {

// A handle that closes itself.
class Handle {
public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  HANDLE get() const {
    return handle_;
  }
  HANDLE release() {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

private:
  HANDLE handle_;
};

HANDLE handle_of(int descriptor) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

// A file's volume and index. A handle opened for writing alone may lack the right to read its
// attributes (as a redirection's may): the file is then opened anew, for that right alone.
bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION *info) {
  if (GetFileInformationByHandle(handle, info)) {
    return true;
  }
  Handle again(ReOpenFile(handle, FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  return again.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(again.get(), info);
}

bool same_file(HANDLE a, HANDLE b, bool *same) {
  BY_HANDLE_FILE_INFORMATION a_info;
  BY_HANDLE_FILE_INFORMATION b_info;
  if (!identity_of(a, &a_info) || !identity_of(b, &b_info)) {
    return false;
  }
  *same = a_info.dwVolumeSerialNumber == b_info.dwVolumeSerialNumber &&
          a_info.nFileIndexHigh == b_info.nFileIndexHigh &&
          a_info.nFileIndexLow == b_info.nFileIndexLow;
  return true;
}

} // namespace

// Windows names no inherited descriptors.
InheritedDescriptors find_inherited_descriptors(const char *, const char *) {
  return {};
}

Descriptor open_for_reading(const char *name) {
  return Descriptor(_wopen(to_utf16(name).c_str(), _O_RDONLY | _O_BINARY));
}

Descriptor open_for_writing(const char *name, bool *created) {
  *created = false;
  // The sharing that the C library's own "wb" grants.
  Handle handle(CreateFileW(to_utf16(name).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle.get() == INVALID_HANDLE_VALUE) {
    return Descriptor();
  }
  *created = GetLastError() != ERROR_ALREADY_EXISTS;
  const int descriptor =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_BINARY);
  if (descriptor >= 0) {
    handle.release();
  }
  return Descriptor(descriptor);
}

// A file that this open has just created is not compared with the input, so only a failure of
// the C library (no memory for a stream) can leave it unwritten, and it stays, empty.
void remove_created(const char *, int) {}

bool may_share_storage_with_name(int, const FileDescription &, const char *) {
  return false;
}

Descriptor adopt(int, Access) {
  errno = EBADF;
  return Descriptor();
}

bool describe(int descriptor, FileDescription *description) {
  description->readable_length = READ_TO_THE_END;
  if (_fstat64(descriptor, &description->status) != 0) {
    return false;
  }
  description->may_have_holes = asks_for_holes(description->status);
  return true;
}

bool is_directory(const FileDescription &description) {
  return (description.status.st_mode & _S_IFMT) == _S_IFDIR;
}

bool is_regular(const FileDescription &description) {
  return (description.status.st_mode & _S_IFMT) == _S_IFREG;
}

Storage compare_with_input(const InputFile &input, int descriptor, const FileDescription &) {
  // Only a file on a disk can be the input that writing would destroy; a device such as NUL has
  // no identity to compare and is written as it is.
  if (GetFileType(handle_of(descriptor)) != FILE_TYPE_DISK) {
    return Storage::separate;
  }
  bool same = false;
  if (!same_file(handle_of(descriptor), handle_of(_fileno(input.file)), &same)) {
    return Storage::cannot_tell;
  }
  return same ? Storage::shared : Storage::separate;
}

bool names_input(const char *name, const InputFile &input) {
  Handle named(CreateFileW(to_utf16(name).c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (named.get() == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool same = false;
  return same_file(named.get(), handle_of(_fileno(input.file)), &same) && same;
}

bool cut_to_zero(int descriptor) {
  // Just opened, so standing at the start: the end of the file is put there.
  return SetEndOfFile(handle_of(descriptor)) != 0;
}

std::FILE *open_stream(Descriptor &descriptor, const char *mode) {
  std::FILE *file = _fdopen(descriptor.get(), mode);
  if (file != nullptr) {
    descriptor.release();
  }
  return file;
}
