// SPDX-License-Identifier: MIT
// Unit tests of the scan and the copy: the block search variants against the plain definition,
// and find_signature with copy_rest over real files, with reads split at every boundary.
#include "core/signature_scan.hpp"
#include "core/signature_search.hpp"
#include "platform/opening.hpp"
#include "platform/transfer.hpp"
#include "program/open_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;
const Bytes signature = GIF_SIGNATURE;

// The plain definition: the offset of the first "GIF87a", if there is one.
std::optional<std::size_t> first_signature(const Bytes &data) {
  const std::size_t at = data.find(signature);
  return at == Bytes::npos ? std::nullopt : std::optional(at);
}

std::size_t search_with(SearchFunction search, const Bytes &data) {
  return search(reinterpret_cast<const unsigned char *>(data.data()), data.size());
}

class TempDir {
public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kadlowen-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string file(const std::string &name, const Bytes &contents) const {
    const std::string path = (path_ / name).string();
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  std::string path(const std::string &name) const {
    return (path_ / name).string();
  }

private:
  std::filesystem::path path_;
};

// The input as the program opens it.
InputFile input_for(const std::string &path) {
  return open_input(path.c_str(), Handover{});
}

InputStream stream_of(const InputFile &input, unsigned char *buffer, std::size_t capacity) {
  return {input.file, input.description.may_have_holes, input.description.readable_length, buffer,
          capacity};
}

// The output as the program opens it, next to `input`.
OutputFile output_for(const std::string &path, const InputFile &input) {
  OutputFile output;
  EXPECT_EQ(open_output(path.c_str(), Handover{}, input, &output), OutputResult::opened) << path;
  return output;
}

ino_t inode_of(const std::string &path) {
  struct stat status = {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_ino;
}

Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data(size, '\0');
  for (char &byte : data) {
    byte = static_cast<char>(generator() & 0xff);
  }
  return data;
}

// Inputs whose first signature is easy to miss: partial matches broken just before it, repeats,
// bytes that end neither the scan nor the copy.
const std::vector<Bytes> tricky_inputs = {
    "",
    "GIF87a",
    "GIF87",
    "xxGIF87",
    "GGIF87a tail",
    "GIF8GIF87a tail",
    "GIF87GIF87a tail",
    "GIGIF87a",
    "GIF87aGIF87a twice",
    "GIF89a only the later version",
    "gif87a lower case",
    "GIF87A upper-case version letter",
    Bytes("\xff\xffGIF87a\xff\x00\x1a\r\n", 13),
    Bytes("\0GIF8\0GIF87a\0", 13),
    "header " + Bytes(70, 'G') + "IF87a" + Bytes(40, 'G'),
};

TEST(SignatureSearch, EveryVariantFindsTheFirstSignatureAtEveryOffset) {
  const std::vector<Bytes> fillers = {Bytes(1, 'x'), "G", "GI", "GIF8", "GIF87", "\xff"};
  for (const SearchVariant &variant : runnable_search_variants()) {
    for (const Bytes &pattern : tricky_inputs) {
      for (const Bytes &filler : fillers) {
        for (std::size_t lead = 0; lead < 300; ++lead) {
          Bytes data;
          while (data.size() < lead) {
            data += filler;
          }
          data.resize(lead);
          data += pattern;
          const std::size_t expected = first_signature(data).value_or(data.size());
          ASSERT_EQ(search_with(variant.search, data), expected)
              << variant.name << " lead " << lead << " filler '" << filler << "' pattern '"
              << pattern << "'";
        }
      }
    }
  }
}

TEST(SignatureSearch, EveryVariantAgreesWithThePlainDefinitionOnRandomBlocks) {
  for (const SearchVariant &variant : runnable_search_variants()) {
    for (unsigned seed = 0; seed < 200; ++seed) {
      Bytes data = random_bytes(50 + seed * 37, seed);
      // Half the blocks get a planted signature, a few of them cut off by the block's end.
      if (seed % 2 == 0) {
        const std::size_t at = (seed * 7919) % data.size();
        data.replace(at, std::min(signature.size(), data.size() - at), signature, 0,
                     std::min(signature.size(), data.size() - at));
      }
      const std::size_t expected = first_signature(data).value_or(data.size());
      ASSERT_EQ(search_with(variant.search, data), expected) << variant.name << " seed " << seed;
    }
  }
}

// A kind of input dense with near-matches of the signature: a unit repeated, '?' in it standing
// for a random byte. With `one_byte_changed`, each copy of the unit has one byte after its
// first changed at random: on copies of the signature, that defeats every test of five bytes or
// fewer, each of which takes every copy for a candidate.
struct DenseKind {
  Bytes unit;
  bool one_byte_changed = false;
};

std::ostream &operator<<(std::ostream &out, const DenseKind &kind) {
  return out << "'" << kind.unit << "'" << (kind.one_byte_changed ? " with one byte changed" : "");
}

// Runs of the signature's first bytes, look-alikes of other versions, copies with one byte
// changed, 'G's with other bytes between them, and copies with two bytes changed so that the
// vector filter's folds of the signature still match ('J' - '9' == 'I' - '8'), which only its
// exact test tells apart (behind "GI", which takes the filter past its pair).
const std::vector<DenseKind> dense_kinds = {
    {"GI"},
    {"GIF"},
    {"GIF8"},
    {"GIF87"},
    {"GIF87b"},
    {"GIF89a"},
    {signature, /*one_byte_changed=*/true},
    {"GI???a"},
    {"G????a"},
    {"Gx"},
    {"??????????GIF89a"},
    {"GIGJF97a"},
};

// `size` bytes of the dense kind, from a seed, with every whole signature in them broken.
Bytes near_matches(const DenseKind &kind, std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes data;
  while (data.size() < size) {
    Bytes copy;
    for (const char c : kind.unit) {
      copy += c == '?' ? static_cast<char>(generator()) : c;
    }
    if (kind.one_byte_changed) {
      const std::size_t at = 1 + generator() % (copy.size() - 1);
      const std::size_t byte = static_cast<unsigned char>(copy[at]);
      copy[at] = static_cast<char>(byte + 1 + generator() % 255);
    }
    data += copy;
  }
  data.resize(size);
  for (std::size_t at = data.find(signature); at != Bytes::npos; at = data.find(signature)) {
    data[at + 5] = 'b';
  }
  return data;
}

// The steps of one stretch of the vector search, at the end of which it may move on to its next
// filter.
constexpr std::size_t vector_stretch = VECTOR_STRETCH_STEPS * VECTOR_STEP;

// Where the scalar way leaves memchr for its test of 64 positions at a time: at the
// SCALAR_DENSE_COUNT-th 'G' of a window, here the first one.
std::size_t scalar_switch(const Bytes &data) {
  std::size_t at = data.find('G');
  for (std::size_t count = 1; count < SCALAR_DENSE_COUNT && at != Bytes::npos; ++count) {
    at = data.find('G', at + 1);
  }
  return at;
}

// Each switch of a search from one way of testing to the next, and the first two steps, with a
// signature at every offset from a little before to a little after it, in every kind of dense
// input. The scalar way switches where it has met enough 'G's, found in the input; the vector
// filter can only move on where a stretch ends, and does so at the earliest on a kind that
// defeats each of its stages in turn: after one stretch for each stage up to the one that the
// kind cannot defeat (the copies with one byte changed run to the fold, "GIGJF97a" to the exact
// test).
TEST(SignatureSearch, EveryVariantFindsTheSignatureAroundEachSwitch) {
  const std::size_t reach = 2 * VECTOR_STEP + GIF_SIGNATURE_LENGTH;
  const std::size_t size = (VECTOR_STAGES - 1) * vector_stretch + 4 * reach;
  for (const DenseKind &kind : dense_kinds) {
    const Bytes filler = near_matches(kind, size, 3);
    const std::size_t dense_from = scalar_switch(filler);
    // Within the first window, or the search would have started counting again before it.
    ASSERT_LT(dense_from, SCALAR_DENSE_WINDOW) << kind;
    // The scalar way's filter takes it to the exact compare at the earliest after a hit in each
    // of its first tests.
    std::vector<std::size_t> switches = {0, dense_from,
                                         dense_from + (SCALAR_HITS_TO_EXACT + 1) * 64};
    for (std::size_t stage = 1; stage < VECTOR_STAGES; ++stage) {
      switches.push_back(stage * vector_stretch);
    }
    for (const SearchVariant &variant : runnable_search_variants()) {
      ASSERT_EQ(search_with(variant.search, filler), filler.size()) << variant.name << kind;
      for (const std::size_t at_switch : switches) {
        const std::size_t from = at_switch < reach ? 0 : at_switch - reach;
        for (std::size_t at = from; at < at_switch + reach; ++at) {
          Bytes data = filler;
          data.replace(at, signature.size(), signature);
          const std::size_t expected = first_signature(data).value_or(data.size());
          ASSERT_EQ(search_with(variant.search, data), expected)
              << variant.name << " in " << kind << " at " << at;
        }
      }
    }
  }
}

TEST(SignatureSearch, EveryVariantAgreesWithThePlainDefinitionOnDenseNearMatches) {
  // Whole blocks of the program's size, and sizes that end at every offset of a step, each with
  // signatures planted at places chosen from the seed.
  for (const SearchVariant &variant : runnable_search_variants()) {
    for (const DenseKind &kind : dense_kinds) {
      for (unsigned seed = 0; seed < 2 * VECTOR_STEP; ++seed) {
        const std::size_t size =
            seed == 0 ? BLOCK_SIZE : (VECTOR_STAGES - 1) * vector_stretch + seed;
        Bytes data = near_matches(kind, size, seed);
        if (seed % 3 != 0) {
          const std::size_t at = (seed * 7919u + 13) % (size - 3);
          data.replace(at, std::min(signature.size(), size - at), signature, 0,
                       std::min(signature.size(), size - at));
        }
        const std::size_t expected = first_signature(data).value_or(data.size());
        ASSERT_EQ(search_with(variant.search, data), expected)
            << variant.name << " in " << kind << " seed " << seed;
      }
    }
  }
}

// Blocks of every size up to two steps and a little more, at every alignment of a 32-byte
// vector, each in a buffer of exactly its size (so that the sanitizer catches a read past its
// end), and each ending in the signature, in a part of it, or in a 'G' among its last bytes,
// after ordinary or dense bytes.
TEST(SignatureSearch, EveryVariantAgreesOnEverySizeAtEveryAlignment) {
  const std::vector<Bytes> endings = {"", "GIF87a", "GIF87", "GIF8", "G", "Gxxxx", "GIF87ax"};
  const Bytes fillers[] = {random_bytes(4 * VECTOR_STEP, 7),
                           near_matches({"GI"}, 4 * VECTOR_STEP, 7),
                           near_matches({signature, true}, 4 * VECTOR_STEP, 7)};
  for (const SearchVariant &variant : runnable_search_variants()) {
    for (const Bytes &filler : fillers) {
      for (const Bytes &ending : endings) {
        for (std::size_t size = 0; size <= 2 * VECTOR_STEP + 2 * GIF_SIGNATURE_LENGTH; ++size) {
          Bytes data = filler.substr(0, size);
          if (ending.size() <= size) {
            data.replace(size - ending.size(), ending.size(), ending);
          }
          const std::size_t expected = first_signature(data).value_or(data.size());
          for (std::size_t misalignment = 0; misalignment < 32; ++misalignment) {
            std::vector<unsigned char> buffer(misalignment + size);
            std::copy(data.begin(), data.end(),
                      buffer.begin() + static_cast<std::ptrdiff_t>(misalignment));
            ASSERT_EQ(variant.search(buffer.data() + misalignment, size), expected)
                << variant.name << " size " << size << " ending '" << ending << "' misaligned by "
                << misalignment;
          }
        }
      }
    }
  }
}

// Runs find_signature and copy_rest on `input` with reads of at most `capacity` bytes, as the
// program does, and returns what reached the output, or nullopt when no signature was found.
std::optional<Bytes> extract(const TempDir &dir, const std::string &input_path,
                             std::size_t capacity) {
  const InputFile input = input_for(input_path);
  EXPECT_NE(input.file, nullptr);
  std::vector<unsigned char> buffer(capacity);
  InputStream stream = stream_of(input, buffer.data(), buffer.size());
  const ScanResult scanned = find_signature(stream);
  std::optional<Bytes> output;
  if (scanned == ScanResult::found) {
    const std::string output_path = dir.path("out");
    const OutputFile out = output_for(output_path, input);
    EXPECT_EQ(copy_rest(stream, out), CopyResult::complete);
    EXPECT_EQ(std::fclose(out.file), 0);
    output = read_file(output_path);
  } else {
    EXPECT_EQ(scanned, ScanResult::not_found);
  }
  std::fclose(input.file);
  return output;
}

std::optional<Bytes> expected_output(const Bytes &input) {
  const auto at = first_signature(input);
  return at ? std::optional(input.substr(*at)) : std::nullopt;
}

TEST(ScanAndCopy, ReadsSplitAtEveryBoundaryFindTheFirstSignature) {
  for (const Bytes &input : tricky_inputs) {
    TempDir dir;
    const std::string path = dir.file("in", input);
    for (std::size_t capacity = 1; capacity <= input.size() + 1; ++capacity) {
      ASSERT_EQ(extract(dir, path, capacity), expected_output(input))
          << "input '" << input << "' read " << capacity << " bytes at a time";
    }
  }
}

TEST(ScanAndCopy, EveryByteValueAfterTheSignatureArrivesUnchanged) {
  Bytes all_values;
  for (int value = 0; value < 256; ++value) {
    all_values += static_cast<char>(value);
  }
  const Bytes input = all_values + signature + all_values + all_values;
  TempDir dir;
  const std::string path = dir.file("in", input);
  for (std::size_t capacity : {1u, 5u, 6u, 7u, 255u, 256u, 262u, 263u, 4096u}) {
    ASSERT_EQ(extract(dir, path, capacity), signature + all_values + all_values) << capacity;
  }
}

// Inputs larger than the buffer go through the in-kernel copy after the first block.
TEST(ScanAndCopy, LargeInputsCopyExactlyPastTheBuffer) {
  TempDir dir;
  Bytes input = random_bytes(3 << 20, 7);
  for (std::size_t at : {std::size_t{0}, std::size_t{65530}, std::size_t{(1 << 20) + 3}}) {
    Bytes planted = input;
    planted.replace(at, signature.size(), signature);
    const std::string path = dir.file("in", planted);
    ASSERT_EQ(extract(dir, path, 65536), expected_output(planted)) << at;
  }
}

TEST(ScanAndCopy, AReadErrorIsNotTheEndOfTheInput) {
  // Reading a process's memory from address 0 fails with an I/O error.
  const InputFile memory = input_for("/proc/self/mem");
  if (memory.file == nullptr) {
    GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  }
  unsigned char buffer[64];
  InputStream scan = stream_of(memory, buffer, sizeof buffer);
  EXPECT_EQ(find_signature(scan), ScanResult::read_failed);

  // The same error in the middle of a copy, after a block that held the signature.
  TempDir dir;
  const Bytes first_block = "junk GIF87a image";
  std::copy(first_block.begin(), first_block.end(), buffer);
  InputStream copy = stream_of(memory, buffer, sizeof buffer);
  copy.begin = first_block.size() - 5;
  copy.end = first_block.size();
  const std::string output_path = dir.path("out");
  const OutputFile out = output_for(output_path, memory);
  EXPECT_EQ(copy_rest(copy, out), CopyResult::read_failed);
  std::fclose(out.file);
  std::fclose(memory.file);
  EXPECT_EQ(read_file(output_path), "GIF87aimage");
}

// Opens, as the program does, a FIFO that already holds `bytes` and then ends: the kernel cannot
// copy out of it, so the whole copy takes the plain reads and writes.
InputFile input_through_a_pipe(const TempDir &dir, const Bytes &bytes) {
  const std::string path = dir.path("fifo");
  std::filesystem::remove(path);
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  // Opened for reading and writing, which on Linux waits for no partner; the bytes wait in the
  // pipe for the reader, and its end comes once this descriptor, the last writer, is closed.
  const int filler = open(path.c_str(), O_RDWR | O_NONBLOCK);
  EXPECT_GE(filler, 0) << path;
  EXPECT_EQ(write(filler, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()))
      << "a pipe that holds fewer bytes";
  const InputFile input = input_for(path);
  close(filler);
  return input;
}

TEST(ScanAndCopy, AFailedWriteIsReported) {
  // The first write, of the signature and the bytes behind it in the buffer, fails on /dev/full.
  // A later write, in the copy of a larger input, fails at the file size limit, four buffers in:
  // those four arrive, and the failure after them is reported. That input comes through a pipe,
  // so that the failing write is a plain one in every build, not the kernel's copy.
  constexpr std::size_t buffer_size = 4096;
  struct Case {
    const char *where;
    std::size_t size;         // bytes after the signature
    std::size_t output_limit; // the file size limit on the output, through a pipe; 0: /dev/full
  };
  const Case cases[] = {
      {"the first write", 100, 0},
      {"a write in the copy after the first", 15 * buffer_size, 4 * buffer_size},
  };
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  TempDir dir;
  for (const Case &test : cases) {
    if (saved.rlim_max != RLIM_INFINITY &&
        saved.rlim_max < static_cast<rlim_t>(test.output_limit)) {
      GTEST_SKIP() << "the file size limit is already below " << test.output_limit;
    }
    const Bytes input_bytes = signature + random_bytes(test.size, 5);
    const InputFile input = test.output_limit > 0 ? input_through_a_pipe(dir, input_bytes)
                                                  : input_for(dir.file("in", input_bytes));
    ASSERT_NE(input.file, nullptr) << test.where;
    unsigned char buffer[buffer_size];
    InputStream stream = stream_of(input, buffer, sizeof buffer);
    ASSERT_EQ(find_signature(stream), ScanResult::found);
    const std::string output_path = test.output_limit > 0 ? dir.path("out") : "/dev/full";
    const OutputFile output = output_for(output_path, input);
    rlimit lowered = saved;
    if (test.output_limit > 0) {
      lowered.rlim_cur = static_cast<rlim_t>(test.output_limit);
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    const CopyResult copied = copy_rest(stream, output);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::fclose(output.file);
    std::fclose(input.file);
    EXPECT_EQ(copied, CopyResult::write_failed) << test.where;
    if (test.output_limit > 0) {
      EXPECT_EQ(read_file(output_path), input_bytes.substr(0, test.output_limit)) << test.where;
    }
  }
  std::signal(SIGXFSZ, saved_handler);
}

TEST(ScanAndCopy, AWriteThatFailsPartWayThroughTheCopyIsReported) {
  // The file size limit stops the in-kernel copy (and any plain write) part-way, with EFBIG once
  // the signal that would otherwise end the process is ignored.
  TempDir dir;
  const Bytes input_bytes = signature + random_bytes(3 << 20, 11);
  const std::string path = dir.file("in", input_bytes);
  constexpr rlim_t limit = 1 << 20;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < limit) {
    GTEST_SKIP() << "the file size limit is already below " << limit;
  }
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  const InputFile input = input_for(path);
  const OutputFile out = output_for(dir.path("out"), input);
  std::vector<unsigned char> buffer(BLOCK_SIZE);
  InputStream stream = stream_of(input, buffer.data(), buffer.size());
  ASSERT_EQ(find_signature(stream), ScanResult::found);
  rlimit lowered = saved;
  lowered.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  const CopyResult copied = copy_rest(stream, out);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, saved_handler);
  std::fclose(out.file);
  std::fclose(input.file);
  EXPECT_EQ(copied, CopyResult::write_failed);
  EXPECT_EQ(read_file(dir.path("out")), input_bytes.substr(0, limit));
}

