// SPDX-License-Identifier: MIT
// Where an open file keeps its bytes on Linux: its device and inode, and the aliases that the
// system reveals for them. A block device is a stretch of its disk (a partition's place, from
// /sys/dev/block), and a loop device, or a partition on one, is also a stretch of the file behind
// it (from the loop driver) and of each block device on the way there. A file seen through an
// overlay is also every file of its name in the overlay's layers (the layers from the mount
// table).
//
// The rule for what the system does not settle: where it shows that another name may hold the
// same bytes but the program cannot be sure (a mount, a layer or a device chain that it cannot
// read, parse or follow), the look-up fails, and the output is refused. An overlay's layer that
// this process cannot open by the name that the mount gives (missing here, as inside a
// container, relative to a directory that no table keeps, or named from a root that this
// process cannot see) is out of sight: for it the overlay's own report decides, the inode number
// that it gives its file, which is the number of the layer file behind it.
//
// Fixed buffers only, each bounded: the program needs nothing of the C++ runtime.
#include "platform/posix/footprint.hpp"
#include "platform/descriptor.hpp"
#include "platform/linux/system_text.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <utility>

namespace {

// The outcome of one look-up: what it looked for is there, is not (or the system plainly has
// none), or the look-up failed, so that nothing can be ruled out.
enum class Look { found, absent, failed };

// `offset` bytes past `base`, or the end of everything if that lies beyond it.
std::uint64_t past(std::uint64_t base, std::uint64_t offset) {
  return offset > TO_THE_END - base ? TO_THE_END : base + offset;
}

// Reads a whole file in /proc or /sys into `text`, ended by a null. Too long for `text` is a
// failed look-up: what the rest said cannot be known.
template <std::size_t size> Look read_whole(const char *path, char (&text)[size]) {
  const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file) {
    return errno == ENOENT ? Look::absent : Look::failed;
  }
  std::size_t length = 0;
  for (;;) {
    const ssize_t count = read_once(file.get(), text + length, size - 1 - length);
    if (count < 0) {
      return Look::failed;
    }
    if (count == 0) {
      break;
    }
    length += static_cast<std::size_t>(count);
    if (length == size - 1) {
      return Look::failed;
    }
  }
  text[length] = '\0';
  return Look::found;
}

