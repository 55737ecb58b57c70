// SPDX-License-Identifier: MIT
// Windows hands the program its arguments, and takes file names and console text, in UTF-16; the
// program works in UTF-8. The one conversion each way (utf16_windows.cpp).
#pragma once

#include <string>
#include <string_view>

std::wstring to_utf16(std::string_view text);
std::string to_utf8(std::wstring_view text);