// A file made as sparse disk images are: its size set first, then data written at chosen
// offsets, with holes everywhere else. Returns its contents as they read.
Bytes make_sparse_file(const std::string &path, off_t size,
                       const std::vector<std::pair<off_t, Bytes>> &pieces) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(descriptor, 0) << path;
  EXPECT_EQ(ftruncate(descriptor, size), 0);
  Bytes contents(static_cast<std::size_t>(size), '\0');
  for (const auto &[offset, data] : pieces) {
    EXPECT_EQ(pwrite(descriptor, data.data(), data.size(), offset),
              static_cast<ssize_t>(data.size()));
    contents.replace(static_cast<std::size_t>(offset), data.size(), data);
  }
  close(descriptor);
  return contents;
}

std::uint64_t allocated(const std::string &path) {
  struct stat status = {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// The output need not be a file that the program opened itself: it may be one handed over at
// another position, or open for appending. A hole can only be left by moving the position where
// that position is where the next bytes land and nothing of the file's own lies beyond it;
// elsewhere the holes are written as zeros. Either way the bytes are those of the image, in their
// place.
// A disk read whole on Windows fails the read that runs past its end: the reads stop at the length
// that the description gives, and never ask for a byte after it, however the bytes move.
TEST(ScanAndCopy, ReadsStopAtTheReadableLength) {
  constexpr std::size_t capacity = 4096;
  const Bytes input = Bytes(2 * capacity + 100, 'x') + signature + random_bytes(3 * capacity, 5);
  const std::size_t at = 2 * capacity + 100;
  struct Case {
    std::uint64_t length;
    std::optional<Bytes> expected;
  };
  const Case cases[] = {
      {input.size(), input.substr(at)},
      {input.size() - 512, input.substr(at, input.size() - 512 - at)},
      {4 * capacity, input.substr(at, 4 * capacity - at)},
      {at + signature.size(), signature},
      {at + signature.size() - 1, std::nullopt},
      {capacity, std::nullopt},
      {0, std::nullopt},
  };
  TempDir dir;
  const std::string path = dir.file("in", input);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    InputFile bounded = input_for(path);
    ASSERT_NE(bounded.file, nullptr);
    bounded.description.readable_length = c.length;
    std::vector<unsigned char> buffer(capacity);
    InputStream stream = stream_of(bounded, buffer.data(), buffer.size());
    const ScanResult scanned = find_signature(stream);
    EXPECT_EQ(scanned, c.expected ? ScanResult::found : ScanResult::not_found);
    if (scanned == ScanResult::found) {
      const std::string output_path = dir.path("out");
      const OutputFile out = output_for(output_path, bounded);
      EXPECT_EQ(copy_rest(stream, out), CopyResult::complete);
      EXPECT_EQ(std::fclose(out.file), 0);
      EXPECT_TRUE(read_file(output_path) == *c.expected) << "the output differs";
    }
    EXPECT_EQ(lseek(fileno(bounded.file), 0, SEEK_CUR), static_cast<off_t>(c.length));
    std::fclose(bounded.file);
  }
  // The next input, with no length, is read to its end, wherever its stream stands.
  EXPECT_EQ(extract(dir, path, capacity), input.substr(at));
}

// One read never asks for more than may be read, and counts what came off what is left, also
// where what is left is past what one read can ask for (beyond 32 bits on a 32-bit system), and
// leaves an input read to its end unbounded.
TEST(ScanAndCopy, AReadAsksForNoMoreThanIsReadable) {
  constexpr std::size_t capacity = 4096;
  constexpr std::uint64_t past_32_bits = (std::uint64_t{1} << 32) + 100;
  struct Case {
    std::uint64_t readable;
    std::ptrdiff_t count;
    std::uint64_t left;
  };
  const Case cases[] = {
      {READ_TO_THE_END, capacity, READ_TO_THE_END},
      {READ_TO_THE_END - 1, capacity, READ_TO_THE_END - 1 - capacity},
      {past_32_bits, capacity, past_32_bits - capacity},
      {std::uint64_t{1} << 40, capacity, (std::uint64_t{1} << 40) - capacity},
      {capacity + 1, capacity, 1},
      {capacity, capacity, 0},
      {100, 100, 0},
      {1, 1, 0},
      {0, 0, 0},
  };
  TempDir dir;
  const std::string path = dir.file("in", random_bytes(3 * capacity, 9));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.readable);
    InputFile input = input_for(path);
    ASSERT_NE(input.file, nullptr);
    std::vector<unsigned char> buffer(capacity);
    InputStream stream{input.file, false, c.readable, buffer.data(), buffer.size()};
    EXPECT_EQ(read_block(stream, capacity), c.count);
    EXPECT_EQ(stream.readable, c.left);
    EXPECT_EQ(lseek(fileno(input.file), 0, SEEK_CUR), static_cast<off_t>(c.count));
    std::fclose(input.file);
  }
}

