// SPDX-License-Identifier: MIT
// The program's messages on standard output. Each system writes them in a file of its own:
// posix/messages.cpp formats them straight onto the stream; windows/messages.cpp hands them to a
// console as UTF-16, so that a name shows right whatever the console's code page.
#pragma once

// Prints one message, formatted as printf formats it: a fixed text, with a file name for its %s.
[[gnu::format(printf, 1, 2)]] void print_message(const char *format, ...);
