// SPDX-License-Identifier: MIT
#include "storage_identity.hpp"

namespace {

bool share_a_disk(const DiskNumbers &a, const DiskNumbers &b) {
  for (int i = 0; i < a.count; ++i) {
    for (int j = 0; j < b.count; ++j) {
      if (a.numbers[i] == b.numbers[j]) {
        return true;
      }
    }
  }
  return false;
}

char16_t ascii_upper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

// Whether `text` starts with `prefix`, letters of ASCII in either case.
bool starts_with_ascii_folded(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t index = 0; index < prefix.size(); ++index) {
    if (ascii_upper(text[index]) != ascii_upper(prefix[index])) {
      return false;
    }
  }
  return true;
}

// SERVER\pipe\NAME: a path of another machine's (or this one's) named pipes.
bool names_pipes_of_server(std::u16string_view unc) {
  const std::size_t share = unc.find(u'\\');
  return share != std::u16string_view::npos &&
         starts_with_ascii_folded(unc.substr(share + 1), u"pipe\\");
}

// Which stream of its file a handle reports itself to be.
struct StreamName {
  enum Kind { main, named, cannot_tell } kind;
  std::u16string_view name;
};

// The stream part of a name that a handle reports: after a colon in its last part (a colon is in
// no file's name where there are streams), with the type ":$DATA" that may follow it taken off.
StreamName stream_of(std::u16string_view reported) {
  const std::size_t last_part = reported.find_last_of(u'\\');
  const std::size_t colon =
      reported.find(u':', last_part == std::u16string_view::npos ? 0 : last_part + 1);
  if (colon == std::u16string_view::npos) {
    return {StreamName::main, {}};
  }
  std::u16string_view stream = reported.substr(colon + 1);
  const std::size_t type = stream.find(u':');
  if (type != std::u16string_view::npos) {
    const std::u16string_view data = u"$DATA";
    const std::u16string_view given = stream.substr(type + 1);
    if (given.size() != data.size() || !starts_with_ascii_folded(given, data)) {
      return {StreamName::cannot_tell, {}};
    }
    stream = stream.substr(0, type);
  }
  // Every type's name begins with '$', and one given as a stream's name ("in.bin:$DATA") may be
  // taken for the type, and the stream for the main one.
  if (!stream.empty() && stream.front() == u'$') {
    return {StreamName::cannot_tell, {}};
  }
  return {stream.empty() ? StreamName::main : StreamName::named, stream};
}

// Whether two stream names of one file name the same stream. The file system compares names
// unit by unit, each upper-cased by its volume's own table, which this program cannot read: two
// names of different lengths differ, and so do two that differ in a letter of ASCII, which every
// table upper-cases alike; two that differ only elsewhere may be the same.
Storage same_stream(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return Storage::separate;
  }
  bool may_differ_in_case = false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    if (a[index] == b[index]) {
      continue;
    }
    if (a[index] < 0x80 && b[index] < 0x80) {
      if (ascii_upper(a[index]) != ascii_upper(b[index])) {
        return Storage::separate;
      }
    } else {
      may_differ_in_case = true;
    }
  }
  return may_differ_in_case ? Storage::cannot_tell : Storage::shared;
}

// Two handles on one file: whether they are on the same stream of it.
Storage compare_streams(const StorageIdentity &a, const StorageIdentity &b) {
  // Without named streams, every handle of a file is on its one stream.
  if (!a.named_streams && !b.named_streams) {
    return Storage::shared;
  }
  if (!a.has_name || !b.has_name) {
    return Storage::cannot_tell;
  }
  const StreamName a_stream = stream_of(a.name);
  const StreamName b_stream = stream_of(b.name);
  if (a_stream.kind == StreamName::cannot_tell || b_stream.kind == StreamName::cannot_tell) {
    return Storage::cannot_tell;
  }
  if (a_stream.kind != b_stream.kind) {
    // The main stream and a named one: writing or cutting either leaves the other alone.
    return Storage::separate;
  }
  return a_stream.kind == StreamName::main ? Storage::shared
                                           : same_stream(a_stream.name, b_stream.name);
}

