// SPDX-License-Identifier: MIT
// Holds the names kept as WTF-8 to what the program relies on, for any input. The fuzzer's bytes,
// taken two at a time as UTF-16 code units, come back from WTF-8 as the very same units. Taken
// as bytes, they read as some units, which then make a round trip of their own. And the text
// shown to a reader of UTF-8 is as long as the text, with no surrogate's form left in it.
#include "platform/windows/wtf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_wtf8: %s\n", what);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::u16string units;
  for (std::size_t at = 0; at + 1 < size; at += 2) {
    units += static_cast<char16_t>(data[at] | data[at + 1] << 8);
  }
  const std::string wtf8 = wtf8_from_utf16(units);
  check(utf16_from_wtf8(wtf8) == units, "units did not come back from their WTF-8");

  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const std::u16string read = utf16_from_wtf8(bytes);
  check(read.size() <= bytes.size(), "more units than bytes");
  check(utf16_from_wtf8(wtf8_from_utf16(read)) == read, "read units did not come back");

  const std::string shown = utf8_for_display(wtf8);
  check(shown.size() == wtf8.size(), "the shown text changed length");
  for (std::size_t at = 0; at + 1 < shown.size(); ++at) {
    const auto lead = static_cast<unsigned char>(shown[at]);
    const auto next = static_cast<unsigned char>(shown[at + 1]);
    check(!(lead == 0xED && next >= 0xA0 && next <= 0xBF), "a surrogate's form was shown");
  }
  return 0;
}