// Reads one number, or a device number, from a file in /sys.
bool read_numbers(const char *path, std::uint64_t *first, std::uint64_t *second) {
  char text[64];
  return read_whole(path, text) == Look::found && parse_numbers(text, first, second);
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
  char text[64];
  const Look partition = read_whole(path, text);
  if (partition == Look::absent) {
    // A device that /sys does not know, where /sys is there: one removed since it was opened (a
    // partition that is no longer on its disk), whose place cannot be told.
    struct stat status;
    if (stat(directory, &status) != 0 && stat("/sys/dev/block", &status) == 0) {
      return Look::failed;
    }
  }
  if (partition != Look::found) {
    return partition;
  }
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::uint64_t disk_major = 0;
  std::uint64_t disk_minor = 0;
  std::snprintf(path, sizeof path, "%s/start", directory);
  const bool has_start = read_numbers(path, &start, nullptr);
  std::snprintf(path, sizeof path, "%s/size", directory);
  const bool has_size = has_start && read_numbers(path, &size, nullptr);
  std::snprintf(path, sizeof path, "%s/../dev", directory);
  if (!has_size || !read_numbers(path, &disk_major, &disk_minor) || size > TO_THE_END / 512 ||
      start > TO_THE_END / 512 - size || disk_major > UINT_MAX || disk_minor > UINT_MAX) {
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

// Opens the block device `device` by the name that the kernel gives it in /dev, and makes sure
// that the node there is that device. Its name in /sys and its node are the kernel's own; the
// name of the file behind a loop device is only what it was called when it was attached.
Look open_device(dev_t device, Descriptor *opened) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(device), minor(device));
  char text[512];
  const char *name = nullptr;
  if (read_whole(path, text) != Look::found || !uevent_device_name(text, &name)) {
    return Look::failed;
  }
  char node[96];
  if (std::snprintf(node, sizeof node, "/dev/%s", name) >= static_cast<int>(sizeof node)) {
    return Look::failed;
  }
  *opened = Descriptor(open(node, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status;
  if (!*opened || fstat(opened->get(), &status) != 0 || !S_ISBLK(status.st_mode) ||
      status.st_rdev != device) {
    return Look::failed;
  }
  return Look::found;
}

// What lies behind a loop device that the open `descriptor` shows, given where the device lies
// on its disk (`place`): the loop device itself, or a partition on it. The loop driver tells the
// file behind it, whose stretch is added to `footprint`. That file may be a block device in turn
// (a partition, another loop device): then its stretch of that device's disk is added, and a
// loop device there is followed in the same way, down to the file that holds the bytes.
Look loop_backing(int descriptor, Extent place, Footprint *footprint) {
  Descriptor next;
  int device = descriptor;
  while (major(place.device) == LOOP_MAJOR) {
    loop_info64 info{};
    if (ioctl(device, LOOP_GET_STATUS64, &info) != 0) {
      // A loop device with no file behind it.
      return errno == ENXIO ? Look::absent : Look::failed;
    }
    const std::uint64_t start = past(info.lo_offset, place.start);
    std::uint64_t end = TO_THE_END;
    if (place.end != TO_THE_END) {
      end = past(info.lo_offset, place.end);
    } else if (info.lo_sizelimit != 0) {
      end = past(info.lo_offset, info.lo_sizelimit);
    }
    if (info.lo_rdevice == 0) {
      return footprint->add({Extent::file, device_from_kernel(info.lo_device),
                             static_cast<ino_t>(info.lo_inode), start, end})
                 ? Look::found
                 : Look::failed;
    }
    // A block device behind it: that stretch of the disk that the device lies on.
    const dev_t backing = device_from_kernel(info.lo_rdevice);
    Extent on_disk;
    if (place_on_disk(backing, &on_disk) == Look::failed) {
      return Look::failed;
    }
    const std::uint64_t disk_end = end == TO_THE_END ? on_disk.end : past(on_disk.start, end);
    on_disk.end = disk_end < on_disk.end ? disk_end : on_disk.end;
    on_disk.start = past(on_disk.start, start);
    if (!footprint->add(on_disk)) {
      return Look::failed;
    }
    if (major(on_disk.device) != LOOP_MAJOR) {
      return Look::found;
    }
    // A loop device under it, asked in its turn: opened by the kernel's name for it.
    if (open_device(on_disk.device, &next) != Look::found) {
      return Look::failed;
    }
    device = next.get();
    place = on_disk;
  }
  return Look::found;
}

// Finds the line of the mount table for the mount `id`. A line too long for the buffer, or one
// that does not parse, cannot be read, and the look-up fails; a mount that is not in this
// process's table at all (outside its root, or of another mount namespace, reached through
// /proc/PID/root) is absent. The fields of `mount` point into `line`.
constexpr std::size_t MOUNT_LINE_ROOM = 1 << 16;
Look find_mount(std::uint64_t id, char (&line)[MOUNT_LINE_ROOM], MountLine *mount) {
  char block[4096];
  const Descriptor table(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table) {
    return Look::failed;
  }
  std::size_t length = 0;
  bool whole = true;
  // Whether the line so far is the mount's: ends its look-up, whatever the line holds.
  auto ends_the_search = [&](Look *result) {
    line[length] = '\0';
    // The mount's number in digits alone, as the kernel writes it, then a blank.
    std::uint64_t number = 0;
    const std::from_chars_result read = std::from_chars(line, line + length, number);
    if (read.ec != std::errc() || number != id || *read.ptr != ' ') {
      length = 0;
      whole = true;
      return false;
    }
    *result = whole && parse_mount_line(line, mount) ? Look::found : Look::failed;
    return true;
  };
  Look result = Look::failed;
  for (;;) {
    const ssize_t count = read_once(table.get(), block, sizeof block);
    if (count < 0) {
      return Look::failed;
    }
    if (count == 0) {
      return length > 0 && ends_the_search(&result) ? result : Look::absent;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(count); ++at) {
      if (block[at] == '\n') {
        if (ends_the_search(&result)) {
          return result;
        }
      } else if (length + 1 < sizeof line && block[at] != '\0') {
        line[length++] = block[at];
      } else {
        // Too long to hold, or a null, which the kernel never writes and which would hide the
        // rest of the line: either way the line cannot be read.
        whole = false;
      }
    }
  }
}

// The mount that an open file belongs to, from its "mnt_id:" line in /proc/self/fdinfo, which
// tells it where statx may not (under an emulator, or on an older kernel).
Look mount_of(int descriptor, std::uint64_t *id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", descriptor);
  char text[4096];
  return read_whole(path, text) == Look::found && fdinfo_mount_id(text, id) ? Look::found
                                                                            : Look::failed;
}

// The mount that the open `descriptor` belongs to where the table has no line for it, asked of
// the kernel by the mount's unique id (statmount, Linux 6.8 and later). Absent where the kernel
// has no such call (or a filter refuses it), or where the mount cannot be reached from this
// process's root (a chroot inside it, another namespace's), whose layers are named from a root
// that this process cannot see. The fields of `mount` point into `room`.
Look mount_by_unique_id(int descriptor, char (&room)[MOUNT_LINE_ROOM], MountLine *mount) {
  constexpr unsigned unique_id = 0x4000;                     // STATX_MNT_ID_UNIQUE
  constexpr std::uint64_t asked = 0x08 | 0x10 | 0x20 | 0x80; // root, point, type, options
  struct statx about;
  if (statx(descriptor, "", AT_EMPTY_PATH, unique_id, &about) != 0 ||
      (about.stx_mask & unique_id) == 0) {
    return Look::absent;
  }
  // stx_mnt_id, which the C library's headers may not name yet, follows stx_dev_minor.
  std::uint64_t id = 0;
  std::memcpy(&id,
              reinterpret_cast<const char *>(&about) + offsetof(struct statx, stx_dev_minor) + 4,
              sizeof id);
  // Its number, which the headers of Linux before 6.8 do not name: the same on every
  // architecture that this program is built for, past each one's base on MIPS.
#if defined(SYS_statmount)
  constexpr long statmount_call = SYS_statmount;
#elif defined(__mips__)
  constexpr long statmount_call = __NR_Linux + 457;
#else
  constexpr long statmount_call = 457;
#endif
  // The request (struct mnt_id_req, its first version) and the answer's fixed part, whose
  // strings follow it at byte 512 (struct statmount).
  struct {
    std::uint32_t size;
    std::uint32_t spare;
    std::uint64_t id;
    std::uint64_t asked;
  } const request{24, 0, id, asked};
  if (id == 0) {
    return Look::absent;
  }
  if (syscall(statmount_call, &request, room, sizeof room - 1, 0) != 0) {
    // Options too long to hold cannot be read; any other refusal is a kernel without the call.
    return errno == EOVERFLOW ? Look::failed : Look::absent;
  }
  room[sizeof room - 1] = '\0';
  std::uint32_t size = 0;
  std::uint64_t mask = 0;
  std::uint32_t offsets[4] = {}; // options, type, root, point
  constexpr std::size_t places[4] = {4, 36, 104, 108};
  std::memcpy(&size, room, sizeof size);
  std::memcpy(&mask, room + 8, sizeof mask);
  constexpr std::size_t strings = 512;
  if ((mask & asked) != asked) {
    return Look::absent;
  }
  for (int index = 0; index < 4; ++index) {
    std::memcpy(&offsets[index], room + places[index], sizeof offsets[index]);
    if (size < strings || size > sizeof room - 1 || offsets[index] >= size - strings) {
      return Look::failed;
    }
  }
  *mount = {id, room + strings + offsets[2], room + strings + offsets[3],
            room + strings + offsets[1], room + strings + offsets[0]};
  return Look::found;
}

// The name within the overlay of the open overlay file `descriptor` (`status`), found on the
// mount `mount`: its path below the mount point that this process sees it at, under the
// directory of the overlay that is mounted there.
bool name_in_overlay(int descriptor, const struct stat &status, const MountLine &mount,
                     char (&name)[PATH_MAX]) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", descriptor);
  char path[PATH_MAX + 1];
  const ssize_t length = readlink(link, path, sizeof path);
  if (length <= 0 || static_cast<std::size_t>(length) == sizeof path || path[0] != '/') {
    return false;
  }
  path[length] = '\0';
  // Removed since it was opened, perhaps while it was read: its name no longer leads to it, and
  // the layers would be searched for another file. A file of the lower layer alone keeps its
  // count of links through the overlay when it is removed; only the name tells.
  struct stat named;
  if (stat(path, &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
    return false;
  }
  const char *inside = path;
  if (std::strcmp(mount.point, "/") != 0) {
    const std::size_t point = std::strlen(mount.point);
    // Below the mount point, or the mount point itself: one file of the overlay bound over a file.
    if (std::strncmp(path, mount.point, point) != 0 ||
        (path[point] != '/' && path[point] != '\0')) {
      return false;
    }
    inside += point;
  }
  return std::snprintf(name, sizeof name, "%s%s",
                       std::strcmp(mount.root, "/") == 0 ? "" : mount.root,
                       inside) < static_cast<int>(sizeof name) &&
         name[0] == '/';
}

// Adds to `footprint` what may hold the bytes of the open overlay file `descriptor` (`status`):
// in each layer in sight, the file of its name, whatever it holds (the overlay shows the first
// of them, but which that is, and whether it is the one this file was opened on, no look from
// outside can settle while others write); for the layers out of sight, the overlay's report,
// and so too where no file of its name in the layers in sight has the number that the overlay
// reports (a layer's name that leads to another directory here, as a mount over it or another
// namespace gives, a file that the overlay finds by another name).
// `layer_files` keeps each layer file found open, to be looked into in its turn.
Look files_in_layers(int descriptor, const struct stat &status, MountLine &mount,
                     Footprint *footprint, Descriptor (&layer_files)[8], int *found) {
  const char *layers[MOST_LAYERS];
  int count = 0;
  if (overlay_layers(mount.options, layers, &count) != LayersResult::read) {
    return Look::failed;
  }
  bool out_of_sight = false;
  bool reported_found = false;
  char name[PATH_MAX] = "";
  for (int index = 0; index < count; ++index) {
    // A relative name is relative to the directory that its mounter worked in.
    const Descriptor layer(
        layers[index][0] == '/' ? open(layers[index], O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    if (!layer) {
      out_of_sight = true;
      continue;
    }
    if (name[0] == '\0' && !name_in_overlay(descriptor, status, mount, name)) {
      return Look::failed;
    }
    // The name is looked up below the layer's directory, so that the two names together may be
    // longer than one path.
    Descriptor file(openat(layer.get(), name + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) {
      if (errno == ENOENT || errno == ENOTDIR) {
        continue;
      }
      // A layer that this user may not search is out of sight as much as one not found.
      if (errno == EACCES) {
        out_of_sight = true;
        continue;
      }
      return Look::failed;
    }
    struct stat found_status;
    if (fstat(file.get(), &found_status) != 0 ||
        !footprint->add({Extent::file, found_status.st_dev, found_status.st_ino, 0, TO_THE_END})) {
      return Look::failed;
    }
    reported_found = reported_found || may_back(status.st_ino, found_status.st_ino);
    if (S_ISREG(found_status.st_mode) && *found < 8) {
      layer_files[(*found)++] = std::move(file);
    } else if (S_ISREG(found_status.st_mode)) {
      return Look::failed;
    }
  }
  return (reported_found && !out_of_sight) ||
                 footprint->add({Extent::backing, status.st_dev, status.st_ino, 0, TO_THE_END})
             ? Look::found
             : Look::failed;
}

// The files in an overlay's layers that may hold what the open overlay file `descriptor` shows
// (the kernel's overlay, or fuse-overlayfs, whose layers no table names). The overlay reports
// its own device and, for a file that was copied up from a lower layer, that lower file's inode,
// so neither names the file that holds the bytes. Its name does: the file of that name in one
// of the layers. The layer files are added, and those that lie on an overlay in turn are looked
// into too (an overlay whose layer is a directory of another), a few deep. The mount table's line
// is read into `line`, one room for every depth: what it holds is done with before the layers are
// looked into.
Look overlay_layer_files(int descriptor, Footprint *footprint, int depth,
                         char (&line)[MOUNT_LINE_ROOM]) {
  struct statfs file_system;
  if (fstatfs(descriptor, &file_system) != 0) {
    return Look::failed;
  }
  const bool fuse = file_system.f_type == FUSE_SUPER_MAGIC;
  if (file_system.f_type != OVERLAYFS_SUPER_MAGIC && !fuse) {
    return Look::absent;
  }
  struct stat status;
  if (fstat(descriptor, &status) != 0 || depth == 4) {
    return Look::failed;
  }
  const Extent report{Extent::backing, status.st_dev, status.st_ino, 0, TO_THE_END};
  // A file with no name left has none through which anything could write it: its identity alone.
  if (status.st_nlink == 0) {
    return Look::found;
  }
  std::uint64_t mount_id = 0;
  MountLine mount;
  if (fuse) {
    // Of the file systems in user space, fuse-overlayfs alone is known for what it shows (its
    // files report their layer files' numbers too); the others stay files of their own. One
    // whose line cannot be read here (a chroot inside it) may be fuse-overlayfs.
    const bool other = mount_of(descriptor, &mount_id) == Look::found &&
                       find_mount(mount_id, line, &mount) == Look::found &&
                       std::strcmp(mount.type, "fuse.fuse-overlayfs") != 0;
    return other ? Look::absent : footprint->add(report) ? Look::found : Look::failed;
  }
  if (mount_of(descriptor, &mount_id) != Look::found) {
    return Look::failed;
  }
  Look where = find_mount(mount_id, line, &mount);
  if (where == Look::absent) {
    where = mount_by_unique_id(descriptor, line, &mount);
  }
  if (where == Look::absent) {
    return footprint->add(report) ? Look::found : Look::failed;
  }
  if (where == Look::failed || std::strcmp(mount.type, "overlay") != 0) {
    return Look::failed;
  }
  Descriptor layer_files[8];
  int found = 0;
  if (files_in_layers(descriptor, status, mount, footprint, layer_files, &found) != Look::found) {
    return Look::failed;
  }
  for (int index = 0; index < found; ++index) {
    if (overlay_layer_files(layer_files[index].get(), footprint, depth + 1, line) == Look::failed) {
      return Look::failed;
    }
  }
  return Look::found;
}

} // namespace

bool find_footprint(int descriptor, const struct stat &status, Footprint *footprint) {
  *footprint = own_footprint(status);
  if (S_ISREG(status.st_mode)) {
    char line[MOUNT_LINE_ROOM];
    return overlay_layer_files(descriptor, footprint, 0, line) != Look::failed;
  }
  if (S_ISBLK(status.st_mode)) {
    Extent place;
    if (place_on_disk(status.st_rdev, &place) == Look::failed) {
      return false;
    }
    (*footprint)[0] = place;
    return loop_backing(descriptor, place, footprint) != Look::failed;
  }
  return true;
}