TEST(KeepingHoles, TheOutputsPositionAndModeDecide) {
  TempDir dir;
  constexpr off_t MiB = 1 << 20;
  const std::string input_path = dir.path("in");
  const Bytes contents = make_sparse_file(
      input_path, 4 * MiB,
      {{0, "lead " + signature + random_bytes(100000, 3)}, {2 * MiB, random_bytes(50000, 4)}});
  const Bytes image = contents.substr(5);
  const Bytes own = "previous";
  const Bytes longer(6 * MiB, 'x');
  struct Case {
    const char *name;
    Bytes before;   // the file's contents before the program writes
    int flags;      // how it is open
    off_t position; // where it stands, from its start
    Bytes expected; // the file afterwards
    bool keeps_holes;
  };
  const Case cases[] = {
      {"at the end of bytes of its own", own, O_WRONLY, 8, own + image, true},
      {"past its end", own, O_WRONLY, 8 + 10000, own + Bytes(10000, '\0') + image, true},
      {"open for appending", own, O_WRONLY | O_APPEND, 8, own + image, false},
      {"before its end", longer, O_WRONLY, 3,
       longer.substr(0, 3) + image + longer.substr(3 + image.size()), false},
  };
  // The oracle is the input as the file system made it: where it took less room than its size,
  // it has holes, and a build that moves bytes through the descriptors must keep them.
  const bool input_has_holes = allocated(input_path) < static_cast<std::uint64_t>(4 * MiB);
#ifdef KADLOWEN_PORTABLE_IO
  const bool build_keeps_holes = false;
#else
  const bool build_keeps_holes = true;
#endif
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output_path = dir.file("out", c.before);
    const InputFile input = input_for(input_path);
    ASSERT_NE(input.file, nullptr);
    const int descriptor = open(output_path.c_str(), c.flags);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(lseek(descriptor, c.position, SEEK_SET), c.position);
    std::FILE *file = fdopen(descriptor, (c.flags & O_APPEND) != 0 ? "ab" : "wb");
    ASSERT_NE(file, nullptr);
    FileDescription description;
    ASSERT_TRUE(describe(descriptor, &description));
    const OutputFile output{file, takes_holes(file, description)};
    std::vector<unsigned char> buffer(BLOCK_SIZE);
    InputStream stream = stream_of(input, buffer.data(), buffer.size());
    ASSERT_EQ(find_signature(stream), ScanResult::found);
    EXPECT_EQ(copy_rest(stream, output), CopyResult::complete);
    EXPECT_EQ(std::fclose(file), 0);
    std::fclose(input.file);
    EXPECT_TRUE(read_file(output_path) == c.expected) << "the output differs";
    if (input_has_holes && build_keeps_holes && c.keeps_holes) {
      // The data and a few blocks that the output's offsets cut across, not the megabytes of
      // the holes.
      EXPECT_LE(allocated(output_path), allocated(input_path) + 4 * 4096);
    }
  }
  if (!input_has_holes) {
    GTEST_SKIP() << "the bytes are right; this file system made the input without holes, so "
                    "there are none to keep";
  }
}

