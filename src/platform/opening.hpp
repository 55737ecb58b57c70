// SPDX-License-Identifier: MIT
// What the program's one policy of opening (program/open_files.cpp) needs of a platform: opening
// and describing files, and telling whether writing one open file could change another. One body
// for each system: posix/ (with linux/ for what only Linux reveals) and windows/.
#pragma once

#include "platform/descriptor.hpp"
#include "platform/files.hpp"

#include <cstdio>

// What the command's two names stand for, among the descriptors that the process was started
// with; called before the program opens anything of its own.
Handovers find_handovers(const char *input_name, const char *output_name);

enum class Access { read, write };

Descriptor open_for_reading(const char *name);

// Opens the output by its name for writing, creating it if it is missing, without cutting it.
// `*created` says whether this open made a new file, which then cannot be anything that was
// there before, the input among them.
Descriptor open_for_writing(const char *name, bool *created);

// Removes the file that open_for_writing has just created as `descriptor`, if the name still
// leads to it, on a path that leaves the output unwritten.
void remove_created(const char *name, int descriptor);

// A descriptor of the program's own for the one handed over, sharing its position and its flags,
// if it is open for `access`; closing it leaves the handed-over one open (standard output among
// them, for the messages). It is never opened anew by a name, for a mode its owner did not give.
Descriptor adopt(int handed_over, Access access);

// Whether the descriptor is open for `access` (posix/inherited_descriptors.cpp).
bool open_for(int descriptor, Access access);

// The one look at an open file; false when even that fails.
bool describe(int descriptor, FileDescription *description);

bool is_directory(const FileDescription &description);
bool is_regular(const FileDescription &description);

// Whether writing the open file `descriptor` (described by `description`) could change the input;
// for an input that could not be described, as far as the written file's kind alone tells.
Sharing compare_with_input(const InputFile &input, int descriptor,
                           const FileDescription &description);

// Whether writing the open file `descriptor` could change the file that `name` leads to, which
// is looked at without being opened for reading; true where that cannot be told.
bool may_share_storage_with_name(int descriptor, const FileDescription &description,
                                 const char *name);

// Whether the input is a disk: storage that files are kept in, a volume or a disk read whole, so
// that even a file that is created now may lie within it and is compared with it.
bool input_is_disk(const InputFile &input);

// Whether `name` names the open input: only used to choose the message after the output could
// not be opened, never to decide what may be cut.
bool names_input(const char *name, const InputFile &input);

// Cuts an output opened by its name to zero length in place, as "wb" does: the file, its links
// and its mode stay.
bool cut_to_zero(int descriptor);

// A stream over the descriptor, which it then owns; null on failure, the descriptor still open.
std::FILE *open_stream(Descriptor &descriptor, const char *mode);
