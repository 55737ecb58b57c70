// SPDX-License-Identifier: MIT
// Messages where standard output takes the program's text as it is, a terminal included: the
// bytes of a name are printed as they were given.
#include "platform/messages.hpp"

#include <cstdarg>
#include <cstdio>

void print_message(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
}
