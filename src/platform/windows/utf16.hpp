// SPDX-License-Identifier: MIT
// Windows hands the program its arguments, and takes file names and console text, in UTF-16; the
// program keeps them as WTF-8 (wtf8.hpp), so that a name comes back to the file calls as the very
// units it was given, valid UTF-16 or not. The system's wide characters are those units, so they
// pass between the two types unchanged, with no conversion.
#pragma once

#include <string>
#include <string_view>

static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline const wchar_t *wide(const std::u16string &units) {
  return reinterpret_cast<const wchar_t *>(units.c_str());
}

inline std::u16string_view units_of(const wchar_t *text) {
  return std::u16string_view(reinterpret_cast<const char16_t *>(text));
}
