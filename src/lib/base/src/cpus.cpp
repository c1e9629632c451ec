/*
 * Works out how many CPUs the process can use: the smaller of its affinity mask and its tightest
 * cgroup quota, and at least one. usableCpus reads /proc/self/cgroup, cgroupPath picks the group
 * out of it, and cgroupQuotaCpus walks from that group up to the root, asking the given reader for
 * each cpu.max. A quota that cannot be read or parsed sets no limit.
 */
#include "base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <memory>
#include <thread>

#include "base/file_io.hpp"

namespace base {
namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

// The whole text must be digits, so "max", the cgroup v2 word for no quota, gives nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readText(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The CPUs of the affinity mask, in a set sized for however many the kernel has.
std::optional<std::size_t> affinityCpus() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return std::nullopt;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    if (::sched_getaffinity(0, size, set.get()) == 0) return static_cast<std::size_t>(CPU_COUNT_S(size, set.get()));
    if (errno != EINVAL) return std::nullopt;  // EINVAL: the set is smaller than the kernel's
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> cgroupPath(std::string_view procSelfCgroup) {
  while (!procSelfCgroup.empty()) {
    const auto end = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, end);
    procSelfCgroup.remove_prefix(end == std::string_view::npos ? procSelfCgroup.size() : end + 1);
    // The cgroup v2 entry looks like "0::/path"; substr(3) keeps the leading slash, which the walk
    // in cgroupQuotaCpus needs in order to end at "/".
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<std::size_t> cpuMaxCpus(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' ')) cpuMax.remove_suffix(1);
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = number(cpuMax.substr(0, space));
  const auto period = number(cpuMax.substr(space + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up: a quota of 150000 in a period of 100000 gives 2 CPUs, and a quota of 0 still gives
  // 1.
  return static_cast<std::size_t>(std::max<std::uint64_t>(1, (*quota + *period - 1) / *period));
}

std::optional<std::size_t> cgroupQuotaCpus(std::string_view procSelfCgroup, const FileReader& read) {
  auto dir = cgroupPath(procSelfCgroup);
  if (!dir) return std::nullopt;
  std::optional<std::size_t> least;
  for (;;) {
    const auto text = read(std::string(kCgroupRoot) + (*dir == "/" ? "" : *dir) + "/cpu.max");
    if (auto cpus = text ? cpuMaxCpus(*text) : std::nullopt) least = std::min(least.value_or(*cpus), *cpus);
    if (*dir == "/") return least;
    const auto slash = dir->rfind('/');
    // "/a/b" becomes "/a" and then "/", where the slash is kept so that the root is read once and
    // ends the loop. Parents are read too because their quotas bind the groups below them.
    dir->erase(slash == 0 ? 1 : slash);
  }
}

std::size_t usableCpus() {
  std::size_t cpus = affinityCpus().value_or(std::thread::hardware_concurrency());
  if (auto self = readText("/proc/self/cgroup")) {
    if (auto quota = cgroupQuotaCpus(*self, readText)) cpus = std::min(cpus, *quota);
  }
  // hardware_concurrency may return 0 when it cannot tell.
  return std::max<std::size_t>(1, cpus);
}

}  // namespace base