Storage compare_files(const StorageIdentity &a, const StorageIdentity &b) {
  if (!a.has_volume_serial || !b.has_volume_serial) {
    return Storage::cannot_tell;
  }
  if (a.volume_serial != b.volume_serial) {
    return Storage::separate;
  }
  // The IDs where both have them; else the index, which two files on ReFS may share: then the
  // two are taken for one, and the output refused.
  bool same_file = a.file_index == b.file_index;
  if (a.has_file_id && b.has_file_id) {
    same_file = a.long_volume_serial == b.long_volume_serial;
    for (std::size_t index = 0; index < sizeof a.file_id; ++index) {
      same_file = same_file && a.file_id[index] == b.file_id[index];
    }
  }
  return same_file ? compare_streams(a, b) : Storage::separate;
}

// A device and a file or another device.
Storage compare_with_device(const StorageIdentity &device, const StorageIdentity &other) {
  // A volume holds the files that carry its serial number, and no others; two handles on one
  // volume carry one number. Two volumes of the same number (a cloned disk) are taken for one.
  if (device.has_volume_serial && other.has_volume_serial) {
    return device.volume_serial == other.volume_serial ? Storage::shared : Storage::separate;
  }
  // A disk opened whole holds every volume on it, and their files.
  if (device.disks.known && other.disks.known) {
    return share_a_disk(device.disks, other.disks) ? Storage::shared : Storage::separate;
  }
  return Storage::cannot_tell;
}

} // namespace

FileKind kind_of(SystemFileType type, bool has_file_information, bool answers_as_disk) {
  switch (type) {
  case SystemFileType::character:
  case SystemFileType::pipe:
    return FileKind::passing;
  case SystemFileType::disk:
    if (has_file_information) {
      return FileKind::file;
    }
    return answers_as_disk ? FileKind::device : FileKind::unknown;
  case SystemFileType::unknown:
    break;
  }
  return FileKind::unknown;
}

bool add_disk(DiskNumbers *disks, std::uint32_t number) {
  for (int index = 0; index < disks->count; ++index) {
    if (disks->numbers[index] == number) {
      return true;
    }
  }
  if (disks->count == static_cast<int>(sizeof disks->numbers / sizeof disks->numbers[0])) {
    return false;
  }
  disks->numbers[disks->count++] = number;
  return true;
}

bool leads_to_pipes(std::u16string_view path) {
  for (const std::u16string_view device : {u"\\\\.\\", u"\\\\?\\"}) {
    if (starts_with_ascii_folded(path, device)) {
      const std::u16string_view rest = path.substr(device.size());
      return starts_with_ascii_folded(rest, u"pipe\\") ||
             starts_with_ascii_folded(rest, u"GLOBALROOT\\Device\\NamedPipe\\") ||
             (starts_with_ascii_folded(rest, u"UNC\\") && names_pipes_of_server(rest.substr(4)));
    }
  }
  return starts_with_ascii_folded(path, u"\\\\") && names_pipes_of_server(path.substr(2));
}

Storage same_storage(const StorageIdentity &a, const StorageIdentity &b) {
  if (a.kind == FileKind::passing || b.kind == FileKind::passing) {
    return Storage::separate;
  }
  if (a.kind == FileKind::unknown || b.kind == FileKind::unknown) {
    return Storage::cannot_tell;
  }
  if (a.kind == FileKind::file && b.kind == FileKind::file) {
    return compare_files(a, b);
  }
  return a.kind == FileKind::device ? compare_with_device(a, b) : compare_with_device(b, a);
}

std::size_t read_length_within(std::uint64_t length, std::uint64_t position, std::size_t capacity) {
  if (position >= length) {
    return 0;
  }
  const std::uint64_t left = length - position;
  return left < capacity ? static_cast<std::size_t>(left) : capacity;
}
