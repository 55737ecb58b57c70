// SPDX-License-Identifier: MIT
// The decisions of the Windows build on what the system says of two open files: which kind each
// is, whether writing one could change the other, which stream a handle is on, and how far a
// device may be read. Plain code, tested here on any system; the answers are those that Windows
// gives for each case.
#include "storage_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

StorageIdentity a_file(std::uint32_t serial, std::uint64_t index, std::u16string name = u"\\in.bin",
                       bool named_streams = true) {
  StorageIdentity file;
  file.kind = FileKind::file;
  file.has_volume_serial = true;
  file.volume_serial = serial;
  file.file_index = index;
  file.named_streams = named_streams;
  file.has_name = true;
  file.name = std::move(name);
  return file;
}

StorageIdentity with_id(StorageIdentity file, std::uint64_t long_serial, unsigned char last) {
  file.has_file_id = true;
  file.long_volume_serial = long_serial;
  std::memset(file.file_id, 0x5a, sizeof file.file_id);
  file.file_id[15] = last;
  return file;
}

StorageIdentity on_disks(StorageIdentity identity, std::vector<std::uint32_t> disks) {
  identity.disks.known = true;
  for (const std::uint32_t disk : disks) {
    EXPECT_TRUE(add_disk(&identity.disks, disk));
  }
  return identity;
}

StorageIdentity a_volume(std::uint32_t serial) {
  StorageIdentity volume;
  volume.kind = FileKind::device;
  volume.has_volume_serial = true;
  volume.volume_serial = serial;
  return volume;
}

StorageIdentity a_disk(std::uint32_t number) {
  StorageIdentity disk;
  disk.kind = FileKind::device;
  return on_disks(disk, {number});
}

StorageIdentity of_kind(FileKind kind) {
  StorageIdentity identity = a_file(7, 1);
  identity.kind = kind;
  return identity;
}

const char *name_of(Storage storage) {
  switch (storage) {
  case Storage::separate:
    return "separate";
  case Storage::shared:
    return "shared";
  case Storage::cannot_tell:
    return "cannot tell";
  }
  return "?";
}

TEST(StorageIdentity, TheKindFollowsTheFileTypeAndWhatTheHandleAnswers) {
  struct Case {
    SystemFileType type;
    bool has_file_information;
    bool answers_as_disk;
    FileKind kind;
  };
  const Case cases[] = {
      // A pipe, the console, NUL, a serial port: never storage, whatever else answers.
      {SystemFileType::pipe, false, false, FileKind::passing},
      {SystemFileType::pipe, true, false, FileKind::passing},
      {SystemFileType::character, false, false, FileKind::passing},
      {SystemFileType::character, false, true, FileKind::passing},
      // A file on a disk, even one whose file system passes disk questions on to its volume.
      {SystemFileType::disk, true, false, FileKind::file},
      {SystemFileType::disk, true, true, FileKind::file},
      // A volume or a disk opened whole.
      {SystemFileType::disk, false, true, FileKind::device},
      // Neither: nothing can be ruled out.
      {SystemFileType::disk, false, false, FileKind::unknown},
      {SystemFileType::unknown, true, true, FileKind::unknown},
      {SystemFileType::unknown, false, false, FileKind::unknown},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kind_of(c.type, c.has_file_information, c.answers_as_disk), c.kind)
        << static_cast<int>(c.type) << " " << c.has_file_information << " " << c.answers_as_disk;
  }
}

TEST(StorageIdentity, TwoFilesAreOneWhereTheirVolumeAndIdentityAgree) {
  struct Case {
    const char *what;
    StorageIdentity input;
    StorageIdentity output;
    Storage expected;
  };
  StorageIdentity no_serial = a_file(7, 1);
  no_serial.has_volume_serial = false;
  const Case cases[] = {
      {"one file", a_file(7, 1), a_file(7, 1), Storage::shared},
      {"another file", a_file(7, 1), a_file(7, 2), Storage::separate},
      {"the same index on another volume", a_file(7, 1), a_file(8, 1), Storage::separate},
      {"a hard link, by another name", a_file(7, 1, u"\\in.bin"), a_file(7, 1, u"\\link.bin"),
       Storage::shared},
      {"a volume without its serial number", a_file(7, 1), no_serial, Storage::cannot_tell},
      // On ReFS the 64-bit index can be one of two files: the 128-bit IDs tell them apart.
      {"one index, other IDs", with_id(a_file(7, 1), 70, 1), with_id(a_file(7, 1), 70, 2),
       Storage::separate},
      {"one index, one ID", with_id(a_file(7, 1), 70, 1), with_id(a_file(7, 1), 70, 1),
       Storage::shared},
      {"other indexes, one ID", with_id(a_file(7, 1), 70, 1), with_id(a_file(7, 2), 70, 1),
       Storage::shared},
      {"one ID on volumes of other long serial numbers", with_id(a_file(7, 1), 70, 1),
       with_id(a_file(7, 1), 71, 1), Storage::separate},
      // Where one of the two has no ID, the indexes decide, which may take two for one.
      {"an ID on one side only", with_id(a_file(7, 1), 70, 1), a_file(7, 1), Storage::shared},
      {"an ID on one side only, other indexes", with_id(a_file(7, 1), 70, 1), a_file(7, 2),
       Storage::separate},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(name_of(same_storage(c.input, c.output)), name_of(c.expected)) << c.what;
    EXPECT_STREQ(name_of(same_storage(c.output, c.input)), name_of(c.expected)) << c.what;
  }
}

