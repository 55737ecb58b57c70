// SPDX-License-Identifier: MIT
// Messages on Windows. The program's text is UTF-8 (WTF-8 where a name is not valid UTF-16), but
// a console shows bytes in its own code page, seldom UTF-8 (437 or 850 in much of the world),
// where a name such as café would come out garbled. On a console the message is therefore written
// as UTF-16 with WriteConsoleW, which shows every character whatever the code page, and a name's
// units as they were given. A file or a pipe gets UTF-8, as scripts read it, through the text
// stream, which ends the line with CR LF: a name's unpaired surrogate, which UTF-8 cannot hold,
// is U+FFFD there.
#include "platform/messages.hpp"
#include "platform/windows/utf16.hpp"
#include "platform/windows/wtf8.hpp"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <windows.h>

namespace {

// Writes the message to the console as UTF-16, each line ended with CR LF as the text stream
// would end it. False when nothing could be written, so that the bytes can still go out.
bool write_to_console(HANDLE console, const std::string &text) {
  const std::u16string units = utf16_from_wtf8(text);
  if (units.empty()) {
    return false;
  }
  std::u16string lines;
  for (const char16_t unit : units) {
    if (unit == u'\n') {
      lines += u'\r';
    }
    lines += unit;
  }
  const wchar_t *rest = wide(lines);
  std::size_t left = lines.size();
  bool wrote_some = false;
  while (left > 0) {
    DWORD written = 0;
    if (!WriteConsoleW(console, rest, static_cast<DWORD>(left), &written, nullptr) ||
        written == 0) {
      return wrote_some;
    }
    wrote_some = true;
    rest += written;
    left -= written;
  }
  return true;
}

} // namespace

void print_message(Channel channel, const char *format, ...) {
  if (channel == Channel::none) {
    return;
  }
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list measuring;
  va_copy(measuring, arguments);
  const int size = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) {
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  }
  va_end(arguments);

  // Only a console handle has a console mode: files, pipes and devices fail the call.
  const HANDLE handle =
      GetStdHandle(channel == Channel::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) &&
      write_to_console(handle, text)) {
    return;
  }
  const std::string shown = utf8_for_display(text);
  std::fwrite(shown.data(), 1, shown.size(), channel == Channel::output ? stdout : stderr);
}
