// SPDX-License-Identifier: MIT
#include "platform/windows/footprint.hpp"

namespace {

bool share_a_disk(const DiskNumbers &a, const DiskNumbers &b) {
  for (const std::uint32_t one : a.numbers) {
    for (const std::uint32_t other : b.numbers) {
      if (one == other) {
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
Sharing same_stream(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return Sharing::separate;
  }
  bool may_differ_in_case = false;
  for (std::size_t index = 0; index < a.size(); ++index) {
    if (a[index] == b[index]) {
      continue;
    }
    if (a[index] < 0x80 && b[index] < 0x80) {
      if (ascii_upper(a[index]) != ascii_upper(b[index])) {
        return Sharing::separate;
      }
    } else {
      may_differ_in_case = true;
    }
  }
  return may_differ_in_case ? Sharing::cannot_tell : Sharing::shared;
}

// Two handles on one file: whether they are on the same stream of it.
Sharing compare_streams(const Footprint &a, const Footprint &b) {
  // Without named streams, every handle of a file is on its one stream.
  if (!a.named_streams && !b.named_streams) {
    return Sharing::shared;
  }
  if (!a.has_name || !b.has_name) {
    return Sharing::cannot_tell;
  }
  const StreamName a_stream = stream_of(a.name);
  const StreamName b_stream = stream_of(b.name);
  if (a_stream.kind == StreamName::cannot_tell || b_stream.kind == StreamName::cannot_tell) {
    return Sharing::cannot_tell;
  }
  if (a_stream.kind != b_stream.kind) {
    // The main stream and a named one: writing or cutting either leaves the other alone.
    return Sharing::separate;
  }
  return a_stream.kind == StreamName::main ? Sharing::shared
                                           : same_stream(a_stream.name, b_stream.name);
}

Sharing compare_files(const Footprint &a, const Footprint &b) {
  if (!a.has_volume_serial || !b.has_volume_serial) {
    return Sharing::cannot_tell;
  }
  if (a.volume_serial != b.volume_serial) {
    return Sharing::separate;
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
  return same_file ? compare_streams(a, b) : Sharing::separate;
}

// A device and a file or another device.
Sharing compare_with_device(const Footprint &device, const Footprint &other) {
  // A volume holds the files that carry its serial number, and no others; two handles on one
  // volume carry one number. Two volumes of the same number (a cloned disk) are taken for one.
  if (device.has_volume_serial && other.has_volume_serial) {
    return device.volume_serial == other.volume_serial ? Sharing::shared : Sharing::separate;
  }
  // A disk opened whole holds every volume on it, and their files.
  if (device.disks.known && other.disks.known) {
    return share_a_disk(device.disks, other.disks) ? Sharing::shared : Sharing::separate;
  }
  return Sharing::cannot_tell;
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
  for (const std::uint32_t known : disks->numbers) {
    if (known == number) {
      return true;
    }
  }
  return disks->numbers.add(number);
}

DiskNumbers disks_of_extents(std::uint32_t extents_said, std::span<const std::uint32_t> held) {
  DiskNumbers disks;
  if (extents_said == 0 || held.size() < extents_said) {
    return disks;
  }
  for (const std::uint32_t number : held.first(extents_said)) {
    if (!add_disk(&disks, number)) {
      return {};
    }
  }
  disks.known = true;
  return disks;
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

bool device_serves_pipes(std::u16string_view device, std::u16string_view rest) {
  const auto is = [device](std::u16string_view name) {
    return device.size() == name.size() && starts_with_ascii_folded(device, name);
  };
  if (is(u"\\Device\\NamedPipe")) {
    return true;
  }
  const bool redirector = is(u"\\Device\\Mup") || is(u"\\Device\\LanmanRedirector") ||
                          is(u"\\Device\\WebDavRedirector");
  if (!redirector) {
    return false;
  }
  // The redirectors' own parts come before the server, each begun with ';' as no server's name
  // is: the provider that Mup hands the rest to, and a mapped drive's connection (;Z:LUID).
  while (rest.size() > 1 && rest.front() == u'\\' && rest[1] == u';') {
    const std::size_t next = rest.find(u'\\', 1);
    if (next == std::u16string_view::npos) {
      return false;
    }
    rest = rest.substr(next);
  }
  return !rest.empty() && rest.front() == u'\\' && names_pipes_of_server(rest.substr(1));
}

Sharing compare_footprints(const Footprint &a, const Footprint &b) {
  if (a.kind == FileKind::passing || b.kind == FileKind::passing) {
    return Sharing::separate;
  }
  if (a.kind == FileKind::unknown || b.kind == FileKind::unknown) {
    return Sharing::cannot_tell;
  }
  if (a.kind == FileKind::file && b.kind == FileKind::file) {
    return compare_files(a, b);
  }
  return a.kind == FileKind::device ? compare_with_device(a, b) : compare_with_device(b, a);
}
