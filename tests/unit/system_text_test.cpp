// SPDX-License-Identifier: MIT
// Unit tests of the parsers of what Linux reports in /proc and /sys: the line that a key starts
// is found wherever it stands in the text, and its value is read from just after the key; a line
// of the mount table gives its fields with the kernel's escapes undone; an overlay's options give
// its layers in the overlay's order, or say why they cannot be read.
#include "platform/linux/system_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

TEST(SystemText, AMountLineGivesItsRootPointTypeAndOptions) {
  // Rows: a line of /proc/self/mountinfo, and the fields it gives (a null type: the line is
  // refused).
  struct Row {
    const char *line;
    std::uint64_t id;
    const char *root;
    const char *point;
    const char *type;
    const char *options;
  };
  const Row rows[] = {
      {"36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw,errors=continue", 36,
       "/mnt1", "/mnt2", "ext3", "rw,errors=continue"},
      // No optional fields, and several.
      {"25 1 0:22 / / rw - overlay overlay lowerdir=/l,upperdir=/u", 25, "/", "/", "overlay",
       "lowerdir=/l,upperdir=/u"},
      {"7 1 0:5 / /t rw shared:5 master:3 propagate_from:2 unbindable - tmpfs tmpfs rw", 7, "/",
       "/t", "tmpfs", "rw"},
      // An optional field that only starts with "-" is no separator.
      {"8 1 0:5 / /t rw -x - tmpfs tmpfs rw", 8, "/", "/t", "tmpfs", "rw"},
      // The root and the point with the kernel's octal escapes undone: a blank, a tab, a line
      // break, a backslash; the options left as written, for the overlay's parser.
      {"9 1 0:5 /a\\040b /c\\011d\\012e\\134f rw - overlay overlay lowerdir=/x\\040y", 9, "/a b",
       "/c\td\ne\\f", "overlay", "lowerdir=/x\\040y"},
      // A backslash that starts no escape stays.
      {"10 1 0:5 /a\\9 /b\\ rw - tmpfs tmpfs rw", 10, "/a\\9", "/b\\", "tmpfs", "rw"},
      // Refused: no separator, nothing after the type, a number with a sign or a tail, no number,
      // an empty line, a line cut before its point.
      {"11 1 0:5 / /t rw master:1 tmpfs tmpfs rw", 0, nullptr, nullptr, nullptr, nullptr},
      {"12 1 0:5 / /t rw - tmpfs", 0, nullptr, nullptr, nullptr, nullptr},
      {"12 1 0:5 / /t rw - tmpfs tmpfs", 0, nullptr, nullptr, nullptr, nullptr},
      {"+13 1 0:5 / /t rw - tmpfs tmpfs rw", 0, nullptr, nullptr, nullptr, nullptr},
      {"14x 1 0:5 / /t rw - tmpfs tmpfs rw", 0, nullptr, nullptr, nullptr, nullptr},
      {"x 1 0:5 / /t rw - tmpfs tmpfs rw", 0, nullptr, nullptr, nullptr, nullptr},
      {"18446744073709551616 1 0:5 / /t rw - tmpfs tmpfs rw", 0, nullptr, nullptr, nullptr,
       nullptr},
      {"", 0, nullptr, nullptr, nullptr, nullptr},
      {"15 1 0:5 /", 0, nullptr, nullptr, nullptr, nullptr},
  };
  for (const Row &row : rows) {
    std::string line = row.line;
    MountLine mount{};
    const bool parsed = parse_mount_line(line.data(), &mount);
    EXPECT_EQ(parsed, row.type != nullptr) << row.line;
    if (parsed && row.type != nullptr) {
      EXPECT_EQ(mount.id, row.id) << row.line;
      EXPECT_STREQ(mount.root, row.root) << row.line;
      EXPECT_STREQ(mount.point, row.point) << row.line;
      EXPECT_STREQ(mount.type, row.type) << row.line;
      EXPECT_STREQ(mount.options, row.options) << row.line;
    }
  }
}

