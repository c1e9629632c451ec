// Url-encoded form parsing with many distinct names: a single POST of the
// largest body the server takes must cost time in proportion to its size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/form_values.hpp"
#include "http/request.hpp"

namespace {

// "k000000=v&k000001=v&...": count distinct names (a million at most), the last value padded so
// that the body is at least minSize bytes.
std::string formBody(std::size_t count, std::size_t minSize = 0) {
  std::string body;
  body.reserve(std::max(count * 10, minSize));
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += '&';
    body += fmt::format("k{:06}=v", i);
  }
  if (body.size() < minSize) body.append(minSize - body.size(), 'v');
  return body;
}

void BM_ParseQueryDistinctNames(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string body = formBody(count);
  for (auto _ : state) {
    auto parsed = http::parseQuery(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseQueryDistinctNames)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(40'000)
    ->Arg(80'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// The largest url-encoded body the server takes: 10 MiB of 1,000,000 distinct names.
std::string tenMiBBody() { return formBody(1'000'000, std::size_t{10} << 20); }

void BM_ParseQueryTenMiB(benchmark::State& state) {
  const std::string body = tenMiBBody();
  for (auto _ : state) {
    auto parsed = http::parseQuery(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseQueryTenMiB)->Unit(benchmark::kMillisecond);

// The server's path for such a POST: the request's form, as the CSRF layer and the
// handler read it (body values, query values and post values apart).
void BM_RequestFormTenMiB(benchmark::State& state) {
  const std::string body = tenMiBBody();
  for (auto _ : state) {
    state.PauseTiming();
    http::Request request;
    request.method = "POST";
    request.headers.set("Content-Type", "application/x-www-form-urlencoded");
    request.body = body;
    state.ResumeTiming();
    benchmark::DoNotOptimize(request.postForm().first("tarvo"));
    benchmark::DoNotOptimize(request.formValue("k999999"));
    state.PauseTiming();
    request = {};  // freeing the values is not part of the parse
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RequestFormTenMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
