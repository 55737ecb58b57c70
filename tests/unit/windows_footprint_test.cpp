// SPDX-License-Identifier: MIT
// The decisions of the Windows build on what the system says of two open files: which kind each
// is, whether writing one could change the other, and which stream a handle is on. Plain code,
// tested here on any system; the answers are those that Windows gives for each case.
#include "platform/windows/footprint.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

Footprint a_file(std::uint32_t serial, std::uint64_t index, std::u16string name = u"\\in.bin",
                 bool named_streams = true) {
  Footprint file;
  file.kind = FileKind::file;
  file.has_volume_serial = true;
  file.volume_serial = serial;
  file.file_index = index;
  file.named_streams = named_streams;
  file.has_name = true;
  file.name = std::move(name);
  return file;
}

Footprint with_id(Footprint file, std::uint64_t long_serial, unsigned char last) {
  file.has_file_id = true;
  file.long_volume_serial = long_serial;
  std::memset(file.file_id, 0x5a, sizeof file.file_id);
  file.file_id[15] = last;
  return file;
}

Footprint on_disks(Footprint identity, std::vector<std::uint32_t> disks) {
  identity.disks.known = true;
  for (const std::uint32_t disk : disks) {
    EXPECT_TRUE(add_disk(&identity.disks, disk));
  }
  return identity;
}

Footprint a_volume(std::uint32_t serial) {
  Footprint volume;
  volume.kind = FileKind::device;
  volume.has_volume_serial = true;
  volume.volume_serial = serial;
  return volume;
}

Footprint a_disk(std::uint32_t number) {
  Footprint disk;
  disk.kind = FileKind::device;
  return on_disks(disk, {number});
}

Footprint of_kind(FileKind kind) {
  Footprint identity = a_file(7, 1);
  identity.kind = kind;
  return identity;
}

const char *name_of(Sharing sharing) {
  switch (sharing) {
  case Sharing::separate:
    return "separate";
  case Sharing::shared:
    return "shared";
  case Sharing::cannot_tell:
    return "cannot tell";
  }
  return "?";
}

TEST(Footprint, WhatAHandleIsComparedAsFollowsWhatTheSystemAnswersOfIt) {
  // A handle on the very file that the input is, as far as each answer goes: what its type and
  // its answers make of it decides whether the output is refused, written or given up on.
  struct Case {
    const char *what;
    SystemFileType type;
    bool has_file_information;
    bool answers_as_disk;
    Sharing expected;
  };
  const Case cases[] = {
      // A pipe, the console, NUL, a serial port keep nothing, whatever else answers.
      {"a pipe", SystemFileType::pipe, false, false, Sharing::separate},
      {"a pipe with file information", SystemFileType::pipe, true, false, Sharing::separate},
      {"a character device", SystemFileType::character, false, false, Sharing::separate},
      {"a character device that answers as a disk", SystemFileType::character, false, true,
       Sharing::separate},
      // A file is the file, even where its file system passes disk questions to its volume.
      {"a file", SystemFileType::disk, true, false, Sharing::shared},
      {"a file that answers as a disk", SystemFileType::disk, true, true, Sharing::shared},
      // A device that says nothing of where it lies, or a handle that answers nothing.
      {"a device of no known place", SystemFileType::disk, false, true, Sharing::cannot_tell},
      {"a disk type that answers nothing", SystemFileType::disk, false, false,
       Sharing::cannot_tell},
      {"an unknown type", SystemFileType::unknown, true, true, Sharing::cannot_tell},
      {"a failed answer", SystemFileType::unknown, false, false, Sharing::cannot_tell},
  };
  const Footprint input = a_file(7, 1);
  for (const Case &c : cases) {
    const FileKind kind = kind_of(c.type, c.has_file_information, c.answers_as_disk);
    Footprint handle = kind == FileKind::file ? a_file(7, 1) : Footprint{};
    handle.kind = kind;
    EXPECT_STREQ(name_of(compare_footprints(input, handle)), name_of(c.expected)) << c.what;
    EXPECT_STREQ(name_of(compare_footprints(handle, input)), name_of(c.expected)) << c.what;
  }
}

