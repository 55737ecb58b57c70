// SPDX-License-Identifier: MIT
// Windows names are sequences of UTF-16 code units that need not be valid UTF-16: NTFS keeps an
// unpaired surrogate in a name like any other unit. The program keeps names as WTF-8 (UTF-8
// generalized so that an unpaired surrogate has its own three-byte form, ED A0 80 to ED BF BF),
// which gives the file calls back the very units they were given. Written without any call of
// the system, so that it is tested on every build.
#pragma once

#include <string>
#include <string_view>

// Every sequence of units, valid or not: a pair as its four-byte form, an unpaired surrogate as
// its three-byte form.
std::string wtf8_from_utf16(std::u16string_view units);

// The exact inverse of wtf8_from_utf16. Total on any bytes: a surrogate's three-byte form is its
// unit whatever follows it, and each maximal ill-formed part (a stray continuation byte, an
// overlong, cut or out-of-range form) is one U+FFFD. Neither can come from wtf8_from_utf16.
std::u16string utf16_from_wtf8(std::string_view text);

// The text for a reader of UTF-8: each unpaired surrogate's form becomes U+FFFD's (EF BF BD), and
// every other byte stays as it is.
std::string utf8_for_display(std::string_view text);
