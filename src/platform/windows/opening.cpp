// SPDX-License-Identifier: MIT
// The calls that open the two files on Windows, where the program's UTF-8 names are turned into
// the UTF-16 that the file calls take, and what writing a file could change is told from what
// the system says of each handle (footprint.hpp decides).
#include "platform/opening.hpp"

#include "platform/owned.hpp"
#include "platform/transfer.hpp"
#include "platform/windows/footprint.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/wtf8.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A handle that closes itself.
struct HandleKind {
  using Value = HANDLE;
  static HANDLE none() {
    return INVALID_HANDLE_VALUE;
  }
  static bool is_open(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE;
  }
  static void close(HANDLE handle) {
    CloseHandle(handle);
  }
};
using Handle = Owned<HandleKind>;

HANDLE handle_of(int descriptor) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

// What GetFileType answers; a failure is an unknown type, as is a type this program does not know.
SystemFileType type_of(HANDLE handle) {
  switch (GetFileType(handle)) {
  case FILE_TYPE_DISK:
    return SystemFileType::disk;
  case FILE_TYPE_CHAR:
    return SystemFileType::character;
  case FILE_TYPE_PIPE:
    return SystemFileType::pipe;
  default:
    return SystemFileType::unknown;
  }
}

// Asks a device a question whose answer fills `answer`, cleared first so that nothing of an
// earlier answer is taken for this one; the bytes that the driver answered, 0 on failure.
template <typename Answer> DWORD answer_of_device(HANDLE handle, DWORD question, Answer *answer) {
  std::memset(static_cast<void *>(answer), 0, sizeof *answer);
  DWORD size = 0;
  if (DeviceIoControl(handle, question, nullptr, 0, answer, sizeof *answer, &size, nullptr) == 0) {
    return 0;
  }
  return size;
}

// Whether a device answered a question of a fixed answer in full.
template <typename Answer> bool ask_device(HANDLE handle, DWORD question, Answer *answer) {
  return answer_of_device(handle, question, answer) == sizeof *answer;
}

// The disks under a volume, from its extents; false where it does not tell (no volume), answers
// none, or answers short.
bool disks_of_volume(HANDLE volume, DiskNumbers *disks) {
  constexpr std::size_t room = decltype(DiskNumbers::numbers)::capacity;
  union {
    VOLUME_DISK_EXTENTS extents;
    unsigned char bytes[sizeof(VOLUME_DISK_EXTENTS) + (room - 1) * sizeof(DISK_EXTENT)];
  } answer;
  const DWORD size = answer_of_device(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, &answer);
  constexpr std::size_t head = offsetof(VOLUME_DISK_EXTENTS, Extents);
  if (size < head) {
    return false;
  }
  const std::size_t held = std::min<std::size_t>((size - head) / sizeof(DISK_EXTENT), room);
  std::uint32_t numbers[room] = {};
  for (std::size_t index = 0; index < held; ++index) {
    numbers[index] = answer.extents.Extents[index].DiskNumber;
  }
  *disks = disks_of_extents(answer.extents.NumberOfDiskExtents, std::span(numbers, held));
  return disks->known;
}

// What a volume or a disk opened whole says of itself: a volume its serial number and its disks,
// a disk its number. Both answer without the right to read.
bool describe_device(HANDLE handle, Footprint *identity) {
  DWORD serial = 0;
  if (disks_of_volume(handle, &identity->disks)) {
    if (GetVolumeInformationByHandleW(handle, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
      identity->has_volume_serial = true;
      identity->volume_serial = serial;
    }
    return true;
  }
  identity->disks = {};
  STORAGE_DEVICE_NUMBER number;
  if (ask_device(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, &number)) {
    identity->disks.known = add_disk(&identity->disks, number.DeviceNumber);
    return true;
  }
  GET_LENGTH_INFORMATION length;
  return ask_device(handle, IOCTL_DISK_GET_LENGTH_INFO, &length);
}

// The name that a file's handle reports for itself: its path on its volume, and a stream's name.
bool reported_name(HANDLE handle, std::u16string *name) {
  constexpr std::size_t most = 32768;
  std::vector<unsigned char> room(sizeof(FILE_NAME_INFO) + most * sizeof(wchar_t));
  auto *info = reinterpret_cast<FILE_NAME_INFO *>(room.data());
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, info, static_cast<DWORD>(room.size()))) {
    return false;
  }
  name->assign(info->FileName, info->FileName + info->FileNameLength / sizeof(wchar_t));
  return true;
}

