// KADLOWEN infile outfile: writes the GIF 87a data stream that hides in infile, from its first
// signature to the end of the input, to outfile. Silent on success; on a failure, one line on
// standard output and exit status 1.
#include "file_io.hpp"
#include "signature_scan.hpp"

#include <cstdio>

namespace {

// Large enough that reads cost little next to the bytes they move, small enough that the block
// is still in the processor's cache when the scan looks at it (measured best of 64 KiB to 4 MiB).
constexpr std::size_t BLOCK_SIZE = 256 * 1024;

// Ends a failed run: the message has been printed, the input is closed if it is open.
int fail(std::FILE *input) {
  if (input != nullptr) {
    std::fclose(input);
  }
  return 1;
}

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

  alignas(64) static unsigned char buffer[BLOCK_SIZE];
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

  // Creating the output cuts it to zero length, which would destroy the input still being read.
  if (names_open_file(output_name, input)) {
    std::printf("Unable to create %s: it is the input file\n", output_name);
    return fail(input);
  }
  std::FILE *output = create_output(output_name);
  if (output == nullptr) {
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
  // A failed close of the input ends the run with its failure value, as a status of 255.
  return std::fclose(input);
}
