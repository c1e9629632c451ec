/*
 * Turns kernel readings about the calling process into label-less samples appended to one string.
 * Small helpers each fetch one reading and fall back to zero when the kernel source can't be read,
 * so a failed reading still yields its series, with the value 0. Nothing is cached between calls.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include "metrics/metrics.hpp"

namespace metrics {
namespace {

void appendValue(std::string& out, std::string_view name, std::string_view help, std::string_view type, double value) {
  appendHeader(out, name, help, type);
  appendSample(out, name, std::span<const Label>{}, formatValue(value));
}

// Whole seconds plus microseconds as a fraction: 2 s and 500000 us give 2.5.
double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

struct Memory {
  double virtualBytes = 0;
  double residentBytes = 0;
};

// /proc/self/statm: the sizes in pages, the whole address space first, then what is resident.
Memory memory() {
  Memory m;
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return m;
  unsigned long size = 0;
  unsigned long resident = 0;
  // Both numbers must parse, or both sizes stay zero. With 4096-byte pages, a resident count of
  // 1000 becomes 4096000 bytes.
  if (std::fscanf(statm, "%lu %lu", &size, &resident) == 2) {
    const auto page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    m = {static_cast<double>(size) * page, static_cast<double>(resident) * page};
  }
  std::fclose(statm);
  return m;
}

// The entries of /proc/self/fd, but for the one that reads them.
double openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  // The open directory stream holds a descriptor that is itself listed, so its number is needed to
  // leave it out.
  const int own = ::dirfd(dir);
  double n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..", which are not descriptors.
    if (entry->d_name[0] == '.') continue;
    if (std::atoi(entry->d_name) != own) ++n;
  }
  ::closedir(dir);
  return n;
}

double maxDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The soft limit, which is the one the kernel enforces, not the hard ceiling.
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

void appendProcess(std::string& out, std::chrono::system_clock::time_point start) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  appendValue(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
              seconds(usage.ru_utime) + seconds(usage.ru_stime));
  const Memory m = memory();
  appendValue(out, "process_resident_memory_bytes", "Resident memory size in bytes.", "gauge", m.residentBytes);
  appendValue(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge", m.virtualBytes);
  // memory() has closed its file by now, so that descriptor is not counted.
  appendValue(out, "process_open_fds", "Number of open file descriptors.", "gauge", openDescriptors());
  appendValue(out, "process_max_fds", "Maximum number of open file descriptors.", "gauge", maxDescriptors());
  appendValue(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge",
              std::chrono::duration<double>(start.time_since_epoch()).count());
}

}  // namespace metrics
