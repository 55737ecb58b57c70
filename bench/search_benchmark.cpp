// SPDX-License-Identifier: MIT
// Throughput of each block search variant on blocks of the program's size, as the scan sees them
// right after a read, for ordinary data and for data dense with near-matches of the signature.
// Each iteration copies the next block of 4 MiB of data (made anew from a seed) into one buffer,
// as a read does, and searches it there, so that the block is in the cache as in the program and
// the branch predictor cannot learn one block by heart. "copy_only" is that copy alone: the
// search costs the difference.
#include "core/signature_scan.hpp"
#include "core/signature_search.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t total = 4 << 20;

Bytes made(const std::function<void(std::mt19937 &, Bytes &)> &append) {
  std::mt19937 generator(1);
  Bytes data;
  while (data.size() < total) {
    append(generator, data);
  }
  data.resize(total);
  // No signature anywhere: every block is searched to its end.
  for (std::size_t at = 0; at + GIF_SIGNATURE_LENGTH <= data.size(); ++at) {
    if (std::memcmp(data.data() + at, GIF_SIGNATURE, GIF_SIGNATURE_LENGTH) == 0) {
      data[at + 5] = 'b';
    }
  }
  return data;
}

void append_text(Bytes &data, const char *text) {
  data.insert(data.end(), text, text + std::char_traits<char>::length(text));
}

unsigned char random_byte(std::mt19937 &generator) {
  return static_cast<unsigned char>(generator());
}

const std::vector<std::pair<const char *, Bytes>> &families() {
  static const std::vector<std::pair<const char *, Bytes>> all = {
      {"random", made([](auto &g, Bytes &d) { d.push_back(random_byte(g)); })},
      {"no_G", made([](auto &g, Bytes &d) {
         const unsigned char byte = random_byte(g);
         d.push_back(byte == 'G' ? 'H' : byte);
       })},
      {"text", made([](auto &, Bytes &d) {
         append_text(d, "Generally, a General Idea of the Gist: give it a go. ");
       })},
      {"GI", made([](auto &, Bytes &d) { append_text(d, "GI"); })},
      {"GIF", made([](auto &, Bytes &d) { append_text(d, "GIF"); })},
      {"GIF87", made([](auto &, Bytes &d) { append_text(d, "GIF87"); })},
      {"GIF89a", made([](auto &, Bytes &d) { append_text(d, "GIF89a"); })},
      {"one_byte_variants", made([](auto &g, Bytes &d) {
         const std::size_t start = d.size();
         append_text(d, GIF_SIGNATURE);
         const std::size_t at = start + 1 + g() % 5;
         d[at] = static_cast<unsigned char>(d[at] + 1 + g() % 255);
       })},
      {"GI___a", made([](auto &g, Bytes &d) {
         append_text(d, "GI");
         for (int i = 0; i < 3; ++i) {
           d.push_back(random_byte(g));
         }
         d.push_back('a');
       })},
      {"G____a", made([](auto &g, Bytes &d) {
         d.push_back('G');
         for (int i = 0; i < 4; ++i) {
           d.push_back(random_byte(g));
         }
         d.push_back('a');
       })},
      {"GIF89a_every_185", made([](auto &g, Bytes &d) {
         for (std::size_t n = g() % 369; n > 0; --n) {
           d.push_back(random_byte(g));
         }
         append_text(d, "GIF89a");
       })},
      // Copies of the signature with two bytes changed alike ('J' - '9' == 'I' - '8'), which
      // keep the vector filter's folds and so run its exact test, behind a "GI".
      {"GI_GJF97a", made([](auto &, Bytes &d) { append_text(d, "GIGJF97a"); })},
  };
  return all;
}

std::size_t copy_only(const unsigned char *, std::size_t size) {
  return size;
}

void search(benchmark::State &state, SearchFunction function, const Bytes *data) {
  alignas(64) static unsigned char block[BLOCK_SIZE];
  std::size_t offset = 0;
  for (auto _ : state) {
    std::memcpy(block, data->data() + offset, BLOCK_SIZE);
    benchmark::ClobberMemory();
    benchmark::DoNotOptimize(function(block, BLOCK_SIZE));
    offset = (offset + BLOCK_SIZE) % data->size();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(BLOCK_SIZE));
}

const int registered = [] {
  benchmark::RegisterBenchmark("copy_only", search, copy_only, &families().front().second);
  for (const SearchVariant &variant : runnable_search_variants()) {
    for (const auto &[name, data] : families()) {
      benchmark::RegisterBenchmark((std::string(variant.name) + "/" + name).c_str(), search,
                                   variant.search, &data);
    }
  }
  return 0;
}();

} // namespace

BENCHMARK_MAIN();
