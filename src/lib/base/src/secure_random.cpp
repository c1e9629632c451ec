/*
 * Serves random bytes from a per-thread block that getrandom fills, so small requests seldom need
 * a system call. secureRandom refills the block when it is used up, copies bytes out and wipes
 * them behind itself. The block is thread-local and needs no lock; the fork handler empties the
 * child's copy, which would otherwise repeat the parent's bytes.
 */
#include "base/secure_random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/system_error.hpp"

namespace base {
namespace {

struct Block {
  std::array<unsigned char, 4096> bytes{};
  // Starts as used up, so a thread's first request refills.
  std::size_t used = bytes.size();

  Result<void> refill() {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("secure random source: " + errnoText(errno));
      filled += static_cast<std::size_t>(n);
    }
    // Reached only with a full block; after a failure the block still counts as used up.
    used = 0;
    return {};
  }
};

thread_local Block block;

// Only the forking thread lives on in the child, so clearing its block is enough.
void forgetInChild() {
  explicit_bzero(block.bytes.data(), block.bytes.size());
  block.used = block.bytes.size();
}

}  // namespace

Result<void> secureRandom(std::span<unsigned char> out) {
  static std::once_flag registered;
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, forgetInChild); });
  while (!out.empty()) {
    if (block.used == block.bytes.size()) {
      if (auto filled = block.refill(); !filled) return filled;
    }
    std::size_t n = std::min(out.size(), block.bytes.size() - block.used);
    unsigned char* from = block.bytes.data() + block.used;
    std::memcpy(out.data(), from, n);
    explicit_bzero(from, n);
    block.used += n;
    out = out.subspan(n);
  }
  return {};
}

}  // namespace base
