// SPDX-License-Identifier: MIT
// Unit tests of the parsers of what Linux reports in /proc and /sys: the line that a key starts
// is found wherever it stands in the text, and its value is read from just after the key.
#include "platform/linux/system_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(SystemText, TheDeviceNameIsTheValueOfTheDevnameLine) {
  // Rows: a device's uevent, and the name it gives (null: none).
  struct Row {
    const char *uevent;
    const char *name;
  };
  const Row rows[] = {
      {"DEVNAME=loop0\n", "loop0"},
      {"MAJOR=7\nMINOR=0\nDEVNAME=loop0\nDEVTYPE=disk\n", "loop0"},
      {"\nDEVNAME=loop1\n", "loop1"},
      {"\n\nDEVNAME=loop2", "loop2"},
      {"XDEVNAME=loop3\nDEVNAME=loop4\n", "loop4"},
      {"XDEVNAME=loop3\n", nullptr},
      {"DEVNAME=\n", nullptr},
      {"DEVNAME=../sda\n", nullptr},
      {"DEVNAME=/dev/sda\n", nullptr},
      {"", nullptr},
  };
  for (const Row &row : rows) {
    std::string text = row.uevent;
    const char *name = nullptr;
    const bool found = uevent_device_name(text.data(), &name);
    EXPECT_EQ(found, row.name != nullptr) << row.uevent;
    if (found && row.name != nullptr) {
      EXPECT_STREQ(name, row.name) << row.uevent;
    }
  }
}

TEST(SystemText, TheMountIdIsTheNumberOfTheMntIdLine) {
  // Rows: a descriptor's fdinfo, and the mount it names (0: none).
  struct Row {
    const char *fdinfo;
    std::uint64_t id;
  };
  const Row rows[] = {
      {"mnt_id:\t31\n", 31},
      {"pos:\t0\nflags:\t02100000\nmnt_id:\t31\nino:\t1234\n", 31},
      {"\nmnt_id:\t32\n", 32},
      {"\n\nmnt_id: 33", 33},
      {"xmnt_id:\t34\nmnt_id:\t35\n", 35},
      {"xmnt_id:\t34\n", 0},
      {"mnt_id:\t\n", 0},
      {"mnt_id:\t36x\n", 0},
      {"mnt_id:\t18446744073709551616\n", 0},
      {"", 0},
  };
  for (const Row &row : rows) {
    std::uint64_t id = 0;
    const bool found = fdinfo_mount_id(row.fdinfo, &id);
    EXPECT_EQ(found, row.id != 0) << row.fdinfo;
    if (found) {
      EXPECT_EQ(id, row.id) << row.fdinfo;
    }
  }
}

} // namespace