TEST(Footprint, AVolumeThatAnswersNoneOrFewerExtentsThanItSaysHasNoKnownDisks) {
  struct Case {
    const char *what;
    std::uint32_t said;
    std::vector<std::uint32_t> held;
    bool known;
    std::vector<std::uint32_t> disks;
  };
  const std::size_t room = decltype(DiskNumbers::numbers)::capacity;
  std::vector<std::uint32_t> each_disk(room);
  std::vector<std::uint32_t> past_room(room + 1);
  for (std::uint32_t number = 0; number <= room; ++number) {
    past_room[number] = number;
    if (number < room) {
      each_disk[number] = number;
    }
  }
  const Case cases[] = {
      {"one extent", 1, {3}, true, {3}},
      {"two extents on one disk", 2, {3, 3}, true, {3}},
      {"two disks", 2, {3, 4}, true, {3, 4}},
      {"as many disks as there is room for", static_cast<std::uint32_t>(room), each_disk, true,
       each_disk},
      // A volume lies on some disk: an answer of none is no answer.
      {"no extents", 0, {}, false, {}},
      {"no extents, with a stale one in the answer", 0, {3}, false, {}},
      // A short answer: what it leaves out may be the disk in question.
      {"fewer extents than it says", 2, {3}, false, {}},
      {"more disks than there is room for",
       static_cast<std::uint32_t>(room + 1),
       past_room,
       false,
       {}},
  };
  for (const Case &c : cases) {
    const DiskNumbers disks = disks_of_extents(c.said, c.held);
    EXPECT_EQ(disks.known, c.known) << c.what;
    EXPECT_EQ(std::vector<std::uint32_t>(disks.numbers.begin(), disks.numbers.end()), c.disks)
        << c.what;
  }
}

TEST(Footprint, AFileOnAVolumeThatAnswersNoExtentsCannotBeToldFromADisk) {
  // The disk opened whole may hold the file, or not: with no extents nothing says which.
  Footprint file = a_file(7, 1);
  file.disks = disks_of_extents(0, {});
  for (const std::uint32_t disk : {0u, 1u}) {
    EXPECT_EQ(compare_footprints(file, a_disk(disk)), Sharing::cannot_tell) << disk;
    EXPECT_EQ(compare_footprints(a_disk(disk), file), Sharing::cannot_tell) << disk;
  }
  Footprint volume = a_volume(7);
  volume.has_volume_serial = false;
  volume.disks = disks_of_extents(0, {});
  EXPECT_EQ(compare_footprints(volume, a_disk(0)), Sharing::cannot_tell);
}

TEST(Footprint, TwoFilesAreOneWhereTheirVolumeAndIdentityAgree) {
  struct Case {
    const char *what;
    Footprint input;
    Footprint output;
    Sharing expected;
  };
  Footprint no_serial = a_file(7, 1);
  no_serial.has_volume_serial = false;
  const Case cases[] = {
      {"one file", a_file(7, 1), a_file(7, 1), Sharing::shared},
      {"another file", a_file(7, 1), a_file(7, 2), Sharing::separate},
      {"the same index on another volume", a_file(7, 1), a_file(8, 1), Sharing::separate},
      {"a hard link, by another name", a_file(7, 1, u"\\in.bin"), a_file(7, 1, u"\\link.bin"),
       Sharing::shared},
      {"a volume without its serial number", a_file(7, 1), no_serial, Sharing::cannot_tell},
      // On ReFS the 64-bit index can be one of two files: the 128-bit IDs tell them apart.
      {"one index, other IDs", with_id(a_file(7, 1), 70, 1), with_id(a_file(7, 1), 70, 2),
       Sharing::separate},
      {"one index, one ID", with_id(a_file(7, 1), 70, 1), with_id(a_file(7, 1), 70, 1),
       Sharing::shared},
      {"other indexes, one ID", with_id(a_file(7, 1), 70, 1), with_id(a_file(7, 2), 70, 1),
       Sharing::shared},
      {"one ID on volumes of other long serial numbers", with_id(a_file(7, 1), 70, 1),
       with_id(a_file(7, 1), 71, 1), Sharing::separate},
      // Where one of the two has no ID, the indexes decide, which may take two for one.
      {"an ID on one side only", with_id(a_file(7, 1), 70, 1), a_file(7, 1), Sharing::shared},
      {"an ID on one side only, other indexes", with_id(a_file(7, 1), 70, 1), a_file(7, 2),
       Sharing::separate},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(name_of(compare_footprints(c.input, c.output)), name_of(c.expected)) << c.what;
    EXPECT_STREQ(name_of(compare_footprints(c.output, c.input)), name_of(c.expected)) << c.what;
  }
}

