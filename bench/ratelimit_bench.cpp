// The per-client counters: memory when a flood of distinct clients fills the store, and the
// cost of one count.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "ratelimit/memory_store.hpp"

namespace {

using namespace std::chrono_literals;

long residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::string client(long i) {
  return "captcha 10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
         std::to_string(i & 255);
}

// Three times the default capacity of distinct clients within one window: the store holds at
// most its capacity. Runs first, on a fresh heap.
void memoryUnderAFlood(benchmark::State& state) {
  for (auto _ : state) {
    const long before = residentBytes();
    auto store = std::make_unique<ratelimit::MemoryStore>();
    for (long i = 0; i < 3 * long(ratelimit::MemoryStore::kDefaultCapacity); ++i)
      benchmark::DoNotOptimize(*store->take(client(i), {20, 10min}));
    state.counters["keys"] = double(store->size());
    state.counters["MiB"] = double(residentBytes() - before) / (1 << 20);
    state.counters["bytes_per_key"] = double(residentBytes() - before) / double(store->size());
  }
}
BENCHMARK(memoryUnderAFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// One client counted again and again, as a guessing program is.
void takeOneClient(benchmark::State& state) {
  ratelimit::MemoryStore store;
  for (auto _ : state) benchmark::DoNotOptimize(*store.take("captcha 192.0.2.1", {20, 10min}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(takeOneClient);

}  // namespace

BENCHMARK_MAIN();