TEST(StorageIdentity, TwoStreamsOfOneFileAreOneOnlyWhereTheyAreOneStream) {
  struct Case {
    std::u16string input;
    std::u16string output;
    Storage expected;
  };
  const Case cases[] = {
      {u"\\d\\in.bin", u"\\d\\in.bin", Storage::shared},
      // Writing a named stream leaves the main one alone, and cutting the main stream leaves the
      // named ones.
      {u"\\d\\in.bin", u"\\d\\in.bin:img", Storage::separate},
      {u"\\d\\in.bin:s", u"\\d\\in.bin", Storage::separate},
      {u"\\d\\in.bin:s", u"\\d\\in.bin:img", Storage::separate},
      {u"\\d\\in.bin:s", u"\\d\\in.bin:s", Storage::shared},
      // By another hard link, the stream is still the stream.
      {u"\\d\\in.bin:s", u"\\e\\link.bin:s", Storage::shared},
      {u"\\d\\in.bin:s", u"\\e\\link.bin", Storage::separate},
      // The main stream by its full name, and a named one with its type.
      {u"\\d\\in.bin::$DATA", u"\\d\\in.bin", Storage::shared},
      {u"\\d\\in.bin::$data", u"\\d\\in.bin:img", Storage::separate},
      {u"\\d\\in.bin:s:$DATA", u"\\d\\in.bin:s", Storage::shared},
      {u"\\d\\in.bin:", u"\\d\\in.bin", Storage::shared},
      // Stream names are compared without regard to case.
      {u"\\d\\in.bin:Img", u"\\d\\in.bin:iMG", Storage::shared},
      {u"\\d\\in.bin:img", u"\\d\\in.bin:imgs", Storage::separate},
      // Outside ASCII the case that the volume's table folds is unknown here.
      {u"\\d\\in.bin:\u00e9", u"\\d\\in.bin:\u00c9", Storage::cannot_tell},
      {u"\\d\\in.bin:a\u00e9", u"\\d\\in.bin:b\u00c9", Storage::separate},
      {u"\\d\\in.bin:\u00e9", u"\\d\\in.bin:\u00e9", Storage::shared},
      // A type that is no stream of data, or a colon in a directory's name.
      {u"\\d\\in.bin:s:$BITMAP", u"\\d\\in.bin", Storage::cannot_tell},
      // A stream name that is a type's may be taken for that type, the main stream's among them.
      {u"\\d\\in.bin:$DATA", u"\\d\\in.bin", Storage::cannot_tell},
      {u"\\d\\in.bin", u"\\d\\in.bin:$data:$DATA", Storage::cannot_tell},
      {u"\\d\\in.bin:$I30", u"\\d\\in.bin:s", Storage::cannot_tell},
      {u"\\d:x\\in.bin", u"\\d:x\\in.bin:s", Storage::separate},
      {u"\\d:x\\in.bin", u"\\d:x\\in.bin", Storage::shared},
  };
  for (const Case &c : cases) {
    const std::string what(c.input.begin(), c.input.end());
    const std::string into(c.output.begin(), c.output.end());
    EXPECT_STREQ(name_of(same_storage(a_file(7, 1, c.input), a_file(7, 1, c.output))),
                 name_of(c.expected))
        << what << " into " << into;
  }
}

TEST(StorageIdentity, StreamsCountOnlyWhereTheFileSystemKeepsThem) {
  // Without named streams a colon is part of a name, and every handle of a file is on the file.
  EXPECT_EQ(same_storage(a_file(7, 1, u"\\in.bin", false), a_file(7, 1, u"\\in.bin:img", false)),
            Storage::shared);
  // With them, a handle that reports no name cannot be placed.
  StorageIdentity nameless = a_file(7, 1, u"");
  nameless.has_name = false;
  EXPECT_EQ(same_storage(a_file(7, 1, u"\\in.bin:s"), nameless), Storage::cannot_tell);
  EXPECT_EQ(same_storage(nameless, a_file(7, 2)), Storage::separate);
}