TEST(Footprint, TwoStreamsOfOneFileAreOneOnlyWhereTheyAreOneStream) {
  struct Case {
    std::u16string input;
    std::u16string output;
    Sharing expected;
  };
  const Case cases[] = {
      {u"\\d\\in.bin", u"\\d\\in.bin", Sharing::shared},
      // Writing a named stream leaves the main one alone, and cutting the main stream leaves the
      // named ones.
      {u"\\d\\in.bin", u"\\d\\in.bin:img", Sharing::separate},
      {u"\\d\\in.bin:s", u"\\d\\in.bin", Sharing::separate},
      {u"\\d\\in.bin:s", u"\\d\\in.bin:img", Sharing::separate},
      {u"\\d\\in.bin:s", u"\\d\\in.bin:s", Sharing::shared},
      // By another hard link, the stream is still the stream.
      {u"\\d\\in.bin:s", u"\\e\\link.bin:s", Sharing::shared},
      {u"\\d\\in.bin:s", u"\\e\\link.bin", Sharing::separate},
      // The main stream by its full name, and a named one with its type.
      {u"\\d\\in.bin::$DATA", u"\\d\\in.bin", Sharing::shared},
      {u"\\d\\in.bin::$data", u"\\d\\in.bin:img", Sharing::separate},
      {u"\\d\\in.bin:s:$DATA", u"\\d\\in.bin:s", Sharing::shared},
      {u"\\d\\in.bin:", u"\\d\\in.bin", Sharing::shared},
      // Stream names are compared without regard to case.
      {u"\\d\\in.bin:Img", u"\\d\\in.bin:iMG", Sharing::shared},
      {u"\\d\\in.bin:img", u"\\d\\in.bin:imgs", Sharing::separate},
      // Outside ASCII the case that the volume's table folds is unknown here.
      {u"\\d\\in.bin:\u00e9", u"\\d\\in.bin:\u00c9", Sharing::cannot_tell},
      {u"\\d\\in.bin:a\u00e9", u"\\d\\in.bin:b\u00c9", Sharing::separate},
      {u"\\d\\in.bin:\u00e9", u"\\d\\in.bin:\u00e9", Sharing::shared},
      // A type that is no stream of data, or a colon in a directory's name.
      {u"\\d\\in.bin:s:$BITMAP", u"\\d\\in.bin", Sharing::cannot_tell},
      // A stream name that is a type's may be taken for that type, the main stream's among them.
      {u"\\d\\in.bin:$DATA", u"\\d\\in.bin", Sharing::cannot_tell},
      {u"\\d\\in.bin", u"\\d\\in.bin:$data:$DATA", Sharing::cannot_tell},
      {u"\\d\\in.bin:$I30", u"\\d\\in.bin:s", Sharing::cannot_tell},
      {u"\\d:x\\in.bin", u"\\d:x\\in.bin:s", Sharing::separate},
      {u"\\d:x\\in.bin", u"\\d:x\\in.bin", Sharing::shared},
  };
  for (const Case &c : cases) {
    const std::string what(c.input.begin(), c.input.end());
    const std::string into(c.output.begin(), c.output.end());
    EXPECT_STREQ(name_of(compare_footprints(a_file(7, 1, c.input), a_file(7, 1, c.output))),
                 name_of(c.expected))
        << what << " into " << into;
  }
}

