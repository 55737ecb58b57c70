// SPDX-License-Identifier: MIT
// KADLOWEN infile outfile: writes the GIF 87a data stream that hides in infile, from its first
// signature to the end of the input, to outfile. Silent on success; on a failure, one line on
// standard output (or on standard error, where standard output may be the input) and exit status
// 1, except that a failed close of the input after a complete image ends with status 255 and no
// message.
#include "core/signature_scan.hpp"
#include "platform/messages.hpp"
#include "platform/opening.hpp" // find_handovers
#include "program/open_files.hpp"

#include <csignal>
#include <cstdio>

#ifdef _WIN32
#include "platform/windows/utf16.hpp"
#include "platform/windows/wtf8.hpp"

#include <string>
#include <vector>
#endif

namespace {

// Ends a failed run: the message has been printed, the input is closed if it is open.
int fail(std::FILE *input) {
  if (input != nullptr) {
    std::fclose(input);
  }
  return 1;
}

// The one block that the input is read into, in static storage rather than on the stack, so that
// a run needs no more stack than the least a process may be given (ulimit -s). At a page: Windows
// reads and writes a disk or a volume opened whole only through memory aligned to its sectors.
alignas(4096) unsigned char block[BLOCK_SIZE];

int run(int argc, char *argv[]) {
  if (argc < 3) {
    print_message(Channel::output_else_error, "Usage is  KADLOWEN infile outfile\n");
    return fail(nullptr);
  }
  const char *input_name = argv[1];
  const char *output_name = argv[2];
#ifdef SIGXFSZ
  // Past the file size limit a write then fails with EFBIG, and the run ends with its message,
  // instead of the signal ending the process with a part of the image and no word.
  std::signal(SIGXFSZ, SIG_IGN);
#endif
  // Before the program opens anything of its own.
  const Handovers handovers = find_handovers(input_name, output_name);

  const InputFile opened = open_input(input_name, handovers.input);
  std::FILE *input = opened.file;
  if (input == nullptr) {
    // Standard output may be the very file that could not be read.
    print_message(message_channel_for_name(input_name), "Unable to open %s\n", input_name);
    return fail(nullptr);
  }

  const std::uint64_t readable =
      opened.description.described ? opened.description.readable_length : READ_TO_THE_END;
  InputStream stream{input, opened.description.may_have_holes, readable, block, sizeof block};
  switch (find_signature(stream)) {
  case ScanResult::found:
    break;
  case ScanResult::not_found:
    print_message(message_channel(opened), "No valid GIF file found!\n");
    return fail(input);
  case ScanResult::read_failed:
    print_message(message_channel(opened), "Unable to read %s\n", input_name);
    return fail(input);
  }

  // Cutting the output to zero length would destroy the input if they were the same file, so
  // the file is compared with the input once it is open, before anything is cut.
  OutputFile output;
  switch (open_output(output_name, handovers.output, opened, &output)) {
  case OutputResult::opened:
    break;
  case OutputResult::is_input:
    print_message(message_channel(opened), "Unable to create %s: it is the input file\n",
                  output_name);
    return fail(input);
  case OutputResult::failed:
    print_message(message_channel(opened), "Unable to create %s\n", output_name);
    return fail(input);
  }

  const CopyResult copied = copy_rest(stream, output);
  // A close can report a failed write that the writes themselves did not (on a network file
  // system, for one).
  const bool output_closed = std::fclose(output.file) == 0;
  if (copied == CopyResult::read_failed) {
    print_message(message_channel(opened), "Unable to read %s\n", input_name);
    return fail(input);
  }
  if (copied == CopyResult::write_failed || !output_closed) {
    print_message(message_channel(opened), "Unable to write %s\n", output_name);
    return fail(input);
  }
  // The image is complete; a failed close of the input still ends the run as a failure, with
  // status 255 and no message.
  return std::fclose(input) == 0 ? 0 : 255;
}

} // namespace

#ifdef _WIN32
// Windows hands the arguments over in UTF-16, whatever the code page, and a name need not be
// valid UTF-16. The program works in WTF-8, so that any file name opens as the very file it names
// (the file calls get back the units given here, an unpaired surrogate among them) and a name in
// a message is printed as it was given (windows/messages.cpp shows it on a console in UTF-16).
int wmain(int argc, wchar_t *wide_argv[]) {
  std::vector<std::string> arguments;
  std::vector<char *> argv;
  for (int index = 0; index < argc; ++index) {
    arguments.push_back(wtf8_from_utf16(units_of(wide_argv[index])));
  }
  for (std::string &argument : arguments) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return run(argc, argv.data());
}
#else
int main(int argc, char *argv[]) {
  return run(argc, argv);
}
#endif
