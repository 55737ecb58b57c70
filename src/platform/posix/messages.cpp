// SPDX-License-Identifier: MIT
// Messages where the standard streams take the program's text as it is, a terminal included:
// the bytes of a name are printed as they were given.
#include "platform/messages.hpp"

#include <cstdarg>
#include <cstdio>

void print_message(Channel channel, const char *format, ...) {
  if (channel == Channel::none) {
    return;
  }
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(channel == Channel::output ? stdout : stderr, format, arguments);
  va_end(arguments);
}