// What the system says of a file on a volume, through `handle`, which may read its attributes.
void describe_file(HANDLE handle, const BY_HANDLE_FILE_INFORMATION &info, Footprint *identity) {
  identity->directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  identity->has_volume_serial = true;
  identity->volume_serial = info.dwVolumeSerialNumber;
  identity->file_index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    // A file system without such IDs reports zeros.
    for (const unsigned char byte : id.FileId.Identifier) {
      identity->has_file_id = identity->has_file_id || byte != 0;
    }
    identity->long_volume_serial = id.VolumeSerialNumber;
    std::memcpy(identity->file_id, id.FileId.Identifier, sizeof identity->file_id);
  }
  DWORD flags = 0;
  identity->named_streams =
      GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_NAMED_STREAMS) != 0;
  identity->has_name = reported_name(handle, &identity->name);
}

// What the system says of an open file. A handle opened for writing alone may lack the right to
// read its attributes (as a redirection's may): the file is then opened anew, for that right
// alone.
Footprint footprint_of(HANDLE handle) {
  Footprint identity;
  const SystemFileType type = type_of(handle);
  if (type != SystemFileType::disk) {
    identity.kind = kind_of(type, false, false);
    return identity;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(handle, &info)) {
    describe_file(handle, info, &identity);
    identity.kind = FileKind::file;
    return identity;
  }
  Handle again(ReOpenFile(handle, FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (again.get() != INVALID_HANDLE_VALUE && GetFileInformationByHandle(again.get(), &info)) {
    describe_file(again.get(), info, &identity);
    identity.kind = FileKind::file;
    return identity;
  }
  identity.kind = kind_of(type, false, describe_device(handle, &identity));
  return identity;
}

// The disks under the volume that a file lies on.
void find_disks_of_file(HANDLE file, Footprint *identity) {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                 VOLUME_NAME_GUID);
  if (length == 0 || length >= path.size()) {
    return;
  }
  // \\?\Volume{...}\ and the path: the volume is the name up to that backslash.
  const std::wstring_view full(path.data(), length);
  const std::size_t end = full.find(L'\\', 4);
  if (full.substr(0, 4) != L"\\\\?\\" || end == std::wstring_view::npos) {
    return;
  }
  const std::wstring volume_name(full.substr(0, end));
  Handle volume(CreateFileW(volume_name.c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr));
  if (volume.get() != INVALID_HANDLE_VALUE && !disks_of_volume(volume.get(), &identity->disks)) {
    identity->disks = {};
  }
}

} // namespace

// The system's own namespace, which every name of a file leads through before a device parses
// the rest: a name's symbolic links are followed there, as the open of that name would follow
// them, without opening it.
extern "C" {
NTSTATUS NTAPI NtOpenSymbolicLinkObject(PHANDLE link, ACCESS_MASK access,
                                        POBJECT_ATTRIBUTES attributes);
NTSTATUS NTAPI NtQuerySymbolicLinkObject(HANDLE link, PUNICODE_STRING target, PULONG length);
NTSTATUS NTAPI NtOpenDirectoryObject(PHANDLE directory, ACCESS_MASK access,
                                     POBJECT_ATTRIBUTES attributes);
}

namespace {

constexpr NTSTATUS TYPE_MISMATCH = static_cast<NTSTATUS>(0xC0000024L);
constexpr NTSTATUS NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS PATH_NOT_FOUND = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS NAME_INVALID = static_cast<NTSTATUS>(0xC0000033L);
constexpr ACCESS_MASK QUERY_LINK = 0x0001;
constexpr ACCESS_MASK TRAVERSE_DIRECTORY = 0x0002;

// A handle of the namespace's objects, which closes itself.
struct ObjectKind {
  using Value = HANDLE;
  static HANDLE none() {
    return nullptr;
  }
  static bool is_open(HANDLE handle) {
    return handle != nullptr;
  }
  static void close(HANDLE handle) {
    NtClose(handle);
  }
};
using ObjectHandle = Owned<ObjectKind>;

// Opens the object of that name in the namespace as a link or as a directory.
NTSTATUS open_object(std::u16string_view name, bool as_link, ObjectHandle *object) {
  if (name.size() * sizeof(char16_t) > 0xfffe) {
    return NAME_NOT_FOUND;
  }
  UNICODE_STRING counted;
  counted.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t *>(name.data()));
  counted.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
  counted.MaximumLength = counted.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE handle = nullptr;
  const NTSTATUS status = as_link ? NtOpenSymbolicLinkObject(&handle, QUERY_LINK, &attributes)
                                  : NtOpenDirectoryObject(&handle, TRAVERSE_DIRECTORY, &attributes);
  *object = ObjectHandle(status >= 0 ? handle : nullptr);
  return status;
}

