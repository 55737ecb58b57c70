// SPDX-License-Identifier: MIT
#include "platform/windows/wtf8.hpp"

#include <cstddef>

namespace {

constexpr char16_t replacement = u'\uFFFD';

bool is_high_surrogate(char32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(char32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void append_byte(std::string &text, char32_t value) {
  text += static_cast<char>(static_cast<unsigned char>(value));
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the form that `lead` opens and the range its second byte must lie in, which
// excludes the overlong forms and those beyond U+10FFFF (surrogates are let through); zero for a
// byte that opens no form.
struct Form {
  std::size_t length;
  unsigned char second_low;
  unsigned char second_high;
};

Form form_of(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) {
    return {2, 0x80, 0xBF};
  }
  if (lead == 0xE0) {
    return {3, 0xA0, 0xBF};
  }
  if (lead >= 0xE1 && lead <= 0xEF) {
    return {3, 0x80, 0xBF};
  }
  if (lead == 0xF0) {
    return {4, 0x90, 0xBF};
  }
  if (lead >= 0xF1 && lead <= 0xF3) {
    return {4, 0x80, 0xBF};
  }
  if (lead == 0xF4) {
    return {4, 0x80, 0x8F};
  }
  return {0, 0, 0};
}

// Whether `text` starts with a surrogate's three-byte form: ED, then A0 to BF, then a
// continuation byte.
bool starts_with_surrogate_form(std::string_view text) {
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xED &&
         static_cast<unsigned char>(text[1]) >= 0xA0 &&
         static_cast<unsigned char>(text[1]) <= 0xBF &&
         is_continuation(static_cast<unsigned char>(text[2]));
}

} // namespace

std::string wtf8_from_utf16(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  for (std::size_t index = 0; index < units.size(); ++index) {
    char32_t value = units[index];
    if (value < 0x80) {
      append_byte(text, value);
    } else if (value < 0x800) {
      append_byte(text, 0xC0 | (value >> 6));
      append_byte(text, 0x80 | (value & 0x3F));
    } else if (is_high_surrogate(value) && index + 1 < units.size() &&
               is_low_surrogate(units[index + 1])) {
      value = 0x10000 + ((value - 0xD800) << 10) + (static_cast<char32_t>(units[++index]) - 0xDC00);
      append_byte(text, 0xF0 | (value >> 18));
      append_byte(text, 0x80 | ((value >> 12) & 0x3F));
      append_byte(text, 0x80 | ((value >> 6) & 0x3F));
      append_byte(text, 0x80 | (value & 0x3F));
    } else {
      append_byte(text, 0xE0 | (value >> 12));
      append_byte(text, 0x80 | ((value >> 6) & 0x3F));
      append_byte(text, 0x80 | (value & 0x3F));
    }
  }
  return text;
}

std::u16string utf16_from_wtf8(std::string_view text) {
  std::u16string units;
  units.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    if (lead < 0x80) {
      units += static_cast<char16_t>(lead);
      ++index;
      continue;
    }
    const Form form = form_of(lead);
    // The bytes that belong to the form, up to the first that does not: a form cut short is one
    // replacement, and the byte that cut it starts afresh.
    std::size_t taken = 1;
    char32_t value = lead & (0x7F >> form.length);
    while (taken < form.length && index + taken < text.size()) {
      const auto byte = static_cast<unsigned char>(text[index + taken]);
      const bool fits =
          taken == 1 ? byte >= form.second_low && byte <= form.second_high : is_continuation(byte);
      if (!fits) {
        break;
      }
      value = (value << 6) | (byte & 0x3F);
      ++taken;
    }
    index += taken;
    if (form.length == 0 || taken < form.length) {
      units += replacement;
    } else if (value >= 0x10000) {
      units += static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(value);
    }
  }
  return units;
}

std::string utf8_for_display(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t index = 0;
  while (index < text.size()) {
    if (starts_with_surrogate_form(text.substr(index))) {
      shown += "\xEF\xBF\xBD";
      index += 3;
    } else {
      shown += text[index];
      ++index;
    }
  }
  return shown;
}
