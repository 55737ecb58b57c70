// SPDX-License-Identifier: MIT
// Feeds the parsers of the text that Linux reports in /proc and /sys the fuzzer's bytes, each in a
// buffer of exactly their size and a null, so that the sanitizers catch any byte touched past it,
// and holds them to what their callers rely on: every name they return lies inside the buffer
// and ends there, no two overlap, no more layers than MOST_LAYERS, and the same bytes give the
// same answer.
//
// The same bytes, cut at their nulls, also give the names of a mount and of its layers. The first
// piece chooses how the overlay is written (see Choices), the others are the names. They are
// written out as the kernel writes them (the mount table's octal escapes, overlay's backslashes
// in a list of lower layers) and must parse back to the same names, in the overlay's order.
#include "platform/linux/system_text.hpp"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_system_text: %s\n", what);
    std::abort();
  }
}

// `text` and a null, in an allocation of exactly that size. A null inside the text ends it
// early, as it does for the program, which reads such files into buffers of its own.
struct Buffer {
  explicit Buffer(std::string_view text)
      : bytes(new char[text.size() + 1]), data(bytes.get()), size(text.size()) {
    std::memcpy(data, text.data(), text.size());
    data[size] = '\0';
  }
  bool same_bytes(const Buffer &other) const {
    return size == other.size && std::memcmp(data, other.data, size + 1) == 0;
  }
  // A name that starts inside the buffer and ends at a null inside it.
  bool holds(const char *name) const {
    return name >= data && name <= data + size && name + std::strlen(name) <= data + size;
  }
  std::unique_ptr<char[]> bytes;
  char *data;
  std::size_t size;
};

// Names that lie in the buffer, none overlapping another.
void check_names(const Buffer &buffer, std::vector<const char *> names, const char *what) {
  for (const char *name : names) {
    check(buffer.holds(name), what);
  }
  std::sort(names.begin(), names.end());
  for (std::size_t index = 1; index < names.size(); ++index) {
    check(names[index - 1] + std::strlen(names[index - 1]) < names[index], what);
  }
}

// Decimal digits alone, as a number that fits in 64 bits.
bool plain_number(std::string_view digits, std::uint64_t *number) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *number);
  return error == std::errc() && end == digits.data() + digits.size();
}

struct Layers {
  LayersResult result;
  std::vector<std::string> names;
};

// Parses an overlay's options twice, on two copies, and checks what both give.
Layers layers_of(std::string_view options) {
  Buffer first(options);
  Buffer second(options);
  const char *layers[MOST_LAYERS];
  const char *again[MOST_LAYERS];
  int count = -1;
  int count_again = -1;
  const LayersResult result = overlay_layers(first.data, layers, &count);
  check(overlay_layers(second.data, again, &count_again) == result && count == count_again &&
            first.same_bytes(second),
        "overlay_layers gives another answer for the same options");
  check(count >= 0 && count <= MOST_LAYERS, "overlay_layers counts more layers than it holds");
  Layers read{result, {}};
  for (int index = 0; index < count; ++index) {
    check(layers[index] - first.data == again[index] - second.data,
          "overlay_layers puts a layer elsewhere for the same options");
    check(result != LayersResult::read || *layers[index] != '\0',
          "overlay_layers reads an empty layer name");
    read.names.emplace_back(layers[index]);
  }
  check_names(first, {layers, layers + count}, "overlay_layers returns a name outside its buffer");
  return read;
}

struct Mount {
  bool parsed;
  MountLine line;
  std::string root, point, type, options;
};

// Parses one line of the mount table twice, on two copies, and checks what both give.
Mount mount_of(std::string_view text) {
  Buffer first(text);
  Buffer second(text);
  Mount mount{};
  MountLine again{};
  mount.parsed = parse_mount_line(first.data, &mount.line);
  check(parse_mount_line(second.data, &again) == mount.parsed && first.same_bytes(second),
        "parse_mount_line gives another answer for the same line");
  if (!mount.parsed) {
    return mount;
  }
  const MountLine &line = mount.line;
  check(line.id == again.id && line.root - first.data == again.root - second.data &&
            line.point - first.data == again.point - second.data &&
            line.type - first.data == again.type - second.data &&
            line.options - first.data == again.options - second.data,
        "parse_mount_line cuts the same line elsewhere");
  check_names(first, {line.root, line.point, line.type, line.options},
              "parse_mount_line returns a field outside its line");
  check(line.root < line.point && line.point < line.type && line.type < line.options,
        "parse_mount_line returns the fields out of their order");
  // The mount's number is the line's first word.
  std::uint64_t id = 0;
  check(plain_number(text.substr(0, std::min(text.find(' '), text.find('\0'))), &id) &&
            id == line.id,
        "parse_mount_line reads a number that is not the line's first word");
  mount.root = line.root;
  mount.point = line.point;
  mount.type = line.type;
  mount.options = line.options;
  return mount;
}