TEST(StorageIdentity, ADeviceHoldsTheFilesOfItsVolumesAndItsDisks) {
  struct Case {
    const char *what;
    StorageIdentity input;
    StorageIdentity output;
    Storage expected;
  };
  StorageIdentity disk_of_unknown_place;
  disk_of_unknown_place.kind = FileKind::device;
  const Case cases[] = {
      {"a file on the volume", a_file(7, 1), a_volume(7), Storage::shared},
      {"a file on another volume", a_file(7, 1), a_volume(8), Storage::separate},
      {"the volume itself", a_volume(7), a_volume(7), Storage::shared},
      {"another volume", a_volume(7), a_volume(8), Storage::separate},
      {"a file on the disk", on_disks(a_file(7, 1), {0}), a_disk(0), Storage::shared},
      {"a file on a volume over two disks", on_disks(a_file(7, 1), {2, 1}), a_disk(1),
       Storage::shared},
      {"a file on another disk", on_disks(a_file(7, 1), {0}), a_disk(1), Storage::separate},
      {"a file whose disks are not known", a_file(7, 1), a_disk(0), Storage::cannot_tell},
      {"a volume on the disk", on_disks(a_volume(7), {3}), a_disk(3), Storage::shared},
      {"a volume on another disk", on_disks(a_volume(7), {3}), a_disk(4), Storage::separate},
      {"the disk itself", a_disk(3), a_disk(3), Storage::shared},
      {"another disk", a_disk(3), a_disk(4), Storage::separate},
      {"a disk that does not say where it is", disk_of_unknown_place, a_disk(3),
       Storage::cannot_tell},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(name_of(same_storage(c.input, c.output)), name_of(c.expected)) << c.what;
    EXPECT_STREQ(name_of(same_storage(c.output, c.input)), name_of(c.expected)) << c.what;
  }
}

TEST(StorageIdentity, WhatPassesThroughSharesNothingAndWhatIsUnknownCannotBeTold) {
  const StorageIdentity others[] = {a_file(7, 1), a_volume(7), a_disk(0),
                                    of_kind(FileKind::passing), of_kind(FileKind::unknown)};
  for (const StorageIdentity &other : others) {
    EXPECT_EQ(same_storage(of_kind(FileKind::passing), other), Storage::separate);
    EXPECT_EQ(same_storage(other, of_kind(FileKind::passing)), Storage::separate);
  }
  for (const StorageIdentity &other : {a_file(7, 1), a_volume(7), a_disk(0)}) {
    EXPECT_EQ(same_storage(of_kind(FileKind::unknown), other), Storage::cannot_tell);
    EXPECT_EQ(same_storage(other, of_kind(FileKind::unknown)), Storage::cannot_tell);
  }
}

TEST(StorageIdentity, PathsToNamedPipesAreKnownInEveryForm) {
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

TEST(StorageIdentity, DiskNumbersHaveRoomForSixteenDisksAndNoMore) {
  DiskNumbers disks;
  for (std::uint32_t number = 0; number < 16; ++number) {
    EXPECT_TRUE(add_disk(&disks, number));
    EXPECT_TRUE(add_disk(&disks, number)); // the same disk twice takes one place
  }
  EXPECT_EQ(disks.count, 16);
  EXPECT_FALSE(add_disk(&disks, 16));
}

TEST(StorageIdentity, ReadsOfADeviceStopAtItsLength) {
  constexpr std::size_t block = 1 << 18;
  struct Case {
    std::uint64_t length;
    std::uint64_t position;
    std::size_t capacity;
    std::size_t expected;
  };
  const Case cases[] = {
      {3 * block + 512, 0, block, block},
      {3 * block + 512, 3 * block, block, 512},
      {3 * block + 512, 3 * block + 512, block, 0},
      {3 * block, 3 * block, block, 0},
      {3 * block, 4 * block, block, 0},
      {0, 0, block, 0},
      // Lengths past what one read can ask for.
      {UINT64_MAX, 0, block, block},
      {UINT64_MAX, UINT64_MAX - 1, block, 1},
      {std::uint64_t{1} << 40, (std::uint64_t{1} << 40) - 4096, block, 4096},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(read_length_within(c.length, c.position, c.capacity), c.expected)
        << c.length << " at " << c.position;
  }
  // Read after read, a disk whose size is no multiple of the block is read to its last byte.
  std::uint64_t position = 0;
  std::vector<std::size_t> reads;
  while (const std::size_t count = read_length_within(2 * block + 4096, position, block)) {
    reads.push_back(count);
    position += count;
  }
  EXPECT_EQ(reads, (std::vector<std::size_t>{block, block, 4096}));
}

} // namespace
