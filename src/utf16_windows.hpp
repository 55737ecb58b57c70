// SPDX-License-Identifier: MIT
// Windows hands the program its arguments, and takes file names and console text, in UTF-16; the
// program keeps them as WTF-8 (wtf8.hpp), so that a name comes back to the file calls as the very
// units it was given, valid UTF-16 or not. The one conversion each way (utf16_windows.cpp).
#pragma once

#include <string>
#include <string_view>

std::wstring to_utf16(std::string_view text);
std::string to_wtf8(std::wstring_view text);