// Each parser on the bytes as they are, as if a file in /proc or /sys had held them.
void parse_as_text(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const Mount mount = mount_of(text.substr(start, end - start));
    if (mount.parsed) {
      layers_of(mount.options);
    }
    start = end + 1;
  }
  layers_of(text);

  {
    Buffer first(text);
    Buffer second(text);
    unescape_octal(first.data);
    unescape_octal(second.data);
    check(first.same_bytes(second) && std::strlen(first.data) <= std::strlen(Buffer(text).data),
          "unescape_octal lengthens the text or undoes it differently");
  }

  {
    const Buffer buffer(text);
    std::uint64_t id = 0;
    std::uint64_t id_again = 0;
    const bool found = fdinfo_mount_id(buffer.data, &id);
    check(fdinfo_mount_id(buffer.data, &id_again) == found && (!found || id == id_again),
          "fdinfo_mount_id gives another answer for the same text");
    if (found) {
      // The number stands on a line that starts "mnt_id:".
      const std::string_view held(buffer.data);
      const std::size_t line = held.starts_with("mnt_id:") ? 0 : held.find("\nmnt_id:") + 1;
      const std::size_t digits = held.find_first_not_of(" \t", line + 7);
      const std::size_t after = std::min(held.find('\n', digits), held.size());
      std::uint64_t number = 0;
      check(plain_number(held.substr(digits, after - digits), &number) && number == id,
            "fdinfo_mount_id reads a number that is not on the mnt_id: line");
    }
  }

  {
    Buffer first(text);
    Buffer second(text);
    const char *name = nullptr;
    const char *name_again = nullptr;
    const bool found = uevent_device_name(first.data, &name);
    check(uevent_device_name(second.data, &name_again) == found && first.same_bytes(second) &&
              (!found || name - first.data == name_again - second.data),
          "uevent_device_name gives another answer for the same text");
    if (found) {
      check(first.holds(name), "uevent_device_name returns a name outside its buffer");
      const std::string_view device(name);
      check(!device.empty() && device[0] != '/' && device.find("..") == std::string_view::npos &&
                device.find('\n') == std::string_view::npos,
            "uevent_device_name returns a name that leaves /dev");
      const std::size_t offset = static_cast<std::size_t>(name - first.data);
      check(offset >= 8 && std::memcmp(name - 8, "DEVNAME=", 8) == 0 &&
                (offset == 8 || text[offset - 9] == '\n'),
            "uevent_device_name returns a name that is not DEVNAME's");
    }
  }

  {
    const Buffer buffer(text);
    std::string_view held(buffer.data);
    if (held.ends_with('\n')) {
      held.remove_suffix(1);
    }
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::uint64_t expected = 0;
    std::uint64_t expected_second = 0;
    const bool one = parse_numbers(buffer.data, &first, nullptr);
    check(one == plain_number(held, &expected) && (!one || first == expected),
          "parse_numbers reads one number other than the digits of its line");
    const std::size_t colon = held.find(':');
    const bool two = parse_numbers(buffer.data, &first, &second);
    check(two == (colon != std::string_view::npos &&
                  plain_number(held.substr(0, colon), &expected) &&
                  plain_number(held.substr(colon + 1), &expected_second)) &&
              (!two || (first == expected && second == expected_second)),
          "parse_numbers reads a device number other than the digits of its line");
  }
}

