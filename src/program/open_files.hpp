// SPDX-License-Identifier: MIT
// Opening the input and the output, and what the messages on standard output may be written to:
// the one policy of the program, over each platform's calls (opening.hpp).
#pragma once

#include "platform/files.hpp"
#include "platform/messages.hpp"

// Opens an existing file for binary reading, or, where it was handed over, that descriptor, to be
// read from where its owner left it; and describes it (one fstat). A directory counts as a file
// that cannot be opened. `file` is null on failure.
InputFile open_input(const char *name, Handover handover);

enum class OutputResult { opened, is_input, failed };

// Opens or creates the output for binary writing without cutting it, makes sure that writing the
// file it opened cannot change the open `input` (the same file, or storage that the system shows
// under another name), and only then cuts a regular file to zero length in place (a pipe or a
// device is written as it is). Deciding on the opened file, not on a second look-up of its name,
// leaves no window in which another file could take the name's place. When that cannot be told,
// nothing is cut and the result is `failed`. A file that this open creates cannot be the input
// and is never compared; on a failure after that, it is removed again. A descriptor handed over
// is written where its owner left it and never cut. Sets `*output` only on `opened`.
OutputResult open_output(const char *name, Handover handover, const InputFile &input,
                         OutputFile *output);

// Where a message about the open `input` may go, so that it never lands in the input: standard
// output, unless it may keep its bytes where the input does (or that cannot be told); then
// standard error, unless that may too; then nowhere. Asked only where there is a message.
Channel message_channel(const InputFile &input);

// The same for an input that could not be opened, known by its `name` alone: a standard stream
// may be that very file (one that this user may append to but not read).
Channel message_channel_for_name(const char *name);