TEST(Footprint, StreamsCountOnlyWhereTheFileSystemKeepsThem) {
  // Without named streams a colon is part of a name, and every handle of a file is on the file.
  EXPECT_EQ(
      compare_footprints(a_file(7, 1, u"\\in.bin", false), a_file(7, 1, u"\\in.bin:img", false)),
      Sharing::shared);
  // With them, a handle that reports no name cannot be placed.
  Footprint nameless = a_file(7, 1, u"");
  nameless.has_name = false;
  EXPECT_EQ(compare_footprints(a_file(7, 1, u"\\in.bin:s"), nameless), Sharing::cannot_tell);
  EXPECT_EQ(compare_footprints(nameless, a_file(7, 2)), Sharing::separate);
}

TEST(Footprint, ADeviceHoldsTheFilesOfItsVolumesAndItsDisks) {
  struct Case {
    const char *what;
    Footprint input;
    Footprint output;
    Sharing expected;
  };
  Footprint disk_of_unknown_place;
  disk_of_unknown_place.kind = FileKind::device;
  const Case cases[] = {
      {"a file on the volume", a_file(7, 1), a_volume(7), Sharing::shared},
      {"a file on another volume", a_file(7, 1), a_volume(8), Sharing::separate},
      {"the volume itself", a_volume(7), a_volume(7), Sharing::shared},
      {"another volume", a_volume(7), a_volume(8), Sharing::separate},
      {"a file on the disk", on_disks(a_file(7, 1), {0}), a_disk(0), Sharing::shared},
      {"a file on a volume over two disks", on_disks(a_file(7, 1), {2, 1}), a_disk(1),
       Sharing::shared},
      {"a file on another disk", on_disks(a_file(7, 1), {0}), a_disk(1), Sharing::separate},
      {"a file whose disks are not known", a_file(7, 1), a_disk(0), Sharing::cannot_tell},
      {"a volume on the disk", on_disks(a_volume(7), {3}), a_disk(3), Sharing::shared},
      {"a volume on another disk", on_disks(a_volume(7), {3}), a_disk(4), Sharing::separate},
      {"the disk itself", a_disk(3), a_disk(3), Sharing::shared},
      {"another disk", a_disk(3), a_disk(4), Sharing::separate},
      {"a disk that does not say where it is", disk_of_unknown_place, a_disk(3),
       Sharing::cannot_tell},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(name_of(compare_footprints(c.input, c.output)), name_of(c.expected)) << c.what;
    EXPECT_STREQ(name_of(compare_footprints(c.output, c.input)), name_of(c.expected)) << c.what;
  }
}

TEST(Footprint, WhatPassesThroughSharesNothingAndWhatIsUnknownCannotBeTold) {
  const Footprint others[] = {a_file(7, 1), a_volume(7), a_disk(0), of_kind(FileKind::passing),
                              of_kind(FileKind::unknown)};
  for (const Footprint &other : others) {
    EXPECT_EQ(compare_footprints(of_kind(FileKind::passing), other), Sharing::separate);
    EXPECT_EQ(compare_footprints(other, of_kind(FileKind::passing)), Sharing::separate);
  }
  for (const Footprint &other : {a_file(7, 1), a_volume(7), a_disk(0)}) {
    EXPECT_EQ(compare_footprints(of_kind(FileKind::unknown), other), Sharing::cannot_tell);
    EXPECT_EQ(compare_footprints(other, of_kind(FileKind::unknown)), Sharing::cannot_tell);
  }
}