// What the first piece of the bytes chooses, byte by byte.
struct Choices {
  enum Flag : unsigned {
    each_lower_an_option = 1, // "lowerdir+=" for each lower layer, else one "lowerdir=" list
    with_upper = 2,           // an upper layer, the first name
    with_data_layer = 4,      // the last name a layer that holds data alone
    with_other_options = 8,   // options that name no layer, between those that do
    upper_last = 16,          // the upper layer's option after the lower layers' options
    escape_more = 32,         // escapes where the kernel needs none, which must be undone too
  };
  unsigned flags;
  int repeats;         // how many times the list of lower layers is given, up to 256
  unsigned char also;  // with escape_more, bytes of this value modulo 7 are escaped too
  int optional_fields; // of the mount table line, up to 3
  std::uint64_t id;
};

Choices choices_from(std::string_view piece) {
  unsigned char bytes[12] = {};
  std::memcpy(bytes, piece.data(), std::min(piece.size(), sizeof bytes));
  Choices choices{bytes[0], 1 + bytes[1], bytes[2], bytes[3] % 4, 0};
  for (int index = 4; index < 12; ++index) {
    choices.id = choices.id << 8 | bytes[index];
  }
  return choices;
}

// The kernel's escape of a byte in the mount table: a backslash and three octal digits.
std::string octal_escaped(std::string_view name, std::string_view special, const Choices &choices) {
  std::string escaped;
  for (const char byte : name) {
    const auto value = static_cast<unsigned char>(byte);
    if (special.find(byte) != std::string_view::npos ||
        ((choices.flags & Choices::escape_more) != 0 && value % 7 == choices.also % 7)) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", value);
      escaped += octal;
    } else {
      escaped += byte;
    }
  }
  return escaped;
}

// Overlay's escape of a name among its options: a backslash before a colon or a backslash (and
// a comma, which would end the option), and before any other byte where a user chose to.
std::string backslash_escaped(std::string_view name, const Choices &choices) {
  std::string escaped;
  for (const char byte : name) {
    const auto value = static_cast<unsigned char>(byte);
    if (byte == ':' || byte == '\\' || byte == ',' ||
        ((choices.flags & Choices::escape_more) != 0 && value % 7 == (choices.also / 7) % 7)) {
      escaped += '\\';
    }
    escaped += byte;
  }
  return escaped;
}

