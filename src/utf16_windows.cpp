// SPDX-License-Identifier: MIT
// The units move unchanged between the system's wide characters and the portable conversion's:
// both are UTF-16 code units on Windows.
#include "utf16_windows.hpp"
#include "wtf8.hpp"

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring to_utf16(std::string_view text) {
  const std::u16string units = utf16_from_wtf8(text);
  std::wstring wide(units.size(), L'\0');
  for (std::size_t index = 0; index < units.size(); ++index) {
    wide[index] = static_cast<wchar_t>(units[index]);
  }
  return wide;
}

std::string to_wtf8(std::wstring_view text) {
  std::u16string units(text.size(), u'\0');
  for (std::size_t index = 0; index < text.size(); ++index) {
    units[index] = static_cast<char16_t>(text[index]);
  }
  return wtf8_from_utf16(units);
}
