// SPDX-License-Identifier: MIT
// Where an open file keeps its bytes on Linux: its device and inode, and the aliases that the
// system reveals for them. A block device is a stretch of its disk (a partition's place, from
// /sys/dev/block), and a loop device, or a partition on one, is also a stretch of the file behind
// it (from the loop driver). A file seen through an overlay is also the file in the layer that
// holds it (the layers from the mount table).
#include "same_storage.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

// The outcome of one look-up: what it looked for is there, is not (or the system does not say),
// or the look-up itself failed, so that nothing can be ruled out.
enum class Look { found, absent, failed };

void add(Storage *storage, const Extent &extent) {
  storage->extents[storage->count++] = extent;
}

// Reads the whole of a file in /proc or /sys into `text`.
Look read_text(const char *path, std::string *text) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT ? Look::absent : Look::failed;
  }
  text->clear();
  char block[4096];
  for (;;) {
    const ssize_t count = read(descriptor, block, sizeof block);
    if (count > 0) {
      text->append(block, static_cast<std::size_t>(count));
    } else if (count == 0) {
      close(descriptor);
      return Look::found;
    } else if (errno != EINTR) {
      close(descriptor);
      return Look::failed;
    }
  }
}

// Reads one number from a file in /sys: the digits before the line end, and nothing else.
bool read_number(const char *path, unsigned long long *number) {
  std::string text;
  if (read_text(path, &text) != Look::found || text.empty() || text[0] < '0' || text[0] > '9') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  *number = std::strtoull(text.c_str(), &end, 10);
  return errno == 0 && (*end == '\n' || *end == '\0');
}

// Where the block device `device` lies on its disk. A partition has an entry "partition" in
// /sys/dev/block, its first sector and its size there (in sectors of 512 bytes), and its disk one
// directory up. Without that entry, or without /sys, the device is a disk of its own.
Look place_on_disk(dev_t device, Extent *place) {
  *place = {Extent::disk, device, 0, 0, TO_THE_END};
  char directory[64];
  std::snprintf(directory, sizeof directory, "/sys/dev/block/%u:%u", major(device), minor(device));
  char path[96];
  std::string text;
  std::snprintf(path, sizeof path, "%s/partition", directory);
  const Look partition = read_text(path, &text);
  if (partition != Look::found) {
    return partition;
  }
  unsigned long long start = 0;
  unsigned long long size = 0;
  std::snprintf(path, sizeof path, "%s/start", directory);
  const bool has_start = read_number(path, &start);
  std::snprintf(path, sizeof path, "%s/size", directory);
  const bool has_size = read_number(path, &size);
  std::snprintf(path, sizeof path, "%s/../dev", directory);
  unsigned disk_major = 0;
  unsigned disk_minor = 0;
  if (!has_start || !has_size || read_text(path, &text) != Look::found ||
      std::sscanf(text.c_str(), "%u:%u", &disk_major, &disk_minor) != 2 ||
      start > TO_THE_END / 512 - size) {
    return Look::failed;
  }
  *place = {Extent::disk, makedev(disk_major, disk_minor), 0, start * 512, (start + size) * 512};
  return Look::found;
}

// The loop driver reports the device of the file behind a loop device in the kernel's own
// encoding of device numbers.
dev_t device_from_kernel(std::uint64_t encoded) {
  return makedev(static_cast<unsigned>((encoded >> 8) & 0xfff),
                 static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

// The stretch of the file behind a loop device that the open `descriptor` shows, given where
// the device lies on its disk: the loop device itself, or a partition on it.
Look loop_backing(int descriptor, const Extent &place, Extent *backing) {
  if (major(place.device) != LOOP_MAJOR) {
    return Look::absent;
  }
  loop_info64 info{};
  if (ioctl(descriptor, LOOP_GET_STATUS64, &info) != 0) {
    // A loop device with no file behind it.
    return errno == ENXIO ? Look::absent : Look::failed;
  }
  std::uint64_t end = TO_THE_END;
  if (place.end != TO_THE_END) {
    end = info.lo_offset + place.end;
  } else if (info.lo_sizelimit != 0) {
    end = info.lo_offset + info.lo_sizelimit;
  }
  *backing = {Extent::file, device_from_kernel(info.lo_device), static_cast<ino_t>(info.lo_inode),
              info.lo_offset + place.start, end};
  return Look::found;
}

// The mount table escapes a space, a tab, a line end, a backslash (and, in the options, a comma
// and an equals sign) as a backslash and three octal digits.
std::string unescape(std::string_view text) {
  std::string plain;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\\' && at + 3 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '3' &&
        text[at + 2] >= '0' && text[at + 2] <= '7' && text[at + 3] >= '0' && text[at + 3] <= '7') {
      plain += static_cast<char>((text[at + 1] - '0') * 64 + (text[at + 2] - '0') * 8 +
                                 (text[at + 3] - '0'));
      at += 3;
    } else {
      plain += text[at];
    }
  }
  return plain;
}

// Splits off the first of the words that `separator` parts, leaving the rest in `text`.
std::string_view next_word(std::string_view *text, char separator) {
  const std::size_t end = text->find(separator);
  const std::string_view word = text->substr(0, end);
  text->remove_prefix(end == std::string_view::npos ? text->size() : end + 1);
  return word;
}

// The line of the mount table for the mount `id`, split into its fields: the mount's root
// within its file system, its mount point, its file system type and its options.
struct Mount {
  std::string root;
  std::string point;
  std::string type;
  std::string options;
};