TEST(OpenOutput, TheOpenedFileNotTheNameDecides) {
  TempDir dir;
  const std::string path = dir.file("in", "GIF87a");
  std::filesystem::create_hard_link(path, dir.path("hard"));
  std::filesystem::create_symlink(path, dir.path("soft"));
  const InputFile input = input_for(path);
  for (const std::string &name :
       {path, dir.path("hard"), dir.path("soft"), dir.path("") + "./in"}) {
    OutputFile output;
    EXPECT_EQ(open_output(name.c_str(), Handover{}, input, &output), OutputResult::is_input)
        << name;
    EXPECT_EQ(output.file, nullptr);
  }
  EXPECT_EQ(read_file(path), "GIF87a");

  // Another file is cut in place; a missing one is created.
  const std::string other = dir.file("other", "previous contents");
  const ino_t inode = inode_of(other);
  for (const std::string &name : {other, dir.path("missing")}) {
    OutputFile output;
    ASSERT_EQ(open_output(name.c_str(), Handover{}, input, &output), OutputResult::opened) << name;
    ASSERT_TRUE(write_all(output.file, reinterpret_cast<const unsigned char *>("new"), 3));
    std::fclose(output.file);
    EXPECT_EQ(read_file(name), "new") << name;
  }
  EXPECT_EQ(inode_of(other), inode);
  OutputFile output;
  EXPECT_EQ(open_output(dir.path("no/such/dir").c_str(), Handover{}, input, &output),
            OutputResult::failed);
  std::fclose(input.file);
}

