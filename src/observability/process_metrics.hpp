#pragma once
// Metrics of the running process in the Prometheus text format, read afresh
// from /proc on every call. All or nothing: any unreadable or malformed source
// gives the empty text.

#include <cstdint>
#include <filesystem>
#include <string>

namespace qor::observability::process {

std::string metrics();

// The same from explicit sources: `self_dir` holds stat, statm, status and
// fd/; `uptime_file` is the system uptime file.
struct MetricSources {
  std::filesystem::path self_dir = "/proc/self";
  std::filesystem::path uptime_file = "/proc/uptime";
  std::uint64_t pid = 0;
  long ticks_per_second = 0;
  long page_size = 0;
};
std::string metrics_from(const MetricSources& sources);

}  // namespace qor::observability::process
