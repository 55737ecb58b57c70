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
  std::va_list again;
  va_copy(again, arguments);
  std::FILE *stream = channel == Channel::error ? stderr : stdout;
  const bool printed = std::vfprintf(stream, format, arguments) >= 0 && std::fflush(stream) == 0;
  if (!printed && channel == Channel::output_else_error) {
    std::vfprintf(stderr, format, again);
  }
  va_end(again);
  va_end(arguments);
}