// While another process turns a name from a link to the input into a link to another file and
// back, again and again, every open of that name must decide on the file that it opened: the input
// is never cut, and whatever was opened and written is the other file. A decision that looked the
// name up a second time would, now and then, cut the input. (A process, not a thread: threads do
// not run under every emulator the tests run in.)
TEST(OpenOutput, ANameThatChangesUnderTheOpenNeverCutsTheInput) {
#ifdef KADLOWEN_UNDER_EMULATOR
  GTEST_SKIP() << "a race between two processes tells nothing under an emulator, which runs a "
                  "forked child poorly (it dies at once on 32-bit ARM, and outlives its parent "
                  "on i386); the decision it tests is the same code on every architecture";
#endif
  TempDir dir;
  const std::string path = dir.file("in", "GIF87a");
  const std::string other = dir.file("other", "previous");
  const std::string name = dir.path("name");
  const std::string turning = dir.path("turning");
  std::filesystem::create_symlink(path, name);
  const InputFile input = input_for(path);
  ASSERT_NE(input.file, nullptr);
  const pid_t turner = fork();
  ASSERT_GE(turner, 0);
  if (turner == 0) {
    // Never outlives the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (unsigned round = 0;; ++round) {
      if (symlink(round % 2 == 0 ? other.c_str() : path.c_str(), turning.c_str()) == 0) {
        rename(turning.c_str(), name.c_str());
      }
    }
  }
  struct Reaper {
    pid_t child;
    ~Reaper() {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  } reaper{turner};
  // The name must be seen to turn before the race means anything.
  int status = 0;
  bool turned = false;
  for (int look = 0; look < 1000 && !turned; ++look) {
    if (waitpid(turner, &status, WNOHANG) == turner) {
      GTEST_SKIP() << "a second process does not run here (it ended with status " << status
                   << "), so the name cannot be turned";
    }
    turned = std::filesystem::read_symlink(name) == other;
    usleep(1000);
  }
  ASSERT_TRUE(turned);
  int opened = 0;
  int refused = 0;
  for (int attempt = 0; attempt < 3000 && read_file(path) == "GIF87a"; ++attempt) {
    OutputFile output;
    switch (open_output(name.c_str(), Handover{}, input, &output)) {
    case OutputResult::opened:
      ++opened;
      write_all(output.file, reinterpret_cast<const unsigned char *>("new"), 3);
      std::fclose(output.file);
      break;
    case OutputResult::is_input:
      ++refused;
      break;
    case OutputResult::failed:
      break;
    }
  }
  std::fclose(input.file);
  EXPECT_EQ(read_file(path), "GIF87a")
      << "after " << opened << " opens, " << refused << " refusals";
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
}