TEST(Footprint, PathsToNamedPipesAreKnownInEveryForm) {
  const std::u16string_view pipes[] = {
      u"\\\\.\\pipe\\server",
      u"\\\\?\\PIPE\\server",
      u"\\\\.\\Pipe\\a\\b",
      u"\\\\host\\pipe\\server",
      u"\\\\?\\UNC\\host\\PiPe\\server",
      u"\\\\.\\GLOBALROOT\\Device\\NamedPipe\\server",
      u"\\\\?\\globalroot\\device\\namedpipe\\server",
  };
  for (const std::u16string_view path : pipes) {
    EXPECT_TRUE(leads_to_pipes(path)) << std::string(path.begin(), path.end());
  }
  const std::u16string_view others[] = {
      u"C:\\pipe\\server",
      u"\\\\.\\C:\\pipe\\server",
      u"\\\\?\\C:\\pipe\\server",
      u"\\\\host\\share\\pipe\\server",
      u"\\\\?\\UNC\\host\\pipes\\server",
      u"\\\\.\\pipes\\server",
      u"\\\\.\\pipe",
      u"\\\\.\\mailslot\\server",
      u"\\\\.\\PhysicalDrive0",
      u"\\\\host",
  };
  for (const std::u16string_view path : others) {
    EXPECT_FALSE(leads_to_pipes(path)) << std::string(path.begin(), path.end());
  }
}

TEST(Footprint, TheDeviceOfNamedPipesIsKnownWhereverANameLedToIt) {
  struct Case {
    std::u16string_view device;
    std::u16string_view rest;
    bool pipes;
  };
  const Case cases[] = {
      {u"\\Device\\NamedPipe", u"\\server", true},
      {u"\\device\\namedpipe", u"\\server", true},
      {u"\\Device\\NamedPipe", u"", true},
      {u"\\Device\\Mup", u"\\host\\pipe\\server", true},
      {u"\\Device\\LanmanRedirector", u"\\host\\PIPE\\server", true},
      {u"\\Device\\Mup", u"\\host\\share\\pipe\\server", false},
      {u"\\Device\\NamedPipes", u"\\server", false},
      {u"\\Device\\HarddiskVolume1", u"\\pipe\\server", false},
      {u"\\Device\\HarddiskVolume1", u"\\host\\pipe\\server", false},
      {u"\\Device\\MailSlot", u"\\server", false},
      // A redirector's own parts before the server: the provider that Mup is to hand the name
      // to, and a mapped drive's connection, which no server's name begins with.
      {u"\\Device\\Mup", u"\\;LanmanRedirector\\host\\pipe\\server", true},
      {u"\\Device\\LanmanRedirector", u"\\;Z:000000000001234a\\host\\pipe\\server", true},
      {u"\\Device\\Mup", u"\\;LanmanRedirector\\;Z:000000000001234a\\host\\pipe\\server", true},
      {u"\\Device\\LanmanRedirector", u"\\;Z:000000000001234a\\pipe\\share\\file", false},
      {u"\\Device\\LanmanRedirector", u"\\;Z:000000000001234a", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(device_serves_pipes(c.device, c.rest), c.pipes)
        << std::string(c.device.begin(), c.device.end())
        << std::string(c.rest.begin(), c.rest.end());
  }
}

TEST(Footprint, DiskNumbersTakeEachDiskOnceUpToTheirRoom) {
  DiskNumbers disks;
  constexpr auto room = static_cast<std::uint32_t>(decltype(DiskNumbers::numbers)::capacity);
  for (std::uint32_t number = 0; number < room; ++number) {
    EXPECT_TRUE(add_disk(&disks, number));
    EXPECT_TRUE(add_disk(&disks, number)); // the same disk twice takes one place
  }
  EXPECT_EQ(disks.numbers.size(), room);
  EXPECT_FALSE(add_disk(&disks, room));
}

} // namespace