bool link_target(HANDLE link, std::u16string *target) {
  std::vector<wchar_t> room(32768);
  UNICODE_STRING counted;
  counted.Buffer = room.data();
  counted.Length = 0;
  counted.MaximumLength = static_cast<USHORT>((room.size() - 1) * sizeof(wchar_t));
  if (NtQuerySymbolicLinkObject(link, &counted, nullptr) < 0) {
    return false;
  }
  target->assign(room.data(), room.data() + counted.Length / sizeof(wchar_t));
  return true;
}

// Where a name leads that opening it would follow: to the named pipes; to a device, with the
// path that names it there once every link of the namespace is followed; to nothing that the
// namespace holds (no such drive, or under wine, a drive kept outside it); or where the
// namespace does not tell.
struct Destination {
  enum Kind { pipes, device, outside, cannot_tell } kind;
  std::u16string path;
};

// Where a path of the namespace leads: its links followed from the root, part by part, up to
// the device that parses the rest.
Destination destination_of(std::u16string path) {
  // Links may lead to links; a chain this long is a loop.
  for (int links = 0; links < 64; ++links) {
    std::size_t end = 0;
    bool followed = false;
    while (!followed) {
      const std::size_t next = path.find(u'\\', end + 1);
      const std::size_t stop = next == std::u16string::npos ? path.size() : next;
      const std::u16string_view prefix(path.data(), stop);
      ObjectHandle object;
      NTSTATUS status = open_object(prefix, true, &object);
      if (status >= 0) {
        std::u16string target;
        if (!link_target(object.get(), &target)) {
          return {Destination::cannot_tell, {}};
        }
        path = target + path.substr(stop);
        followed = true;
        continue;
      }
      if (status == NAME_NOT_FOUND || status == PATH_NOT_FOUND) {
        return {Destination::outside, {}};
      }
      if (status != TYPE_MISMATCH) {
        return {Destination::cannot_tell, {}};
      }
      status = open_object(prefix, false, &object);
      if (status >= 0 && next != std::u16string::npos) {
        // A directory of the namespace: on to its part of the name.
        end = stop;
        continue;
      }
      if (status >= 0 || status != TYPE_MISMATCH) {
        // A directory of the namespace itself, which is no file; or no answer.
        return {Destination::cannot_tell, {}};
      }
      // Neither: the device, which parses the rest itself.
      if (device_serves_pipes(prefix, std::u16string_view(path).substr(stop))) {
        return {Destination::pipes, {}};
      }
      return {Destination::device, path};
    }
  }
  return {Destination::cannot_tell, {}};
}

// Where a name of a file leads: any open of the named pipes, even one that asks for nothing,
// connects to the pipe's server, which then serves a client that hangs up at once, so a name is
// looked up this way before it is opened to be compared.
Destination destination_of_name(const std::u16string &units) {
  // The spellings known without asking, on a machine whose namespace may not answer.
  std::vector<wchar_t> full(32768);
  const DWORD length =
      GetFullPathNameW(wide(units), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length > 0 && length < full.size() &&
      leads_to_pipes(std::u16string(full.data(), full.data() + length))) {
    return {Destination::pipes, {}};
  }
  // The name as the open of it would hand it to the namespace.
  UNICODE_STRING path;
  if (!RtlDosPathNameToNtPathName_U(wide(units), &path, nullptr, nullptr)) {
    return {Destination::cannot_tell, {}};
  }
  const std::u16string in_namespace(reinterpret_cast<const char16_t *>(path.Buffer),
                                    path.Length / sizeof(wchar_t));
  RtlFreeUnicodeString(&path);
  return destination_of(in_namespace);
}

} // namespace

