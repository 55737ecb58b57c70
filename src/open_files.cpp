// SPDX-License-Identifier: MIT
// Opening the input and the output: what is opened, in what order it is checked, and when the
// output may be cut. The same on every platform; only the calls in file_open.hpp differ.
#include "file_io.hpp"
#include "file_open.hpp"

#include <cerrno>
#include <utility>

namespace {

Descriptor open_named(const char *name, int inherited, Access access, bool *created) {
  *created = false;
  if (inherited >= 0) {
    return adopt(inherited, access);
  }
  if (inherited == NOT_HANDED_OVER) {
    errno = EBADF;
    return Descriptor();
  }
  return access == Access::read ? open_for_reading(name) : open_for_writing(name, created);
}

} // namespace

InputFile open_input(const char *name, int inherited) {
  InputFile input;
  bool created = false;
  Descriptor descriptor = open_named(name, inherited, Access::read, &created);
  if (!descriptor) {
    return {};
  }
  input.description.described = describe(descriptor.get(), &input.description);
  // The system opens a directory for reading; only its first read would fail.
  if (input.description.described && is_directory(input.description)) {
    errno = EISDIR;
    return {};
  }
  input.file = open_stream(std::move(descriptor), "rb");
  if (input.file != nullptr) {
    ready_input(input.file);
  }
  return input;
}

OutputResult open_output(const char *name, int inherited, const InputFile &input,
                         OutputFile *output) {
  // Without the input's description nothing can be ruled out, so nothing is opened.
  if (!input.description.described) {
    return OutputResult::failed;
  }
  bool created = false;
  Descriptor descriptor = open_named(name, inherited, Access::write, &created);
  if (!descriptor) {
    return inherited == BY_NAME && names_input(name, input) ? OutputResult::is_input
                                                            : OutputResult::failed;
  }
  FileDescription description;
  if (!describe(descriptor.get(), &description)) {
    return OutputResult::failed;
  }
  switch (compare_with_input(input, descriptor.get(), description)) {
  case Storage::separate:
    break;
  case Storage::shared:
    return OutputResult::is_input;
  case Storage::cannot_tell:
    return OutputResult::failed;
  }
  // A pipe or a device has nothing to cut, and a descriptor handed over is written where its
  // owner left it: the redirection that opened it has decided whether to cut or to append.
  if (inherited < 0 && is_regular(description) && !cut_to_zero(descriptor.get())) {
    return OutputResult::failed;
  }
  std::FILE *file = open_stream(std::move(descriptor), "wb");
  if (file == nullptr) {
    return OutputResult::failed;
  }
  ready_output(file);
  *output = {file, takes_holes(file, description)};
  return OutputResult::opened;
}
