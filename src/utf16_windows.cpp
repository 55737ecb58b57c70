// SPDX-License-Identifier: MIT
// The units move unchanged between the system's wide characters and the portable conversion's:
// both are UTF-16 code units on Windows.
#include "utf16_windows.hpp"
#include "wtf8.hpp"

static_assert(sizeof(wchar_t) == sizeof(char16_t));

std::wstring to_utf16(std::string_view text) {
  const std::u16string units = utf16_from_wtf8(text);
  return std::wstring(units.begin(), units.end());
}

std::string to_wtf8(std::wstring_view text) {
  return wtf8_from_utf16(std::u16string(text.begin(), text.end()));
}