namespace {

// Has the file that `handle` opened removed once its last handle is closed.
bool delete_on_close(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

// What opening a name only to ask what it is found.
enum class Looked { opened, pipes, missing, cannot_tell };

// Opens the file that a name leads to only to ask what it is: with no right to read or write it,
// so that no sharing of its other opens keeps this one out, and a directory among them. Never
// where the name leads to the named pipes, under whatever link. On a device, the path is opened
// as the namespace leads to it, without following any further link: a file system's own links
// (a junction, a symbolic link, a mount point) may lead anywhere, the pipes among them, so a name
// through one cannot be told.
// Opens a path that the namespace has led to a device, as it is, following no link of the file
// system's.
Looked open_on_device(const std::u16string &path, Handle *named) {
  if (path.size() * sizeof(char16_t) > 0xfffe) {
    return Looked::cannot_tell;
  }
  UNICODE_STRING counted;
  counted.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t *>(path.data()));
  counted.Length = static_cast<USHORT>(path.size() * sizeof(char16_t));
  counted.MaximumLength = counted.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE,
                             nullptr, nullptr);
  IO_STATUS_BLOCK status_block;
  HANDLE handle = nullptr;
  const NTSTATUS status =
      NtOpenFile(&handle, SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &status_block,
                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                 FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT);
  if (status >= 0) {
    *named = Handle(handle);
    return Looked::opened;
  }
  return status == NAME_NOT_FOUND || status == PATH_NOT_FOUND || status == NAME_INVALID
             ? Looked::missing
             : Looked::cannot_tell;
}

