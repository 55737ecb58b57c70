// SPDX-License-Identifier: MIT
// Unit tests of the names kept as WTF-8: UTF-16 of any units to bytes and back, exactly, on every
// boundary of the forms; the bytes that cannot come from UTF-16 read as replacements; and the
// text shown to a reader of UTF-8.
#include "platform/windows/wtf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each row is checked in both directions: units must encode to exactly bytes, and bytes must
// decode to exactly units. A row therefore belongs here only if its bytes are the one form the
// encoder gives; bytes that decode to something but are never produced go in ill_formed.
struct Encoded {
  const char *what;
  std::u16string units;
  std::string bytes;
};

const std::vector<Encoded> encoded = {
    {"nothing", u"", ""},
    {"ASCII", u"in.bin", "in.bin"},
    {"null unit", std::u16string(1, u'\0'), std::string(1, '\0')},
    {"last one-byte form", u"\u007F", "\x7F"},
    {"first two-byte form", u"\u0080", "\xC2\x80"},
    {"last two-byte form", u"\u07FF", "\xDF\xBF"},
    {"first three-byte form", u"\u0800", "\xE0\xA0\x80"},
    {"last unit before the surrogates", u"\uD7FF", "\xED\x9F\xBF"},
    {"first unit after the surrogates", u"\uE000", "\xEE\x80\x80"},
    {"replacement character", u"\uFFFD", "\xEF\xBF\xBD"},
    {"last unit", u"\uFFFF", "\xEF\xBF\xBF"},
    {"first pair", {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
    {"last pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
    {"a pair in a name",
     {u'a', 0xD83D, 0xDE00, u'b'},
     "a\xF0\x9F\x98\x80"
     "b"},
    {"lone first high surrogate", {0xD800}, "\xED\xA0\x80"},
    {"lone last high surrogate", {0xDBFF}, "\xED\xAF\xBF"},
    {"lone first low surrogate", {0xDC00}, "\xED\xB0\x80"},
    {"lone last low surrogate", {0xDFFF}, "\xED\xBF\xBF"},
    {"high surrogate at the end", {u's', 0xD800}, "s\xED\xA0\x80"},
    {"high surrogate before a letter", {0xD800, u'x'}, "\xED\xA0\x80x"},
    {"high surrogate before a non-surrogate", {0xDBFF, 0xE000}, "\xED\xAF\xBF\xEE\x80\x80"},
    {"low before high is no pair", {0xDC00, 0xD800}, "\xED\xB0\x80\xED\xA0\x80"},
    {"two highs, then a low", {0xD800, 0xD800, 0xDC00}, "\xED\xA0\x80\xF0\x90\x80\x80"},
    {"a pair, then a low", {0xD800, 0xDC00, 0xDC00}, "\xF0\x90\x80\x80\xED\xB0\x80"},
    {"name with an unpaired surrogate",
     {u's', 0xD800, u'.', u'b', u'i', u'n'},
     "s\xED\xA0\x80.bin"},
};

TEST(Wtf8, EncodesEveryFormAndDecodesItBack) {
  for (const Encoded &row : encoded) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(wtf8_from_utf16(row.units), row.bytes);
    // Decoding starts from the row's bytes, not from the encoder's result, so an error that both
    // directions share cannot cancel itself out.
    EXPECT_EQ(utf16_from_wtf8(row.bytes), row.units);
  }
}

TEST(Wtf8, EverySingleUnitTakesItsFormAndComesBack) {
  // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and never end the loop.
  for (unsigned value = 0; value <= 0xFFFF; ++value) {
    const std::u16string units(1, static_cast<char16_t>(value));
    const std::string bytes = wtf8_from_utf16(units);
    // A single unit never takes four bytes, as that form needs a surrogate pair; a lone surrogate
    // such as 0xD800 falls in the three-byte range.
    const std::size_t length = value < 0x80 ? 1 : value < 0x800 ? 2 : 3;
    ASSERT_EQ(bytes.size(), length) << std::hex << value;
    ASSERT_EQ(utf16_from_wtf8(bytes), units) << std::hex << value;
  }
}

// Three units are joined, not two, so that a pair also meets a neighbour on either side: D800 D800
// DC00 must come back as a lone high and a pair, D800 DC00 DC00 as a pair and a lone low. The 15
// boundaries give 3375 strings.
TEST(Wtf8, EveryPairOfBoundaryUnitsComesBack) {
  const std::u16string boundaries = {0x0000, u'x',   0x007F, 0x0080, 0x07FF, 0x0800, 0xD7FF, 0xD800,
                                     0xDB7F, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
  for (const char16_t first : boundaries) {
    for (const char16_t second : boundaries) {
      for (const char16_t third : boundaries) {
        const std::u16string units = {first, second, third};
        // The unary plus in the message promotes each unit to an integer, so that it prints as a
        // hex number.
        ASSERT_EQ(utf16_from_wtf8(wtf8_from_utf16(units)), units)
            << std::hex << +first << ' ' << +second << ' ' << +third;
      }
    }
  }
}

// These rows hold for decoding alone, since the units do not encode back to the same bytes: a
// replacement becomes EF BF BD, and D800 DC00 becomes the four bytes F0 90 80 80.
struct Decoded {
  const char *what;
  std::string bytes;
  std::u16string units;
};

// Bytes that no UTF-16 gives: each maximal ill-formed part is one replacement, and the byte
// after it starts afresh.
const std::vector<Decoded> ill_formed = {
    {"first stray continuation byte", "\x80", u"\uFFFD"},
    {"last stray continuation byte",
     "a\xBF"
     "b",
     u"a\uFFFDb"},
    {"overlong two-byte lead C0", "\xC0\x80", u"\uFFFD\uFFFD"},
    {"overlong two-byte lead C1", "\xC1\xBF", u"\uFFFD\uFFFD"},
    {"two-byte form cut at the end", "\xC2", u"\uFFFD"},
    {"two-byte form cut by a letter", "\xC2x", u"\uFFFDx"},
    {"two-byte form cut by a lead", "\xDF\xC2\x80", u"\uFFFD\u0080"},
    {"overlong three-byte form", "\xE0\x9F\xBF", u"\uFFFD\uFFFD\uFFFD"},
    {"three-byte form cut after two", "\xE1\x80", u"\uFFFD"},
    {"three-byte form cut by a letter", "\xEF\xBFx", u"\uFFFDx"},
    {"surrogate's form cut", "\xED\xA0", u"\uFFFD"},
    {"overlong four-byte form", "\xF0\x8F\xBF\xBF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"four-byte form past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead F5 opens no form", "\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead FE", "\xFE", u"\uFFFD"},
    {"lead FF", "\xFF", u"\uFFFD"},
    {"four-byte form cut after three", "\xF0\x90\x80", u"\uFFFD"},
    {"four-byte form cut by a letter", "\xF3\xBF\xBFx", u"\uFFFDx"},
    {"first four-byte form after a cut one", "\xF1\xF0\x90\x80\x80", {0xFFFD, 0xD800, 0xDC00}},
    // Each surrogate's form is its own unit, whatever follows: two of them make a pair.
    {"a pair as two three-byte forms", "\xED\xA0\x80\xED\xB0\x80", {0xD800, 0xDC00}},
};

// The number of replacements matters as much as their presence. E1 80 is a valid start cut short
// and gives one, while in E0 9F BF the 9F cannot follow E0, so each of the three bytes gives its
// own.
TEST(Wtf8, ReadsBytesThatNoUtf16GivesAsReplacements) {
  for (const Decoded &row : ill_formed) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(utf16_from_wtf8(row.bytes), row.units);
  }
}

// Two adjacent surrogate forms show as two replacements and are not joined, although
// utf16_from_wtf8 makes a pair of the same bytes.
TEST(Wtf8, ShowsEachUnpairedSurrogateAsAReplacement) {
  const std::vector<std::pair<std::string, std::string>> shown = {
      {"s\xED\xA0\x80.bin", "s\xEF\xBF\xBD.bin"},
      {"\xED\xBF\xBF", "\xEF\xBF\xBD"},
      {"\xED\xA0\x80\xED\xB0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},
      // Bytes that no UTF-16 gives stay as they are.
      {"\xED\xA0", "\xED\xA0"},
      {"\xED\xA0x", "\xED\xA0x"},
      {"\xFF\x80", "\xFF\x80"},
  };
  for (const auto &[text, expected] : shown) {
    EXPECT_EQ(utf8_for_display(text), expected);
  }
  for (unsigned value = 0; value <= 0xFFFF; ++value) {
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    const std::u16string units(1, static_cast<char16_t>(value));
    // The expected text comes from the encoder as well, so this sweep relies on the tests above to
    // pin its bytes. It checks that 0xD7FF and 0xE000, on either side of the surrogates, pass
    // unchanged.
    ASSERT_EQ(utf8_for_display(wtf8_from_utf16(units)),
              wtf8_from_utf16(surrogate ? u"\uFFFD" : units))
        << std::hex << value;
  }
}

} // namespace
