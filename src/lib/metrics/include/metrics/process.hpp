#pragma once
// The standard process series of Prometheus clients (process_cpu_seconds_total,
// process_resident_memory_bytes, ...), read from the kernel at each scrape.

#include <chrono>
#include <string>

namespace metrics {

// Appends the process series of the calling process, which started at start.
void appendProcess(std::string& out, std::chrono::system_clock::time_point start);

}  // namespace metrics
