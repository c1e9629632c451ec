// The home page template with realistic page data: as the server shows it at
// every visit (read, then reused from the cache or parsed again when the bytes
// changed), and the parse, escape and execute steps alone.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/unique_fd.hpp"
#include "tmpl/file_cache.hpp"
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

// A directory of page files, removed at the end.
class PageFiles {
 public:
  PageFiles() {
    char pattern[] = "/tmp/tmpl_bench.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) dir_ = pattern;
  }
  PageFiles(const PageFiles&) = delete;
  PageFiles& operator=(const PageFiles&) = delete;
  ~PageFiles() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::filesystem::path dir_;
};

void runFromCache(benchmark::State& state, tmpl::FileCache& cache, const std::string& path, std::string& out) {
  static const tmpl::Value data = pageData();
  const auto page = cache.load(path);
  out.clear();
  if (!page->set || !page->set->execute("Index", data, out)) state.SkipWithError("template failed");
  benchmark::DoNotOptimize(out.data());
}

// A visit while the file is unchanged: read, compare, execute.
void BM_CachedIndex(benchmark::State& state) {
  const PageFiles files;
  const std::string path = files.write("index.html", pageText());
  tmpl::FileCache cache("Index");
  std::string out;
  for (auto _ : state) runFromCache(state, cache, path, out);
}
BENCHMARK(BM_CachedIndex)->Unit(benchmark::kMicrosecond);

// A visit after an edit: the file's last byte is rewritten in place between
// visits, so every load reads, compares, parses, escapes and executes. Only
// the visit is timed, by the wall clock: pausing the benchmark's own timer
// costs more than a visit. The length stays, so that no truncation makes the
// file system write the file out while the visit runs.
void BM_ChangedIndex(benchmark::State& state) {
  const PageFiles files;
  const std::string text = pageText() + "\n";
  const std::string path = files.write("index.html", text);
  const base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  tmpl::FileCache cache("Index");
  std::string out;
  std::size_t turn = 0;
  for (auto _ : state) {
    const char last = ++turn % 2 == 0 ? '\n' : ' ';
    if (::pwrite(file.get(), &last, 1, static_cast<off_t>(text.size() - 1)) != 1) state.SkipWithError("rewrite failed");
    const auto start = std::chrono::steady_clock::now();
    runFromCache(state, cache, path, out);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_ChangedIndex)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
