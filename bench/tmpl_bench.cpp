// Parse plus execute of the home page template per request, as the server
// does at every visit, with realistic page data.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tmpl/template.hpp"

namespace {

std::string pageText() {
  std::ifstream in(TMPL_BENCH_INDEX, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tmpl::Value pageData() {
  using namespace tmpl;
  return Map{
      {"Now", "2024/05/01 10:00:00"},
      {"Status", ""},
      {"Version", "0.9.X51d0bec"},
      {"Hits", 12345},
      {"Uptime", "3h25m7.25s"},
      {"Key", "abcdefghijklmnopqrstuvwxyz0123456789ABCD"},
      {"csrfField", Trusted{Trust::HTML, "<input type=\"hidden\" name=\"tarvo\" value=\"q1w2e3r4t5y6u7i8o9p0+/=\">"}},
      {"CaptchaId", "Cid1234567890xyzAB"}};
}

void BM_ParseExecuteIndex(benchmark::State& state) {
  const std::string text = pageText();
  const tmpl::Value data = pageData();
  std::string out;
  for (auto _ : state) {
    auto set = tmpl::Set::parse("Index", text, "index.html");
    out.clear();
    if (!set || !set->execute("Index", data, out)) state.SkipWithError("template failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseExecuteIndex)->Unit(benchmark::kMicrosecond);

void BM_ExecuteParsedIndex(benchmark::State& state) {
  auto set = tmpl::Set::parse("Index", pageText(), "index.html");
  const tmpl::Value data = pageData();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!set || !set->execute("Index", data, out)) state.SkipWithError("template failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ExecuteParsedIndex)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
