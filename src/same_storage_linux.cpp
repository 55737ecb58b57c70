// SPDX-License-Identifier: MIT
// Where an open file keeps its bytes on Linux: its device and inode, and the aliases that the
// system reveals for them. A block device is a stretch of its disk (a partition's place, from
// /sys/dev/block), and a loop device, or a partition on one, is also a stretch of the file behind
// it (from the loop driver) and of each block device on the way there. A file seen through an
// overlay is also the file in the layer that holds it (the layers from the mount table). Fixed
// buffers only: the program needs nothing of the C++ runtime.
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
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// The outcome of one look-up: what it looked for is there, is not (or the system does not say),
// or the look-up itself failed, so that nothing can be ruled out.
enum class Look { found, absent, failed };

// `offset` bytes past `base`, or the end of everything if that lies beyond it.
std::uint64_t past(std::uint64_t base, std::uint64_t offset) {
  return offset > TO_THE_END - base ? TO_THE_END : base + offset;
}

// Reads a file in /proc or /sys through `consume`, a block at a time.
template <typename Consume> Look read_through(const char *path, Consume consume) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return errno == ENOENT ? Look::absent : Look::failed;
  }
  char block[4096];
  for (;;) {
    const ssize_t count = read(descriptor, block, sizeof block);
    if (count > 0) {
      consume(block, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      close(descriptor);
      return count == 0 ? Look::found : Look::failed;
    }
  }
}

// Reads the start of a file in /proc or /sys into `text`, as much as its `size` holds with the
// null that ends it; `*length` is how much that is.
template <std::size_t size>
Look read_start(const char *path, char (&text)[size], std::size_t *length) {
  *length = 0;
  const Look read = read_through(path, [&](const char *block, std::size_t count) {
    for (std::size_t at = 0; at < count && *length + 1 < size; ++at) {
      text[(*length)++] = block[at];
    }
  });
  text[*length] = '\0';
  return read;
}

// Reads one number from a file in /sys: the digits before the line end, and nothing else; or,
// with `second`, two numbers apart by a colon (a device number).
bool read_numbers(const char *path, unsigned long long *first, unsigned long long *second) {
  char text[64];
  std::size_t length = 0;
  if (read_start(path, text, &length) != Look::found || text[0] < '0' || text[0] > '9') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  *first = std::strtoull(text, &end, 10);
  if (second != nullptr) {
    if (*end != ':' || end[1] < '0' || end[1] > '9') {
      return false;
    }
    *second = std::strtoull(end + 1, &end, 10);
  }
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
  std::snprintf(path, sizeof path, "%s/partition", directory);
  const Look partition = read_through(path, [](const char *, std::size_t) {});
  if (partition != Look::found) {
    return partition;
  }
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned long long disk_major = 0;
  unsigned long long disk_minor = 0;
  std::snprintf(path, sizeof path, "%s/start", directory);
  const bool has_start = read_numbers(path, &start, nullptr);
  std::snprintf(path, sizeof path, "%s/size", directory);
  const bool has_size = has_start && read_numbers(path, &size, nullptr);
  std::snprintf(path, sizeof path, "%s/../dev", directory);
  if (!has_size || !read_numbers(path, &disk_major, &disk_minor) || size > TO_THE_END / 512 ||
      start > TO_THE_END / 512 - size) {
    return Look::failed;
  }
  *place = {Extent::disk,
            makedev(static_cast<unsigned>(disk_major), static_cast<unsigned>(disk_minor)), 0,
            start * 512, (start + size) * 512};
  return Look::found;
}