// Options that name `count` lower layers, /1 to /count, in one "lowerdir=".
std::string lower_layers(int count) {
  std::string options = "upperdir=/u,lowerdir=";
  for (int index = 1; index <= count; ++index) {
    options += (index > 1 ? ":/" : "/") + std::to_string(index);
  }
  return options;
}

TEST(SystemText, AnOverlaysOptionsGiveItsLayersUpperFirst) {
  // Rows: an overlay's options, and what they give: its layers in order, or why not.
  struct Row {
    std::string options;
    LayersResult result;
    std::vector<std::string> layers;
  };
  const Row rows[] = {
      {"lowerdir=/l,upperdir=/u,workdir=/w,uuid=on", LayersResult::read, {"/u", "/l"}},
      {"lowerdir=/a:/b:/c", LayersResult::read, {"/a", "/b", "/c"}},
      // Relative names as the mounter gave them.
      {"lowerdir=lower,upperdir=upper,workdir=work", LayersResult::read, {"upper", "lower"}},
      // After a double colon, layers of data alone, which no name reaches.
      {"lowerdir=/a:/b::/data1::/data2,upperdir=/u", LayersResult::read, {"/u", "/a", "/b"}},
      // One layer an option, a colon in a name as it is, after a "lowerdir=".
      {"lowerdir+=/a,lowerdir+=/b:c,upperdir=/u", LayersResult::read, {"/u", "/a", "/b:c"}},
      {"lowerdir=/a,lowerdir+=/b", LayersResult::read, {"/a", "/b"}},
      // A backslash escapes a colon or itself; the kernel's octal escapes (a comma, a blank)
      // are undone first, so that an escaped comma does not part the options.
      {"lowerdir=/a\\:b:/c\\\\d", LayersResult::read, {"/a:b", "/c\\d"}},
      {"upperdir=/x\\054y,lowerdir=/sp\\040ace", LayersResult::read, {"/x,y", "/sp ace"}},
      {"upperdir=/a\\\\b,lowerdir=/l", LayersResult::read, {"/a\\b", "/l"}},
      // As many layers as are kept, and one more; more options than an overlay has.
      {lower_layers(MOST_LAYERS - 1), LayersResult::read, {}},
      {lower_layers(MOST_LAYERS), LayersResult::too_many, {}},
      {[] {
         std::string options = "lowerdir=/l";
         for (int index = 0; index < 2 * MOST_LAYERS; ++index) {
           options += ",index=off";
         }
         return options;
       }(),
       LayersResult::too_many,
       {}},
      // Malformed: an empty name, no lower layer at all, no options.
      {"upperdir=,lowerdir=/l", LayersResult::malformed, {}},
      {"lowerdir+=,upperdir=/u", LayersResult::malformed, {}},
      {"upperdir=/u,workdir=/w", LayersResult::malformed, {}},
      {"lowerdir=,upperdir=/u", LayersResult::malformed, {}},
      {"", LayersResult::malformed, {}},
  };
  for (const Row &row : rows) {
    std::string options = row.options;
    const char *layers[MOST_LAYERS];
    int count = -1;
    const LayersResult result = overlay_layers(options.data(), layers, &count);
    const std::string shown = row.options.substr(0, 80);
    EXPECT_EQ(static_cast<int>(result), static_cast<int>(row.result)) << shown;
    if (result != LayersResult::read || row.result != LayersResult::read) {
      continue;
    }
    if (row.layers.empty()) {
      // The long rows: every layer, the upper first, then /1 to /511.
      ASSERT_EQ(count, MOST_LAYERS) << shown;
      EXPECT_STREQ(layers[0], "/u");
      EXPECT_STREQ(layers[MOST_LAYERS - 1], ("/" + std::to_string(MOST_LAYERS - 1)).c_str());
      continue;
    }
    ASSERT_EQ(count, static_cast<int>(row.layers.size())) << shown;
    for (int index = 0; index < count; ++index) {
      EXPECT_EQ(layers[index], row.layers[static_cast<std::size_t>(index)]) << shown;
    }
  }
}

} // namespace
