// Save throughput: whole mbox entries appended and synced (fdatasync) to a file on the
// file system of the working directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mbox/save.hpp"

namespace {

// The mailbox on a file of its own for one benchmark run, removed afterwards.
class BenchMailbox {
 public:
  BenchMailbox()
      : path_(std::filesystem::current_path() / ("save-bench-" + std::to_string(::getpid()) + ".mbox")),
        mailbox_(base::UniqueFd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
                 path_.filename().string(), "owner@example.org") {}
  ~BenchMailbox() { std::filesystem::remove(path_); }

  mbox::Mailbox& get() { return mailbox_; }

 private:
  std::filesystem::path path_;
  mbox::Mailbox mailbox_;
};

std::unique_ptr<BenchMailbox> mailbox;
void openMailbox(const benchmark::State&) { mailbox = std::make_unique<BenchMailbox>(); }
void closeMailbox(const benchmark::State&) { mailbox.reset(); }

void BM_Save(benchmark::State& state) {
  const std::string body = "message: " + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\n";
  for (auto _ : state) {
    mbox::Form form{.Name = "", .Email = " Visitor@Example.org ", .Subject = "Hello", .Message = body};
    if (!mailbox->get().Save(form)) state.SkipWithError("Save failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Save)->Setup(openMailbox)->Teardown(closeMailbox)->Arg(100)->Arg(4000)->UseRealTime();
BENCHMARK(BM_Save)->Setup(openMailbox)->Teardown(closeMailbox)->Arg(100)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
