// Throughput of each block search variant on blocks of the program's size, as the scan sees them
// right after a read: random bytes, and bytes without any 'G'. The blocks rotate through 4 MiB,
// so that the branch predictor cannot learn one block by heart.
#include "signature_search.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<unsigned char> block(bool without_g) {
  std::vector<unsigned char> data(4 << 20);
  std::mt19937 generator(1);
  for (unsigned char &byte : data) {
    byte = static_cast<unsigned char>(generator());
    if (without_g && byte == 'G') {
      byte = 'H';
    }
  }
  return data;
}

void search(benchmark::State &state, SearchFunction function, bool without_g) {
  const std::vector<unsigned char> data = block(without_g);
  constexpr std::size_t block_size = 256 * 1024;
  std::size_t offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(function(data.data() + offset, block_size));
    offset = (offset + block_size) % data.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block_size));
}

const int registered = [] {
  for (const SearchVariant &variant : runnable_search_variants()) {
    for (bool without_g : {false, true}) {
      benchmark::RegisterBenchmark(
          (std::string(variant.name) + (without_g ? "/no_g" : "/random")).c_str(), search,
          variant.search, without_g);
    }
  }
  return 0;
}();

} // namespace

BENCHMARK_MAIN();