// The loop driver reports the device of the file behind a loop device in the kernel's own
// encoding of device numbers.
dev_t device_from_kernel(std::uint64_t encoded) {
  return makedev(static_cast<unsigned>((encoded >> 8) & 0xfff),
                 static_cast<unsigned>((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

// Opens the block device `backing` that the loop device `loop` keeps its bytes on, by the name
// that the loop driver gives in /sys, and makes sure that the name means that device here too.
Look open_backing_device(dev_t loop, dev_t backing, int *descriptor) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(loop),
                minor(loop));
  static char name[PATH_MAX + 2];
  std::size_t length = 0;
  if (const Look read = read_start(path, name, &length); read != Look::found) {
    return read;
  }
  // The name on a line of its own; without the line end, it was too long to hold.
  if (length < 2 || name[length - 1] != '\n') {
    return Look::failed;
  }
  name[length - 1] = '\0';
  *descriptor = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (*descriptor < 0) {
    // A name that this process cannot see, in another mount namespace or root.
    return errno == ENOENT ? Look::absent : Look::failed;
  }
  struct stat status;
  const bool told = fstat(*descriptor, &status) == 0;
  if (told && S_ISBLK(status.st_mode) && status.st_rdev == backing) {
    return Look::found;
  }
  close(*descriptor);
  return told ? Look::absent : Look::failed;
}

// What lies behind a loop device that the open `descriptor` shows, given where the device lies
// on its disk (`place`): the loop device itself, or a partition on it. The loop driver tells the
// file behind it, whose stretch is added to `storage`. That file may be a block device in turn
// (a partition, another loop device): then its stretch of that device's disk is added, and a
// loop device there is followed in the same way, down to the file that holds the bytes.
Look loop_backing(int descriptor, Extent place, StorageExtents *storage) {
  int device = descriptor;
  Look result = Look::absent;
  while (major(place.device) == LOOP_MAJOR) {
    loop_info64 info{};
    if (ioctl(device, LOOP_GET_STATUS64, &info) != 0) {
      // A loop device with no file behind it.
      result = errno == ENXIO ? Look::absent : Look::failed;
      break;
    }
    const std::uint64_t start = past(info.lo_offset, place.start);
    std::uint64_t end = TO_THE_END;
    if (place.end != TO_THE_END) {
      end = past(info.lo_offset, place.end);
    } else if (info.lo_sizelimit != 0) {
      end = past(info.lo_offset, info.lo_sizelimit);
    }
    if (info.lo_rdevice == 0) {
      result = add_extent(storage, {Extent::file, device_from_kernel(info.lo_device),
                                    static_cast<ino_t>(info.lo_inode), start, end})
                   ? Look::found
                   : Look::failed;
      break;
    }
    // A block device behind it: that stretch of the disk that the device lies on.
    const dev_t backing = device_from_kernel(info.lo_rdevice);
    Extent on_disk;
    if (place_on_disk(backing, &on_disk) == Look::failed) {
      result = Look::failed;
      break;
    }
    const std::uint64_t disk_end = end == TO_THE_END ? on_disk.end : past(on_disk.start, end);
    on_disk.end = disk_end < on_disk.end ? disk_end : on_disk.end;
    on_disk.start = past(on_disk.start, start);
    if (!add_extent(storage, on_disk)) {
      result = Look::failed;
      break;
    }
    result = Look::found;
    if (major(on_disk.device) != LOOP_MAJOR) {
      break;
    }
    int next = -1;
    const Look opened = open_backing_device(place.device, backing, &next);
    if (opened != Look::found) {
      result = opened == Look::failed ? Look::failed : Look::found;
      break;
    }
    if (device != descriptor) {
      close(device);
    }
    device = next;
    place = on_disk;
  }
  if (device != descriptor) {
    close(device);
  }
  return result;
}

// The mount table escapes a space, a tab, a line end, a backslash (and, in the options, a comma
// and an equals sign) as a backslash and three octal digits: undone in place.
void unescape(char *text) {
  char *to = text;
  for (const char *from = text; *from != '\0'; ++from) {
    if (from[0] == '\\' && from[1] >= '0' && from[1] <= '3' && from[2] >= '0' && from[2] <= '7' &&
        from[3] >= '0' && from[3] <= '7') {
      *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
      from += 3;
    } else {
      *to++ = *from;
    }
  }
  *to = '\0';
}

// Cuts the next word off `*text` at `separator`, in place.
char *next_word(char **text, char separator) {
  char *word = *text;
  char *end = std::strchr(word, separator);
  *text = end == nullptr ? word + std::strlen(word) : end + 1;
  if (end != nullptr) {
    *end = '\0';
  }
  return word;
}

// One line of the mount table, cut into the fields that tell an overlay's layers: the mount's
// root within its file system, its mount point, its file system type and its options.
struct Mount {
  char *root;
  char *point;
  char *type;
  char *options;
};

// Finds the line of the mount table for the mount `id`, into `line`. That line may be too long
// for it (an overlay of hundreds of layers with long names): then its fields cannot be read,
// and the look-up fails.
Look find_mount(std::uint64_t id, Mount *mount) {
  static char line[1 << 16];
  std::size_t length = 0;
  bool whole = true;
  bool found = false;
  bool cut = false;
  auto end_line = [&] {
    line[length] = '\0';
    char *end = nullptr;
    if (!found && std::strtoull(line, &end, 10) == id && *end == ' ') {
      found = true;
      cut = !whole;
      if (!cut) {
        char *rest = line;
        next_word(&rest, ' '); // the mount's own number
        next_word(&rest, ' '); // its parent's
        next_word(&rest, ' '); // the device number
        mount->root = next_word(&rest, ' ');
        mount->point = next_word(&rest, ' ');
        // The mount's own options and a varying number of optional fields, up to a lone "-".
        while (*rest != '\0' && std::strcmp(next_word(&rest, ' '), "-") != 0) {
        }
        mount->type = next_word(&rest, ' ');
        next_word(&rest, ' '); // the source
        mount->options = next_word(&rest, ' ');
        unescape(mount->root);
        unescape(mount->point);
      }
    }
    length = 0;
    whole = true;
  };
  const Look read = read_through("/proc/self/mountinfo", [&](const char *block, std::size_t count) {
    for (std::size_t at = 0; at < count && !found; ++at) {
      if (block[at] == '\n') {
        end_line();
      } else if (length + 1 < sizeof line) {
        line[length++] = block[at];
      } else {
        whole = false;
      }
    }
  });
  if (read != Look::found) {
    return read;
  }
  if (length > 0 && !found) {
    end_line();
  }
  if (cut) {
    return Look::failed;
  }
  return found ? Look::found : Look::absent;
}

// The mount that an open file belongs to, from its "mnt_id:" line in /proc/self/fdinfo.
Look mount_of(const char *fdinfo, std::uint64_t *id) {
  char text[512];
  std::size_t length = 0;
  if (const Look read = read_start(fdinfo, text, &length); read != Look::found) {
    return read;
  }
  const char *line = std::strstr(text, "\nmnt_id:");
  if (line == nullptr) {
    return Look::absent;
  }
  *id = std::strtoull(line + std::strlen("\nmnt_id:"), nullptr, 10);
  return Look::found;
}

bool same_time(const timespec &a, const timespec &b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Looks for the file `name` in one of an overlay's layers: `missing` when the layer has no such
// name, so the overlay looks further down; otherwise the layer holds what the overlay shows
// under that name, and it is `found` when its size and its change and modification times, which
// the overlay reports as they are, are the open file's (`status`). They may not be: the overlay
// may have found the file by another name (in a directory renamed in the upper layer), or the
// layer's name may mean another directory to this process than to the one that mounted it.
// `failed` when the name is too long to look up. A file found is left open (not for reading or
// writing, only to be looked at) in `layer_file`.
enum class Layer { found, missing, other, failed };

struct LayerFile {
  int descriptor;
  struct stat status;
};

Layer look_in_layer(const char *layer, const char *name, const struct stat &status,
                    LayerFile *layer_file) {
  // A layer named relative to a directory that this process cannot know.
  if (layer[0] != '/') {
    return Layer::other;
  }
  // The name is looked up below the layer's directory, so that the two names together may be
  // longer than one path.
  const int directory = open(layer, O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int file =
      directory < 0 ? -1 : openat(directory, name + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const int error = errno;
  if (directory >= 0) {
    close(directory);
  }
  if (file < 0) {
    if (error == ENAMETOOLONG) {
      return Layer::failed;
    }
    // Any other error: a layer hidden from this process.
    return error == ENOENT || error == ENOTDIR ? Layer::missing : Layer::other;
  }
  struct stat &candidate = layer_file->status;
  if (fstat(file, &candidate) != 0) {
    close(file);
    return Layer::failed;
  }
  if (!S_ISREG(candidate.st_mode) || candidate.st_size != status.st_size ||
      !same_time(candidate.st_mtim, status.st_mtim) ||
      !same_time(candidate.st_ctim, status.st_ctim)) {
    close(file);
    return Layer::other;
  }
  layer_file->descriptor = file;
  return Layer::found;
}

// Looks for `name` in the overlay's layers in the overlay's own order, the upper one first
// ("upperdir=", a backslash escaping the next character, as the overlay reads it), then the
// lower ones as the options "lowerdir=" (names apart by colons, a backslash escaping the next
// character, and after a double colon the layers that hold data alone, which no name reaches)
// and "lowerdir+=" (each name as it is) give them.
Look look_in_layers(char *options, const char *name, const struct stat &status,
                    LayerFile *layer_file) {
  // An overlay has at most 500 layers, which may be given one to an option, and a few other
  // options. Beyond that the layers cannot all be known.
  char *values[1024];
  int count = 0;
  while (*options != '\0') {
    if (count == 1024) {
      return Look::failed;
    }
    values[count] = next_word(&options, ',');
    unescape(values[count++]);
  }
  const char *layers[512];
  int layer_count = 0;
  const char *const upper = "upperdir=";
  for (int index = 0; index < count; ++index) {
    if (std::strncmp(values[index], upper, std::strlen(upper)) == 0) {
      char *layer = values[index] + std::strlen(upper);
      char *to = layer;
      for (const char *from = layer; *from != '\0'; ++from) {
        if (from[0] == '\\' && from[1] != '\0') {
          ++from;
        }
        *to++ = *from;
      }
      *to = '\0';
      layers[layer_count++] = layer;
    }
  }
  for (int index = 0; index < count; ++index) {
    char *lower = values[index];
    const bool one = std::strncmp(lower, "lowerdir+=", 10) == 0;
    if (!one && std::strncmp(lower, "lowerdir=", 9) != 0) {
      continue;
    }
    lower = std::strchr(lower, '=') + 1;
    while (*lower != '\0') {
      if (layer_count == 512) {
        return Look::failed;
      }
      // The next layer's name, its escapes undone in place.
      char *layer = lower;
      char *to = lower;
      for (; *lower != '\0' && (one || *lower != ':'); ++lower) {
        if (!one && lower[0] == '\\' && lower[1] != '\0') {
          ++lower;
        }
        *to++ = *lower;
      }
      const bool more = *lower == ':';
      *to = '\0';
      if (*layer == '\0') {
        break;
      }
      layers[layer_count++] = layer;
      lower += more ? 1 : 0;
    }
  }
  for (int index = 0; index < layer_count; ++index) {
    switch (look_in_layer(layers[index], name, status, layer_file)) {
    case Layer::found:
      return Look::found;
    case Layer::other:
      return Look::absent;
    case Layer::failed:
      return Look::failed;
    case Layer::missing:
      break;
    }
  }
  return Look::absent;
}

// The file in the overlay's layers that holds what the open overlay file `descriptor` shows.
// The overlay reports its own device and, for a file that was copied up from a lower layer,
// that lower file's inode, so neither names the file that holds the bytes. Its name does: the
// overlay shows the file of the first layer, the upper one first, that has one of that name.
Look file_in_overlay(int descriptor, const struct stat &status, LayerFile *layer_file) {
  struct statfs file_system;
  if (fstatfs(descriptor, &file_system) != 0) {
    return Look::failed;
  }
  if (file_system.f_type != OVERLAYFS_SUPER_MAGIC) {
    return Look::absent;
  }
  // The mount that the file was opened on, which /proc/self/fdinfo tells where statx may not
  // (under an emulator, or on an older kernel).
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fdinfo/%d", descriptor);
  std::uint64_t mount_id = 0;
  if (const Look told = mount_of(link, &mount_id); told != Look::found) {
    return told;
  }
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  static char path[PATH_MAX + 1];
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) {
    return errno == ENOENT ? Look::absent : Look::failed;
  }
  path[length] = '\0';
  Mount mount;
  const Look found = find_mount(mount_id, &mount);
  if (found != Look::found) {
    return found;
  }
  if (std::strcmp(mount.type, "overlay") != 0) {
    return Look::absent;
  }
  // The file's name within the overlay, below the mount point that this process sees it at,
  // under the directory of the overlay that is mounted there.
  const char *inside = path;
  if (std::strcmp(mount.point, "/") != 0) {
    const std::size_t point = std::strlen(mount.point);
    if (std::strncmp(path, mount.point, point) != 0 || path[point] != '/') {
      return Look::absent;
    }
    inside += point;
  }
  // Longer than one path: too long to look up.
  char name[PATH_MAX];
  if (std::snprintf(name, sizeof name, "%s%s", std::strcmp(mount.root, "/") == 0 ? "" : mount.root,
                    inside) >= static_cast<int>(sizeof name)) {
    return Look::failed;
  }
  return look_in_layers(mount.options, name, status, layer_file);
}

} // namespace

bool find_storage(int descriptor, const struct stat &status, StorageExtents *storage) {
  find_own_storage(status, storage);
  if (S_ISREG(status.st_mode)) {
    // The layer that holds the file may be a directory of another overlay, whose layer holds it
    // in turn.
    int file = descriptor;
    struct stat file_status = status;
    for (;;) {
      LayerFile layer_file;
      const Look look = file_in_overlay(file, file_status, &layer_file);
      if (file != descriptor) {
        close(file);
      }
      if (look != Look::found) {
        return look != Look::failed;
      }
      if (!add_extent(storage, {Extent::file, layer_file.status.st_dev, layer_file.status.st_ino, 0,
                                TO_THE_END})) {
        close(layer_file.descriptor);
        return false;
      }
      file = layer_file.descriptor;
      file_status = layer_file.status;
    }
  }
  if (S_ISBLK(status.st_mode)) {
    Extent place;
    if (place_on_disk(status.st_rdev, &place) == Look::failed) {
      return false;
    }
    storage->extents[0] = place;
    return loop_backing(descriptor, place, storage) != Look::failed;
  }
  return true;
}