// Names written out as the kernel writes a mount table line and an overlay's options, parsed
// back.
void round_trip(const std::vector<std::string_view> &pieces) {
  const Choices choices = choices_from(pieces[0]);
  std::vector<std::string_view> names;
  for (std::size_t index = 1; index < pieces.size(); ++index) {
    if (!pieces[index].empty()) {
      names.push_back(pieces[index]);
    }
  }
  if (names.empty()) {
    return;
  }
  // Escaped in the mount table's fields, and in an option's value, where a comma would end it
  // and an equals sign start a value.
  constexpr std::string_view field_special = " \t\n\\";
  constexpr std::string_view option_special = ",= \t\n\\";

  const bool upper = (choices.flags & Choices::with_upper) != 0;
  const std::string_view upper_name = names[0];
  std::vector<std::string_view> lowers(names.begin() + (upper && names.size() > 1 ? 1 : 0),
                                       names.end());
  std::string_view data_layer;
  if ((choices.flags & Choices::with_data_layer) != 0 && lowers.size() > 1) {
    data_layer = lowers.back();
    lowers.pop_back();
  }
  std::vector<std::string_view> expected;
  if (upper) {
    expected.push_back(upper_name);
  }
  for (int time = 0; time < choices.repeats; ++time) {
    expected.insert(expected.end(), lowers.begin(), lowers.end());
  }

  std::vector<std::string> options{"rw"};
  const bool others = (choices.flags & Choices::with_other_options) != 0;
  if (others) {
    options.push_back("xino=off");
  }
  const std::string upper_option =
      "upperdir=" + octal_escaped(backslash_escaped(upper_name, choices), option_special, choices);
  if (upper && (choices.flags & Choices::upper_last) == 0) {
    options.push_back(upper_option);
  }
  if ((choices.flags & Choices::each_lower_an_option) != 0) {
    for (int time = 0; time < choices.repeats; ++time) {
      for (const std::string_view lower : lowers) {
        options.push_back("lowerdir+=" + octal_escaped(lower, option_special, choices));
        if (others && time == 0) {
          options.push_back("redirect_dir=on");
        }
      }
    }
    if (!data_layer.empty()) {
      options.push_back("datadir+=" + octal_escaped(data_layer, option_special, choices));
    }
  } else {
    std::string list;
    for (int time = 0; time < choices.repeats; ++time) {
      for (const std::string_view lower : lowers) {
        list += (list.empty() ? "" : ":") + backslash_escaped(lower, choices);
      }
    }
    if (!data_layer.empty()) {
      list += "::" + backslash_escaped(data_layer, choices);
    }
    options.push_back("lowerdir=" + octal_escaped(list, option_special, choices));
  }
  if (upper && (choices.flags & Choices::upper_last) != 0) {
    options.push_back(upper_option);
  }
  if (upper) {
    options.push_back("workdir=" + octal_escaped(backslash_escaped(names.back(), choices),
                                                 option_special, choices));
  }
  if (others) {
    options.push_back("index=off");
  }
  std::string joined;
  for (const std::string &option : options) {
    joined += (joined.empty() ? "" : ",") + option;
  }

  // The mount table's line: its number, its parent's, the device, the root within the file
  // system, the mount point, the mount's options, optional fields, a lone "-", then the file
  // system type, its source and its options.
  const std::string_view root = names.back();
  const std::string_view point = names[0];
  constexpr const char *optional[] = {" shared:1", " master:2", " propagate_from:3"};
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%" PRIu64 " 1 0:42 ", choices.id);
  std::string line = numbers + octal_escaped(root, field_special, choices) + " " +
                     octal_escaped(point, field_special, choices) + " rw,relatime";
  for (int index = 0; index < choices.optional_fields; ++index) {
    line += optional[index];
  }
  line +=
      " - overlay " + octal_escaped(names[names.size() / 2], field_special, choices) + " " + joined;

  const Mount mount = mount_of(line);
  check(mount.parsed, "parse_mount_line refuses a line as the kernel writes it");
  check(mount.line.id == choices.id && mount.root == root && mount.point == point &&
            mount.type == "overlay" && mount.options == joined,
        "parse_mount_line reads other fields than the kernel wrote");

  const Layers layers = layers_of(mount.options);
  if (options.size() > 2 * MOST_LAYERS || expected.size() > MOST_LAYERS) {
    check(layers.result == LayersResult::too_many,
          "overlay_layers reads more layers or options than it can hold");
  } else {
    check(
        layers.result == LayersResult::read &&
            std::equal(layers.names.begin(), layers.names.end(), expected.begin(), expected.end()),
        "overlay_layers reads other layers than the options name");
  }

  // The other files the program reads: a descriptor's fdinfo, a device's uevent and numbers.
  const std::string fdinfo = "pos:\t0\nflags:\t02100000\nmnt_id:\t" + std::to_string(choices.id) +
                             "\nino:\t" + std::to_string(choices.id % 977) + "\n";
  std::uint64_t id = 0;
  check(fdinfo_mount_id(Buffer(fdinfo).data, &id) && id == choices.id,
        "fdinfo_mount_id does not read the number on the mnt_id: line");

  const std::string_view device = names[0].substr(0, names[0].find('\n'));
  const std::string uevent =
      "MAJOR=7\nMINOR=3\nDEVNAME=" + std::string(names[0]) + "\nDEVTYPE=disk\n";
  Buffer uevent_buffer(uevent);
  const char *name = nullptr;
  const bool safe =
      !device.empty() && device[0] != '/' && device.find("..") == std::string_view::npos;
  check(uevent_device_name(uevent_buffer.data, &name) == safe && (!safe || name == device),
        "uevent_device_name does not read the DEVNAME line");

  const auto major = static_cast<std::uint32_t>(choices.id >> 32);
  const auto minor = static_cast<std::uint32_t>(choices.id);
  std::snprintf(numbers, sizeof numbers, "%" PRIu32 ":%" PRIu32 "\n", major, minor);
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  check(parse_numbers(Buffer(numbers).data, &first, &second) && first == major && second == minor,
        "parse_numbers does not read a device number back");
  std::snprintf(numbers, sizeof numbers, "%" PRIu64 "\n", choices.id);
  check(parse_numbers(Buffer(numbers).data, &first, nullptr) && first == choices.id,
        "parse_numbers does not read a number back");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  parse_as_text(bytes);
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start <= bytes.size();) {
    const std::size_t end = std::min(bytes.find('\0', start), bytes.size());
    pieces.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() > 1) {
    round_trip(pieces);
  }
  return 0;
}