bool find_mount(const std::string &table, std::uint64_t id, Mount *mount) {
  std::string_view lines = table;
  while (!lines.empty()) {
    std::string_view line = next_word(&lines, '\n');
    const std::string_view id_field = next_word(&line, ' ');
    if (id_field != std::to_string(id)) {
      continue;
    }
    next_word(&line, ' '); // the parent mount
    next_word(&line, ' '); // the device number
    mount->root = unescape(next_word(&line, ' '));
    mount->point = unescape(next_word(&line, ' '));
    // The mount's own options and a varying number of optional fields, up to a lone "-".
    while (!line.empty() && next_word(&line, ' ') != "-") {
    }
    mount->type = next_word(&line, ' ');
    next_word(&line, ' '); // the source
    mount->options = next_word(&line, ' ');
    return true;
  }
  return false;
}

// The overlay's layers, the upper one first (if it has one), then the lower ones in order, as
// the options "upperdir=", "lowerdir=" (names apart by colons, a backslash escaping the next
// character, and after a double colon the layers that hold data alone, which no name reaches)
// and "lowerdir+=" give them.
std::vector<std::string> overlay_layers(std::string_view options) {
  std::vector<std::string> layers(1);
  while (!options.empty()) {
    const std::string option = unescape(next_word(&options, ','));
    const std::string_view value = std::string_view(option).substr(option.find('=') + 1);
    if (option.starts_with("upperdir=")) {
      layers[0] = value;
    } else if (option.starts_with("lowerdir+=")) {
      layers.emplace_back(value);
    } else if (option.starts_with("lowerdir=")) {
      std::string lower;
      for (std::size_t at = 0; at <= value.size(); ++at) {
        if (at == value.size() || value[at] == ':') {
          if (lower.empty()) {
            break;
          }
          layers.push_back(lower);
          lower.clear();
        } else if (value[at] == '\\' && at + 1 < value.size()) {
          lower += value[++at];
        } else {
          lower += value[at];
        }
      }
    }
  }
  return layers;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The file in the overlay's layers that holds what the open overlay file `descriptor` shows.
// The overlay reports its own device and, for a file that was copied up from a lower layer,
// that lower file's inode, so neither names the file that holds the bytes. Its name does: the
// overlay shows the file of the first layer, the upper one first, that has one of that name.
// That file is taken only if its size and its change and modification times, which the overlay
// reports as they are, are the open file's: the overlay may have found it by another name (a
// directory renamed in the upper layer), or the layer may not be the one this process sees.
Look file_in_overlay(int descriptor, const struct stat &status, Extent *layer_file) {
  struct statfs file_system;
  if (fstatfs(descriptor, &file_system) != 0) {
    return Look::failed;
  }
  if (file_system.f_type != OVERLAYFS_SUPER_MAGIC) {
    return Look::absent;
  }
  struct statx mount_of {};
  if (statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount_of) != 0) {
    return Look::failed;
  }
  if ((mount_of.stx_mask & STATX_MNT_ID) == 0) {
    return Look::absent;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char path[PATH_MAX + 1];
  const ssize_t length = readlink(link, path, sizeof path);
  if (length < 0) {
    return errno == ENOENT ? Look::absent : Look::failed;
  }
  if (static_cast<std::size_t>(length) == sizeof path) {
    return Look::absent;
  }
  std::string table;
  const Look read = read_text("/proc/self/mountinfo", &table);
  if (read != Look::found) {
    return read;
  }
  Mount mount;
  if (!find_mount(table, mount_of.stx_mnt_id, &mount) || mount.type != "overlay") {
    return Look::absent;
  }
  // The file's name within the overlay, below the mount point that this process sees it at.
  std::string_view inside(path, static_cast<std::size_t>(length));
  if (mount.point != "/") {
    if (!inside.starts_with(mount.point) || inside.size() <= mount.point.size() ||
        inside[mount.point.size()] != '/') {
      return Look::absent;
    }
    inside.remove_prefix(mount.point.size());
  }
  const std::string name = (mount.root == "/" ? std::string() : mount.root) + std::string(inside);

  for (const std::string &layer : overlay_layers(mount.options)) {
    if (layer.empty()) {
      continue; // no upper layer
    }
    // A layer named relative to a directory that this process cannot know.
    if (!layer.starts_with("/")) {
      return Look::absent;
    }
    struct stat candidate;
    if (lstat((layer + name).c_str(), &candidate) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) {
        continue;
      }
      return Look::absent; // a layer hidden from this process
    }
    if (!S_ISREG(candidate.st_mode) || candidate.st_size != status.st_size ||
        !same_time(candidate.st_mtim, status.st_mtim) ||
        !same_time(candidate.st_ctim, status.st_ctim)) {
      return Look::absent;
    }
    *layer_file = {Extent::file, candidate.st_dev, candidate.st_ino, 0, TO_THE_END};
    return Look::found;
  }
  return Look::absent;
}

} // namespace

bool find_storage(int descriptor, Storage *storage) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) {
    return false;
  }
  storage->count = 0;
  storage->regular = S_ISREG(status.st_mode);
  if (S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode)) {
    add(storage, {Extent::file, status.st_dev, status.st_ino, 0, TO_THE_END});
  }
  if (S_ISREG(status.st_mode)) {
    Extent layer_file;
    const Look overlay = file_in_overlay(descriptor, status, &layer_file);
    if (overlay == Look::failed) {
      return false;
    }
    if (overlay == Look::found) {
      add(storage, layer_file);
    }
  } else if (S_ISBLK(status.st_mode)) {
    Extent place;
    if (place_on_disk(status.st_rdev, &place) == Look::failed) {
      return false;
    }
    add(storage, place);
    Extent backing;
    const Look loop = loop_backing(descriptor, place, &backing);
    if (loop == Look::failed) {
      return false;
    }
    if (loop == Look::found) {
      add(storage, backing);
    }
  }
  return true;
}
