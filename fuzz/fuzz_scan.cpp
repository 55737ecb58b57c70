// SPDX-License-Identifier: MIT
// Feeds find_signature and copy_rest the fuzzer's bytes, in reads of sizes that the fuzzer also
// chooses, and holds the result to the plain definition: the output is the input from its first
// "GIF87a" on, or nothing when there is none. Each search variant is held to the same definition.
//
// The first byte picks the delivery. Even: a socket of packets, one read per packet, with the
// packet sizes taken from the next bytes. Odd: a regular file in memory read into a buffer of the
// size the next byte gives, so that the copy moves the rest inside the kernel.
#include "core/signature_scan.hpp"
#include "core/signature_search.hpp"
#include "platform/files.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_scan: %s\n", what);
    std::abort();
  }
}

std::FILE *memory_file(const char *name) {
  const int descriptor = memfd_create(name, 0);
  check(descriptor >= 0, "memfd_create failed");
  std::FILE *file = fdopen(descriptor, "w+b");
  check(file != nullptr, "fdopen failed");
  return file;
}

std::string_view read_back(std::FILE *file, std::vector<char> &into) {
  const off_t size = lseek(fileno(file), 0, SEEK_END);
  into.resize(static_cast<std::size_t>(size));
  check(pread(fileno(file), into.data(), into.size(), 0) == size, "reading the output back failed");
  return {into.data(), into.size()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const bool through_socket = data[0] % 2 == 0;
  std::vector<std::size_t> packet_sizes;
  std::size_t capacity = 1 + data[1];
  std::size_t header = 2;
  if (through_socket) {
    const std::size_t count = 1 + data[1] % 8;
    for (std::size_t i = 0; i < count && header < size; ++i, ++header) {
      packet_sizes.push_back(1 + data[header] % 64);
    }
    capacity = 64;
  }
  const std::string_view payload(reinterpret_cast<const char *>(data + header), size - header);

  // Each search variant, on the payload and on an input made dense with whatever near-matches
  // the payload opens with: its first bytes repeated, long enough to drive the searches through
  // every switch, followed by the rest of the payload.
  const std::size_t unit = std::min<std::size_t>(payload.size(), 1 + data[1] % 64);
  std::string dense;
  while (unit > 0 && dense.size() < VECTOR_STAGES * VECTOR_STRETCH_STEPS * VECTOR_STEP) {
    dense.append(payload.substr(0, unit));
  }
  dense.append(payload.substr(unit));
  // Each from a buffer of exactly its size, so that the sanitizer catches a read past its end.
  for (const std::string_view input : {payload, std::string_view(dense)}) {
    const std::vector<unsigned char> exact(input.begin(), input.end());
    for (const SearchVariant &variant : runnable_search_variants()) {
      const std::size_t found = variant.search(exact.data(), exact.size());
      check(found == std::min(input.find(GIF_SIGNATURE), input.size()), variant.name);
    }
  }

  std::FILE *input = nullptr;
  std::thread writer;
  if (through_socket) {
    int ends[2];
    check(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) == 0, "socketpair failed");
    input = fdopen(ends[0], "rb");
    writer = std::thread([&payload, &packet_sizes, end = ends[1]] {
      std::size_t offset = 0;
      for (std::size_t i = 0; offset < payload.size(); ++i) {
        const std::size_t length =
            std::min(packet_sizes[i % packet_sizes.size()], payload.size() - offset);
        check(write(end, payload.data() + offset, length) == static_cast<ssize_t>(length),
              "writing a packet failed");
        offset += length;
      }
      close(end);
    });
  } else {
    input = memory_file("input");
    check(write(fileno(input), payload.data(), payload.size()) ==
              static_cast<ssize_t>(payload.size()),
          "writing the input failed");
    lseek(fileno(input), 0, SEEK_SET);
  }

  std::vector<unsigned char> buffer(capacity);
  InputStream stream{input, false, READ_TO_THE_END, buffer.data(), buffer.size()};
  const ScanResult scanned = find_signature(stream);
  const std::size_t first = payload.find(GIF_SIGNATURE);
  check(scanned == (first == std::string_view::npos ? ScanResult::not_found : ScanResult::found),
        "find_signature disagrees with the plain definition");
  if (scanned == ScanResult::found) {
    std::FILE *output = memory_file("output");
    check(copy_rest(stream, {output, false}) == CopyResult::complete, "copy_rest failed");
    std::vector<char> copied;
    check(read_back(output, copied) == payload.substr(first),
          "the output is not the input from its first signature on");
    std::fclose(output);
  }
  if (writer.joinable()) {
    // A scan that found nothing has read to the end; one that found the signature may leave
    // packets unread, so the copy above drained them.
    writer.join();
  }
  std::fclose(input);
  return 0;
}