Looked open_to_compare(const std::u16string &units, Handle *named) {
  const Destination destination = destination_of_name(units);
  switch (destination.kind) {
  case Destination::pipes:
    return Looked::pipes;
  case Destination::cannot_tell:
    return Looked::cannot_tell;
  case Destination::device:
    switch (open_on_device(destination.path, named)) {
    case Looked::missing:
      // Under wine a device's path reaches no file: the name is opened as given below, which
      // on Windows finds nothing either.
      break;
    case Looked::pipes:
    case Looked::cannot_tell:
      return Looked::cannot_tell;
    case Looked::opened:
      return Looked::opened;
    }
    break;
  case Destination::outside:
    // Nothing the namespace holds, so no server behind it: opened as given.
    break;
  }
  *named =
      Handle(CreateFileW(wide(units), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (named->get() != INVALID_HANDLE_VALUE) {
    return Looked::opened;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
                 error == ERROR_INVALID_NAME
             ? Looked::missing
             : Looked::cannot_tell;
}

// Whether writing either open file could change the other.
Sharing compare(HANDLE a, HANDLE b) {
  Footprint a_identity = footprint_of(a);
  Footprint b_identity = footprint_of(b);
  // A disk opened whole holds the files of every volume on it.
  if (a_identity.kind == FileKind::device && !a_identity.has_volume_serial &&
      b_identity.kind == FileKind::file) {
    find_disks_of_file(b, &b_identity);
  } else if (b_identity.kind == FileKind::device && !b_identity.has_volume_serial &&
             a_identity.kind == FileKind::file) {
    find_disks_of_file(a, &a_identity);
  }
  return compare_footprints(a_identity, b_identity);
}

} // namespace

// Windows names no descriptors handed over.
Handovers find_handovers(const char *, const char *) {
  return {};
}

Descriptor open_for_reading(const char *name) {
  return Descriptor(_wopen(wide(utf16_from_wtf8(name)), _O_RDONLY | _O_BINARY));
}

namespace {

// The sharing that the C library's own "wb" grants.
HANDLE open_output_handle(const std::u16string &name, DWORD access, DWORD disposition) {
  return CreateFileW(wide(name), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

} // namespace

Descriptor open_for_writing(const char *name, bool *created) {
  *created = false;
  const std::u16string units = utf16_from_wtf8(name);
  // An existing output is opened as it is; only a missing one is created, exclusively, so that
  // a refusal creates nothing and a new file is known to be new. Made with the right to delete
  // it, so that a run that fails before writing removes that very file.
  Handle handle(open_output_handle(units, GENERIC_WRITE, OPEN_EXISTING));
  if (handle.get() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
    Handle made(open_output_handle(units, GENERIC_WRITE | DELETE, CREATE_NEW));
    if (made.get() == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
      // A directory that lets its files be made but not deleted by this user.
      made = Handle(open_output_handle(units, GENERIC_WRITE, CREATE_NEW));
    }
    if (made.get() != INVALID_HANDLE_VALUE) {
      *created = true;
      handle = Handle(made.release());
    } else if (GetLastError() == ERROR_FILE_EXISTS) {
      // Made since: opened as any existing file, not known to be new.
      handle = Handle(open_output_handle(units, GENERIC_WRITE, OPEN_EXISTING));
    }
  }
  if (handle.get() == INVALID_HANDLE_VALUE) {
    return Descriptor();
  }
  const int descriptor =
      _open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), _O_WRONLY | _O_BINARY);
  if (descriptor >= 0) {
    handle.release();
  } else if (*created) {
    delete_on_close(handle.get());
  }
  return Descriptor(descriptor);
}

void remove_created(const char *name, int descriptor) {
  const HANDLE created = handle_of(descriptor);
  if (delete_on_close(created)) {
    return;
  }
  // Made without the right to delete it: the file of that name, if it is still the one made.
  Handle named(CreateFileW(wide(utf16_from_wtf8(name)), DELETE | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  if (named.get() != INVALID_HANDLE_VALUE && compare(named.get(), created) == Sharing::shared) {
    delete_on_close(named.get());
  }
}

bool may_share_storage_with_name(int descriptor, const FileDescription &, const char *name) {
  const HANDLE channel = handle_of(descriptor);
  if (footprint_of(channel).kind == FileKind::passing) {
    return false;
  }
  // A pipe keeps nothing that writing a file could change, and a name that leads to no file
  // cannot be where the channel keeps its bytes.
  Handle named;
  switch (open_to_compare(utf16_from_wtf8(name), &named)) {
  case Looked::pipes:
  case Looked::missing:
    return false;
  case Looked::cannot_tell:
    return true;
  case Looked::opened:
    break;
  }
  return compare(named.get(), channel) != Sharing::separate;
}

Descriptor adopt(int, Access) {
  errno = EBADF;
  return Descriptor();
}

namespace {

// Whether the C library holds no system handle for the descriptor: never opened, or a standard
// stream of a process started without one. Only that is taken for a closed file.
bool holds_no_handle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE || handle == nullptr ||
         reinterpret_cast<intptr_t>(handle) == -2;
}

} // namespace

bool describe(int descriptor, FileDescription *description) {
  description->status = {};
  description->may_have_holes = false;
  description->readable_length = READ_TO_THE_END;
  const HANDLE handle = handle_of(descriptor);
  if (holds_no_handle(handle)) {
    return false;
  }
  // The kind comes from what the system says of the handle, the same answers the comparison
  // takes: a handle that does not answer is of a kind that cannot be told, never a closed one. A
  // volume or a disk opened whole, or a file of a kind that the system does not tell, is neither
  // a file nor a directory to the description, so it is never cut; the comparison asks the system
  // again, and refuses what it cannot tell. As the input, a device is read up to its length.
  const Footprint identity = footprint_of(handle);
  if (identity.kind == FileKind::file) {
    description->status.st_mode = identity.directory ? _S_IFDIR : _S_IFREG;
    return true;
  }
  if (identity.kind != FileKind::device) {
    return true;
  }
  // A volume's file system stops reads and writes at its own end, which may lie before the
  // volume's (NTFS keeps a copy of its boot sector past it): this handle reaches the volume's.
  DWORD size = 0;
  DeviceIoControl(handle, FSCTL_ALLOW_EXTENDED_DASD_IO, nullptr, 0, nullptr, 0, &size, nullptr);
  GET_LENGTH_INFORMATION length;
  if (ask_device(handle, IOCTL_DISK_GET_LENGTH_INFO, &length) && length.Length.QuadPart >= 0) {
    description->readable_length = static_cast<std::uint64_t>(length.Length.QuadPart);
  }
  return true;
}

bool is_directory(const FileDescription &description) {
  return (description.status.st_mode & _S_IFMT) == _S_IFDIR;
}

bool is_regular(const FileDescription &description) {
  return (description.status.st_mode & _S_IFMT) == _S_IFREG;
}

Sharing compare_with_input(const InputFile &input, int descriptor, const FileDescription &) {
  return compare(handle_of(_fileno(input.file)), handle_of(descriptor));
}

bool input_is_disk(const InputFile &input) {
  return footprint_of(handle_of(_fileno(input.file))).kind == FileKind::device;
}

bool names_input(const char *name, const InputFile &input) {
  // A pipe is never the input, and is not opened to be compared: the open would connect to it.
  Handle named;
  return open_to_compare(utf16_from_wtf8(name), &named) == Looked::opened &&
         compare(named.get(), handle_of(_fileno(input.file))) == Sharing::shared;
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
