// SPDX-License-Identifier: MIT
// The program's messages. Each system writes them in a file of its own: posix/messages.cpp
// formats them straight onto the stream; windows/messages.cpp hands them to a console as UTF-16,
// so that a name shows right whatever the console's code page.
#pragma once

// Where a message goes: standard output, the messages' own channel; standard error, where
// standard output may keep its bytes where the input does; nowhere, where both may. Where both
// would do, standard output, and standard error where standard output takes no message (a full
// device, a stream that fails).
enum class Channel { output, error, output_else_error, none };

// Prints one message, formatted as printf formats it: a fixed text, with a file name for its %s.
[[gnu::format(printf, 2, 3)]] void print_message(Channel channel, const char *format, ...);
