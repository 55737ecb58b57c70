// SPDX-License-Identifier: MIT
#include "platform/linux/system_text.hpp"

#include <charconv>
#include <cstring>

namespace {

// Cuts the next word off `*text` at `separator`, in place; null when there is none left.
char *next_word(char **text, char separator) {
  char *word = *text;
  if (*word == '\0') {
    return nullptr;
  }
  char *end = std::strchr(word, separator);
  *text = end == nullptr ? word + std::strlen(word) : end + 1;
  if (end != nullptr) {
    *end = '\0';
  }
  return word;
}

// A decimal number at `text`, up to `*end`; false without digits or beyond 64 bits.
bool parse_number(const char *text, std::uint64_t *number, const char **end) {
  const std::from_chars_result read = std::from_chars(text, text + std::strlen(text), *number);
  *end = read.ptr;
  return read.ec == std::errc();
}

// Undoes the escapes of a backslash before any character, in place, up to `stop` (or the end).
// Returns where it stopped in the original text.
char *unescape_backslashes(char *text, char stop) {
  char *to = text;
  char *from = text;
  for (; *from != '\0' && *from != stop; ++from) {
    if (from[0] == '\\' && from[1] != '\0') {
      ++from;
    }
    *to++ = *from;
  }
  // The name ends where its unescaped bytes end; the stop itself is the caller's.
  char *stopped = from;
  if (to < stopped) {
    *to = '\0';
  }
  return stopped;
}

// Where the value of the first line that starts with `key` begins, or null without one.
const char *value_of(const char *text, const char *key) {
  const std::size_t length = std::strlen(key);
  for (const char *line = text;; ++line) {
    if (std::strncmp(line, key, length) == 0) {
      return line + length;
    }
    line = std::strchr(line, '\n');
    if (line == nullptr) {
      return nullptr;
    }
  }
}

} // namespace

void unescape_octal(char *text) {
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

bool parse_mount_line(char *line, MountLine *mount) {
  char *rest = line;
  const char *id = next_word(&rest, ' ');
  const char *end = nullptr;
  if (id == nullptr || !parse_number(id, &mount->id, &end) || *end != '\0') {
    return false;
  }
  // Its parent's number and the device number.
  if (next_word(&rest, ' ') == nullptr || next_word(&rest, ' ') == nullptr) {
    return false;
  }
  mount->root = next_word(&rest, ' ');
  mount->point = next_word(&rest, ' ');
  if (mount->root == nullptr || mount->point == nullptr) {
    return false;
  }
  // The mount's own options and a varying number of optional fields, up to a lone "-".
  for (;;) {
    const char *field = next_word(&rest, ' ');
    if (field == nullptr) {
      return false;
    }
    if (std::strcmp(field, "-") == 0) {
      break;
    }
  }
  mount->type = next_word(&rest, ' ');
  const char *source = next_word(&rest, ' ');
  mount->options = next_word(&rest, ' ');
  if (mount->type == nullptr || source == nullptr || mount->options == nullptr) {
    return false;
  }
  unescape_octal(mount->root);
  unescape_octal(mount->point);
  return true;
}

LayersResult overlay_layers(char *options, const char *(&layers)[MOST_LAYERS], int *count) {
  *count = 0;
  // The options apart, their escapes undone; an overlay has a few options besides its layers,
  // which may be given one to an option.
  constexpr int most_options = 2 * MOST_LAYERS;
  char *values[most_options];
  int value_count = 0;
  for (char *rest = options; *rest != '\0';) {
    if (value_count == most_options) {
      return LayersResult::too_many;
    }
    values[value_count] = next_word(&rest, ',');
    unescape_octal(values[value_count++]);
  }
  // The upper layer first, then the lower ones in order. Every overlay has a lower layer: options
  // that name none are not an overlay's.
  int upper_count = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      upper_count = *count;
    }
    for (int index = 0; index < value_count; ++index) {
      char *option = values[index];
      const bool upper = std::strncmp(option, "upperdir=", 9) == 0;
      const bool one = std::strncmp(option, "lowerdir+=", 10) == 0;
      const bool lower = one || std::strncmp(option, "lowerdir=", 9) == 0;
      if ((pass == 0 && !upper) || (pass == 1 && !lower)) {
        continue;
      }
      char *name = std::strchr(option, '=') + 1;
      if (upper || one) {
        if (upper) {
          *unescape_backslashes(name, '\0') = '\0';
        }
        if (*name == '\0') {
          return LayersResult::malformed;
        }
        if (*count == MOST_LAYERS) {
          return LayersResult::too_many;
        }
        layers[(*count)++] = name;
        continue;
      }
      // Names apart by colons; a double colon ends those that a name can reach.
      for (;;) {
        char *stop = unescape_backslashes(name, ':');
        const bool more = *stop == ':';
        *stop = '\0';
        if (*name == '\0') {
          break;
        }
        if (*count == MOST_LAYERS) {
          return LayersResult::too_many;
        }
        layers[(*count)++] = name;
        if (!more) {
          break;
        }
        name = stop + 1;
      }
    }
  }
  return *count > upper_count ? LayersResult::read : LayersResult::malformed;
}

bool fdinfo_mount_id(const char *text, std::uint64_t *id) {
  const char *line = value_of(text, "mnt_id:");
  if (line == nullptr) {
    return false;
  }
  while (*line == '\t' || *line == ' ') {
    ++line;
  }
  const char *end = nullptr;
  return parse_number(line, id, &end) && (*end == '\n' || *end == '\0');
}

bool uevent_device_name(char *text, const char **name) {
  const char *value = value_of(text, "DEVNAME=");
  if (value == nullptr) {
    return false;
  }
  char *line = text + (value - text);
  char *end = std::strchr(line, '\n');
  if (end != nullptr) {
    *end = '\0';
  }
  if (*line == '\0' || std::strstr(line, "..") != nullptr || line[0] == '/') {
    return false;
  }
  *name = line;
  return true;
}

bool parse_numbers(const char *text, std::uint64_t *first, std::uint64_t *second) {
  const char *end = nullptr;
  if (!parse_number(text, first, &end)) {
    return false;
  }
  if (second != nullptr) {
    if (*end != ':' || !parse_number(end + 1, second, &end)) {
      return false;
    }
  }
  return (*end == '\n' && end[1] == '\0') || *end == '\0';
}