#ifdef __linux__
// An overlay's file that is removed after the input was opened, while the scan reads it, no
// longer leads by its name to the lower file that holds its bytes: where that file is, is not
// known any more, and it may not be cut. Whether it was removed is a fact of the moment the
// output is opened, not of the moment the input was.
TEST(OpenOutput, AnOverlayInputRemovedSinceItWasOpenedIsNeverCut) {
  TempDir dir;
  for (const char *layer : {"lower", "upper", "work", "merged"}) {
    std::filesystem::create_directory(dir.path(layer));
  }
  const std::string lower = dir.file("lower/in", "GIF87a lower");
  const std::string options = "lowerdir=" + dir.path("lower") + ",upperdir=" + dir.path("upper") +
                              ",workdir=" + dir.path("work");
  if (mount("overlay", dir.path("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an overlay here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string place;
    ~Unmount() {
      umount2(place.c_str(), MNT_DETACH);
    }
  } unmount{dir.path("merged")};
  const InputFile input = input_for(dir.path("merged/in"));
  ASSERT_NE(input.file, nullptr);
  ASSERT_EQ(unlink(dir.path("merged/in").c_str()), 0);
  OutputFile output;
  EXPECT_NE(open_output(lower.c_str(), Handover{}, input, &output), OutputResult::opened);
  if (output.file != nullptr) {
    std::fclose(output.file);
  }
  std::fclose(input.file);
  EXPECT_EQ(read_file(lower), "GIF87a lower");
}
#endif

} // namespace
