// CAPTCHA rendering speed and the store's memory per entry.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "captcha/media.hpp"
#include "captcha/store.hpp"

namespace {

// The second number in statm is the resident page count, so 1000 pages of 4096 bytes give
// 4,096,000. If the read fails, both values stay zero and so does the result.
long residentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Resident-set growth over a million creations, divided by the count. Runs first, on a fresh heap.
void storeMemoryPerCaptcha(benchmark::State& state) {
  const auto count = state.range(0);
  for (auto _ : state) {
    // Built before the first reading, so the growth counts what the creations add and not the
    // empty store.
    auto store = std::make_unique<captcha::Store>();
    const long before = residentBytes();
    for (long i = 0; i < count; ++i) benchmark::DoNotOptimize(store->create(4));
    // Comes before the second reading, so that sweeps still running do not blur the figure.
    store->awaitSweeps();
    state.counters["bytes_per_captcha"] = double(residentBytes() - before) / double(count);
  }
}
// One pass only: a second would reuse heap pages freed by the first and show too little growth.
BENCHMARK(storeMemoryPerCaptcha)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

void storeCreate(benchmark::State& state) {
  // One store serves all iterations, so later creations meet the entries left by earlier ones.
  captcha::Store store;
  for (auto _ : state) benchmark::DoNotOptimize(store.create(4));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(storeCreate);

// Page views on four threads sharing one store, which holds a million CAPTCHAs by the end, as under load.
void storeCreateShared(benchmark::State& state) {
  static std::unique_ptr<captcha::Store> store;  // made and dropped by the first thread, outside the timing
  if (state.thread_index() == 0) store = std::make_unique<captcha::Store>();
  for (auto _ : state) benchmark::DoNotOptimize(store->create(4));
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) store.reset();
}
BENCHMARK(storeCreateShared)->Threads(4)->Iterations(1'000'000 / 4)->UseRealTime();

void storeCreateVerify(benchmark::State& state) {
  captcha::Store store;
  for (auto _ : state) {
    const std::string id = store.create(4);
    // The guess is fixed and takes no account of the digits create chose, so the outcome is not
    // checked.
    benchmark::DoNotOptimize(store.verify(id, "1234"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(storeCreateVerify);

void renderPng(benchmark::State& state, captcha::Digits digits) {
  for (auto _ : state) benchmark::DoNotOptimize(captcha::renderPng(digits, 240, 90));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(renderPng, 3 digits, captcha::Digits{3, 8, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(renderPng, 4 digits, captcha::Digits{3, 8, 0, 6})->Unit(benchmark::kMicrosecond);

void renderWav(benchmark::State& state, const char* language) {
  const captcha::Digits digits = {3, 8, 0, 6};
  for (auto _ : state) benchmark::DoNotOptimize(captcha::renderWav(digits, language));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(renderWav, en, "en")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(renderWav, ru, "ru")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(renderWav, zh, "zh")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
