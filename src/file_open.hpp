// SPDX-License-Identifier: MIT
// What open_files.cpp needs of the platform to open the two files. The calls of the operating
// system are in file_open_posix.cpp or file_open_windows.cpp, those of the way bytes move in
// block_io_descriptors.cpp or block_io_streams.cpp; the build picks one of each.
#pragma once

#include "descriptor.hpp"
#include "file_io.hpp"

// From the operating system's file (file_open_posix.cpp, file_open_windows.cpp):

enum class Access { read, write };

Descriptor open_for_reading(const char *name);

// Opens the output by its name for writing, creating it if it is missing, without cutting it.
// `*created` says whether this open made a new file, which then cannot be anything that was
// there before, the input among them.
Descriptor open_for_writing(const char *name, bool *created);

// Removes the file that open_for_writing has just created as `descriptor`, if the name still
// leads to it, on a path that leaves the output unwritten.
void remove_created(const char *name, int descriptor);

// A descriptor of the program's own for the `inherited` one, sharing its position and its flags,
// if it is open for `access`; closing it leaves the inherited one open (standard output among
// them, for the messages). It is never opened anew by a name, for a mode its owner did not give.
Descriptor adopt(int inherited, Access access);

// Whether the descriptor is open for `access` (inherited_descriptors_posix.cpp).
bool open_for(int descriptor, Access access);

// The one look at an open file; false when even that fails.
bool describe(int descriptor, FileDescription *description);

bool is_directory(const FileDescription &description);
bool is_regular(const FileDescription &description);

enum class Storage { separate, shared, cannot_tell };

// Whether writing the open file `descriptor` (described by `description`) could change the input.
Storage compare_with_input(const InputFile &input, int descriptor,
                           const FileDescription &description);

// Whether writing the open file `descriptor` could change the file that `name` leads to, which
// is looked at without being opened for reading; true where that cannot be told.
bool may_share_storage_with_name(int descriptor, const FileDescription &description,
                                 const char *name);

// Whether the input is storage that files are kept in, a volume or a disk read whole, so that
// even a file that is created now may lie within it and is compared with it.
bool holds_files(const InputFile &input);

// Whether `name` names the open input: only used to choose the message after the output could
// not be opened, never to decide what may be cut.
bool names_input(const char *name, const InputFile &input);

// Cuts an output opened by its name to zero length in place, as "wb" does: the file, its links
// and its mode stay.
bool cut_to_zero(int descriptor);

// A stream over the descriptor, which it then owns; null on failure, the descriptor still open.
std::FILE *open_stream(Descriptor &descriptor, const char *mode);

// From the way bytes move (block_io_descriptors.cpp, block_io_streams.cpp):

// Whether the program asks the file system where the holes of a file of this description are.
bool asks_for_holes(const FileStatus &status);

// Readies a freshly opened stream for the block reads and writes: where bytes move through the
// streams, their own buffering is turned off (the program has a buffer of its own), and the reads
// of an input with a readable length stop there; where they move through the descriptors, the
// kernel is told that the input will be read front to back.
void ready_input(std::FILE *file, const FileDescription &description);
void ready_output(std::FILE *file);

// Whether holes can be left in `output` by moving its position past them: a regular file, not
// open for appending (where every write lands at the end), standing at or past its end (where no
// bytes of its own would show through a hole).
bool takes_holes(std::FILE *output, const FileDescription &description);
