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
// would end it. Returns how much of `text` is left: all of it where the handle took nothing (it is
// no console: a file, a pipe, NUL and a serial port fail the call before writing), none once it
// took every unit, and where a call failed part way, the rest, so that it still goes out as bytes.
std::string write_to_console(HANDLE console, const std::string &text) {
  const std::u16string units = utf16_from_wtf8(text);
  std::u16string lines;
  for (const char16_t unit : units) {
    if (unit == u'\n') {
      lines += u'\r';
    }
    lines += unit;
  }
  std::size_t done = 0;
  while (done < lines.size()) {
    DWORD written = 0;
    if (!WriteConsoleW(console, wide(lines) + done, static_cast<DWORD>(lines.size() - done),
                       &written, nullptr) ||
        written == 0) {
      break;
    }
    done += written;
  }
  if (done == 0) {
    return text;
  }
  // The rest, without the CRs that the text stream puts back (a unit cut from its pair is a
  // surrogate of its own, shown as U+FFFD).
  std::u16string rest;
  for (std::size_t index = done; index < lines.size(); ++index) {
    if (!(lines[index] == u'\r' && index + 1 < lines.size() && lines[index + 1] == u'\n')) {
      rest += lines[index];
    }
  }
  return wtf8_from_utf16(rest);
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

  // Only a character device may be a console. GetConsoleMode would tell, but only of a handle
  // that may read, and standard output may be a console's handle for writing alone: the console
  // is tried instead, which refuses what is none.
  const bool output = channel != Channel::error;
  const HANDLE handle = GetStdHandle(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  std::string left = text;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
      GetFileType(handle) == FILE_TYPE_CHAR) {
    left = write_to_console(handle, text);
  }
  const std::string shown = utf8_for_display(left);
  std::fwrite(shown.data(), 1, shown.size(), output ? stdout : stderr);
}
