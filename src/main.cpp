// SPDX-License-Identifier: MIT
// KADLOWEN infile outfile: writes the GIF 87a data stream that hides in infile, from its first
// signature to the end of the input, to outfile. Silent on success; on a failure, one line on
// standard output and exit status 1.
#include "file_io.hpp"
#include "signature_scan.hpp"

#include <cstdio>

namespace {

// Ends a failed run: the message has been printed, the input is closed if it is open.
int fail(std::FILE *input) {
  if (input != nullptr) {
    std::fclose(input);
  }
  return 1;
}

alignas(64) unsigned char buffer[BLOCK_SIZE];

} // namespace

int main(int argc, char *argv[]) {
  if (argc < 3) {
    std::printf("Usage is  KADLOWEN infile outfile\n");
    return fail(nullptr);
  }
  const char *input_name = argv[1];
  const char *output_name = argv[2];

  std::FILE *input = open_input(input_name);
  if (input == nullptr) {
    std::printf("Unable to open %s\n", input_name);
    return fail(nullptr);
  }

  InputStream stream{input, buffer, sizeof buffer};
  switch (find_signature(stream)) {
  case ScanResult::found:
    break;
  case ScanResult::not_found:
    std::printf("No valid GIF file found!\n");
    return fail(input);
  case ScanResult::read_failed:
    std::printf("Unable to read %s\n", input_name);
    return fail(input);
  }

  // Cutting the output to zero length would destroy the input if they were the same file, so
  // the file is compared with the input once it is open, before anything is cut.
  std::FILE *output = nullptr;
  switch (open_output(output_name, input, &output)) {
  case OutputResult::opened:
    break;
  case OutputResult::is_input:
    std::printf("Unable to create %s: it is the input file\n", output_name);
    return fail(input);
  case OutputResult::failed:
    std::printf("Unable to create %s\n", output_name);
    return fail(input);
  }

  const CopyResult copied = copy_rest(stream, output);
  // A close can report a failed write that the writes themselves did not (on a network file
  // system, for one).
  const bool output_closed = std::fclose(output) == 0;
  if (copied == CopyResult::read_failed) {
    std::printf("Unable to read %s\n", input_name);
    return fail(input);
  }
  if (copied == CopyResult::write_failed || !output_closed) {
    std::printf("Unable to write %s\n", output_name);
    return fail(input);
  }
  // The image is complete; a failed close of the input still ends the run as a failure, with
  // status 255 and no message.
  return std::fclose(input) == 0 ? 0 : 255;
}
