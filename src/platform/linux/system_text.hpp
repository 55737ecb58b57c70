// SPDX-License-Identifier: MIT
// Reading the text that Linux reports in /proc and /sys: the mount table, an overlay's options, a
// descriptor's fdinfo, a device's uevent and numbers. Each parser works in place on a buffer that
// holds the text and ends in a null, bounds everything it keeps, and says when the text is not
// what it should be, so that its caller can refuse rather than guess.
#pragma once

#include <cstddef>
#include <cstdint>

// Undoes the mount table's escapes (a backslash and three octal digits) in place.
void unescape_octal(char *text);

// One line of /proc/self/mountinfo, cut in place into the fields that tell an overlay's layers:
// the mount's root within its file system, its mount point, its file system type and its
// options. False for a line without them all.
struct MountLine {
  std::uint64_t id;
  char *root;
  char *point;
  char *type;
  char *options;
};
bool parse_mount_line(char *line, MountLine *mount);

// The layers of an overlay from its options, in the overlay's own order: the upper one first
// ("upperdir=", a backslash escaping the next character), then the lower ones as "lowerdir="
// (names apart by colons, a backslash escaping the next character, and after a double colon the
// layers that hold data alone, which no name reaches) and "lowerdir+=" (each name as it is) give
// them. Cuts `options` in place and points `layers` into it. Options without a lower layer, or
// with a layer named by an empty name, are malformed.
enum class LayersResult { read, too_many, malformed };
inline constexpr int MOST_LAYERS = 512;
LayersResult overlay_layers(char *options, const char *(&layers)[MOST_LAYERS], int *count);

// The number after "mnt_id:" in a descriptor's fdinfo; false without one.
bool fdinfo_mount_id(const char *text, std::uint64_t *id);

// The value of DEVNAME= in a device's uevent, a name below /dev; false without one that is safe
// to join to "/dev/" (no "..", no empty name).
bool uevent_device_name(char *text, const char **name);

// One number on a line of its own, or, with `second`, two apart by a colon (a device number):
// digits alone, up to the line end. False for anything else or a number that does not fit.
bool parse_numbers(const char *text, std::uint64_t *first, std::uint64_t *second);
