// Cost of one PGPEncode call (the key ring is read afresh each time) for the usual key kinds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "mbox/pgp.hpp"

namespace {

namespace fs = std::filesystem;

// Keys made by gpg in a throw-away home, once per run.
class Keys {
 public:
  // mkdtemp replaces the X's in place, hence the writable string. home_ must be set before make,
  // which passes it to gpg.
  Keys() {
    std::string pattern = (fs::temp_directory_path() / "tarvo-pgp-bench-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
    rsa3072 = make("Rsa <rsa@example.org>", "rsa3072", "rsa3072");
    curve25519 = make("Cv <cv@example.org>", "ed25519", "cv25519");
  }
  ~Keys() {
    // Stops the background agent gpg started for this home before its directory is removed.
    gpg("gpgconf --homedir " + home_.string() + " --kill all");
    fs::remove_all(home_);
  }

  std::string rsa3072;
  std::string curve25519;

 private:
  // The primary key can only sign and certify, so a separate subkey is added for encryption. Both
  // must exist before the export.
  std::string make(const std::string& uid, const std::string& primary, const std::string& subkey) {
    const std::string base = "gpg --homedir " + home_.string() + " --batch --pinentry-mode loopback --passphrase '' ";
    gpg(base + "--quick-gen-key '" + uid + "' " + primary + " sign,cert never");
    // The shell runs the inner listing first. awk prints field 10 of the first fpr line, the
    // primary key's fingerprint, and exits before reaching any subkey's.
    gpg(base + "--quick-add-key $(" + base + "--with-colons --list-keys '" + uid +
        "' 2>/dev/null | awk -F: '/^fpr/{print $10; exit}') " + subkey + " encr never");
    // Both keys use this file in turn; the shell's > empties it first, so each text holds one key.
    const fs::path out = home_ / "key.asc";
    gpg(base + "--armor --export '" + uid + "' >" + out.string());
    std::ifstream in(out);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void gpg(const std::string& command) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) std::abort();
  }

  fs::path home_;
};

// Built at the first call and only once, even when several benchmark threads arrive together; the
// destructor runs at normal exit.
const Keys& keys() {
  static const Keys instance;
  return instance;
}

void encode(benchmark::State& state, const std::string& key) {
  const std::string body(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto armored = mbox::PGPEncode(body, key);
    if (!armored) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError(armored.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(armored);
  }
}

// keys() is evaluated before the timed loop starts, so key generation is not measured.
void BM_PGPEncodeRsa3072(benchmark::State& state) { encode(state, keys().rsa3072); }
void BM_PGPEncodeCurve25519(benchmark::State& state) { encode(state, keys().curve25519); }

BENCHMARK(BM_PGPEncodeRsa3072)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PGPEncodeCurve25519)->Arg(1000)->Arg(100'000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PGPEncodeCurve25519)->Arg(1000)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
