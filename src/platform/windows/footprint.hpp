// SPDX-License-Identifier: MIT
// A file's footprint on Windows: what the system says of an open file, as far as writing it
// could change another, and the decisions drawn from two of them (opening.cpp asks the system,
// this decides). The decisions are plain code of no system, so that they are tested everywhere.
#pragma once

#include "platform/bounded_array.hpp"
#include "platform/files.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// What GetFileType answers, in this program's own terms.
enum class SystemFileType { disk, character, pipe, unknown };

// What an open file is, as far as writing it could change another.
enum class FileKind {
  // A pipe, the console, a serial port, NUL: bytes pass through and no file keeps them, so
  // writing them destroys nothing, and the input cannot be harmed by writing a file.
  passing,
  // A file, a directory or one of their streams, on a volume.
  file,
  // A volume or a disk opened whole (\\.\E:, \\.\PhysicalDrive0): the system has no file
  // information for it, but it answers as a disk.
  device,
  // The system failed to answer, or answered what this program does not know.
  unknown,
};

// The kind from the type, and for a disk type, from whether the handle has file information and
// whether it answers as a disk or a volume.
FileKind kind_of(SystemFileType type, bool has_file_information, bool answers_as_disk);

// The numbers of the physical disks that a volume lies on, or of the disk itself.
struct DiskNumbers {
  bool known = false;
  BoundedArray<std::uint32_t, 16> numbers;
};

// Adds a disk, unless it is there already; false when there is no room for it, so that the disks
// are not known.
bool add_disk(DiskNumbers *disks, std::uint32_t number);

// The disks under a volume, from its answer to the question of its extents: how many extents it
// says it has, and the disk of each extent that the answer holds whole. A volume lies on at least
// one disk, so an answer of none is no answer; nor is one that holds fewer extents than it says.
// Either way the disks are not known, and nothing is ruled out by them.
DiskNumbers disks_of_extents(std::uint32_t extents_said, std::span<const std::uint32_t> held);

// What the system says of one open file.
struct Footprint {
  FileKind kind = FileKind::unknown;
  // A file that is a directory (as the input, one that cannot be read).
  bool directory = false;
  // The 32-bit serial number of a file's volume, or of the volume that a device is; a disk
  // opened whole has none.
  bool has_volume_serial = false;
  std::uint32_t volume_serial = 0;
  // A file's 64-bit index, which every file system gives; and where the file system gives them
  // (FileIdInfo, not all zeros), the 64-bit volume serial number and the 128-bit ID, which
  // alone are unique on ReFS.
  std::uint64_t file_index = 0;
  bool has_file_id = false;
  std::uint64_t long_volume_serial = 0;
  unsigned char file_id[16] = {};
  // Whether the file system keeps named streams, and the name that the handle reports for itself
  // (its path on the volume, a stream's name after a colon), when it reports one.
  bool named_streams = false;
  bool has_name = false;
  std::u16string name;
  // The disks under a device, or under a file's volume; asked for only where a disk opened whole
  // is compared.
  DiskNumbers disks;
};

// Whether a full path (as GetFullPathNameW gives it) leads to the named pipes, of this machine or
// of another: any open of such a name, even one that asks for nothing, connects to the pipe's
// server, which then serves a client that hangs up at once.
bool leads_to_pipes(std::u16string_view path);

// Whether a device object of the system's namespace (\Device\NamedPipe), given the rest of a
// path that it is to parse, is the named pipes: of this machine, or of another through a network
// redirector (\Device\Mup\SERVER\pipe\NAME).
bool device_serves_pipes(std::u16string_view device, std::u16string_view rest);

// Whether writing the file that `b` describes could change the one that `a` describes, or the
// other way round.
Sharing compare_footprints(const Footprint &a, const Footprint &b);
