// SPDX-License-Identifier: MIT
// Opening the input and the output: what is opened, in what order it is checked, and when the
// output may be cut. The same on every platform; only the calls in opening.hpp differ.
#include "program/open_files.hpp"

#include "platform/opening.hpp"
#include "platform/transfer.hpp"

#include <cerrno>

namespace {

Descriptor open_named(const char *name, Handover handover, Access access, bool *created) {
  *created = false;
  switch (handover.kind) {
  case Handover::handed_over:
    return adopt(handover.descriptor, access);
  case Handover::not_handed_over:
    errno = EBADF;
    return Descriptor();
  case Handover::by_name:
    break;
  }
  return access == Access::read ? open_for_reading(name) : open_for_writing(name, created);
}

// Whether the output that was just opened may be written, and cuts it if it is to be cut. A
// file that this open created cannot be anything that was there before, the input among them,
// and is not compared, unless the input is a volume or a disk that the new file may lie on.
OutputResult may_write(const InputFile &input, int descriptor, FileDescription &description,
                       Handover handover, bool created) {
  if (!created || input_is_disk(input)) {
    switch (compare_with_input(input, descriptor, description)) {
    case Sharing::separate:
      break;
    case Sharing::shared:
      return OutputResult::is_input;
    case Sharing::cannot_tell:
      return OutputResult::failed;
    }
  }
  // A pipe or a device has nothing to cut, and a descriptor handed over is written where its
  // owner left it: the redirection that opened it has decided whether to cut or to append.
  if (handover.kind == Handover::by_name && is_regular(description)) {
    if (!cut_to_zero(descriptor)) {
      return OutputResult::failed;
    }
    // The description stays true of the file: empty now, with nothing of its own that a hole
    // left in it would show.
    description.status.st_size = 0;
  }
  return OutputResult::opened;
}

} // namespace

InputFile open_input(const char *name, Handover handover) {
  InputFile input;
  bool created = false;
  Descriptor descriptor = open_named(name, handover, Access::read, &created);
  if (!descriptor) {
    return {};
  }
  input.description.described = describe(descriptor.get(), &input.description);
  // The system opens a directory for reading; only its first read would fail.
  if (input.description.described && is_directory(input.description)) {
    errno = EISDIR;
    return {};
  }
  input.file = open_stream(descriptor, "rb");
  if (input.file != nullptr) {
    ready_input(input.file);
  }
  return input;
}

OutputResult open_output(const char *name, Handover handover, const InputFile &input,
                         OutputFile *output) {
  // Without the input's description nothing can be ruled out, so nothing is opened.
  if (!input.description.described) {
    return OutputResult::failed;
  }
  bool created = false;
  Descriptor descriptor = open_named(name, handover, Access::write, &created);
  if (!descriptor) {
    return handover.kind == Handover::by_name && names_input(name, input) ? OutputResult::is_input
                                                                          : OutputResult::failed;
  }
  FileDescription description;
  OutputResult result = OutputResult::failed;
  if (describe(descriptor.get(), &description)) {
    result = may_write(input, descriptor.get(), description, handover, created);
  }
  std::FILE *file = result == OutputResult::opened ? open_stream(descriptor, "wb") : nullptr;
  if (file == nullptr) {
    // A refused output is left as it was: not there, if this open made it.
    if (created) {
      remove_created(name, descriptor.get());
    }
    return result == OutputResult::opened ? OutputResult::failed : result;
  }
  ready_output(file);
  *output = {file, takes_holes(file, description)};
  return OutputResult::opened;
}

namespace {

// Whether a message written to `stream` lands, and not in the file that `name` leads to: not
// where the stream is closed, cannot be looked at, or may be that file.
bool lands_apart_from_name(std::FILE *stream, const char *name) {
  const int channel = fileno(stream);
  FileDescription description;
  return channel >= 0 && describe(channel, &description) &&
         !may_share_storage_with_name(channel, description, name);
}

// Whether a message written to `stream` lands, and not in the open input.
bool lands_apart_from_input(std::FILE *stream, const InputFile &input) {
  const int channel = fileno(stream);
  FileDescription description;
  return channel >= 0 && describe(channel, &description) &&
         compare_with_input(input, channel, description) == Sharing::separate;
}

} // namespace

// Standard output where a message lands there apart from the input, else standard error, else
// nowhere: a closed standard output leaves its message to standard error, and so does one that
// takes no message (/dev/full), where standard error lands apart too.
Channel message_channel_for_name(const char *name) {
  const bool error = lands_apart_from_name(stderr, name);
  if (lands_apart_from_name(stdout, name)) {
    return error ? Channel::output_else_error : Channel::output;
  }
  return error ? Channel::error : Channel::none;
}

Channel message_channel(const InputFile &input) {
  const bool error = lands_apart_from_input(stderr, input);
  if (lands_apart_from_input(stdout, input)) {
    return error ? Channel::output_else_error : Channel::output;
  }
  return error ? Channel::error : Channel::none;
}
