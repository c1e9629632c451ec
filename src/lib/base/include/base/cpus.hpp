#pragma once
// How many CPUs the process may use: its affinity mask (taskset, systemd CPUAffinity=,
// a container's cpuset) and its cgroup's CPU quota, rather than the machine's count.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The CPUs in the process's affinity mask, no more than the cgroup v2 CPU quota of
// its cgroup or any cgroup above it allows (rounded up); at least 1.
std::size_t usableCpus();

// The process's cgroup v2 path from the text of /proc/self/cgroup (its "0::" line),
// such as "/system.slice/tarvo.service"; nullopt when it has none.
std::optional<std::string> cgroupPath(std::string_view procSelfCgroup);

// The CPUs a cgroup v2 cpu.max text ("<quota> <period>") allows, rounded up:
// "200000 100000" and "150000 100000" give 2; "max 100000" (no limit) or a text
// that does not read gives nullopt.
std::optional<std::size_t> cpuMaxCpus(std::string_view cpuMax);

// A file's whole text, or nullopt when it does not read.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
// The least of the cpu.max quotas (in CPUs) of the cgroup that /proc/self/cgroup's text
// names and every cgroup above it, under /sys/fs/cgroup, read with read: a limit on a
// slice binds each cgroup below it. nullopt when none has a quota.
std::optional<std::size_t> cgroupQuotaCpus(std::string_view procSelfCgroup, const FileReader& read);

}  // namespace base
