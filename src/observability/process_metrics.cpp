#include "observability/process_metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/unicode.hpp"
#include "observability/env.hpp"

namespace qor::observability::process {
namespace {

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

std::optional<std::uint64_t> count_entries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::uint64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> u64(std::string_view s) {
  auto v = parse_u64(s);
  return v ? std::optional(*v) : std::nullopt;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

void append_float(std::string& out, double v) {
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, ptr);
}

}  // namespace

std::string metrics_from(const MetricSources& src) {
  auto stat = read_text(src.self_dir / "stat");
  auto statm = read_text(src.self_dir / "statm");
  auto status = read_text(src.self_dir / "status");
  auto descriptors = count_entries(src.self_dir / "fd");
  auto uptime_text = read_text(src.uptime_file);
  if (!stat || !statm || !status || !descriptors || !uptime_text) return {};

  auto close = stat->rfind(") ");
  if (close == std::string::npos) return {};
  auto fields = split_ws(std::string_view(*stat).substr(close + 2));
  if (fields.size() < 20) return {};
  auto user_ticks = u64(fields[11]);
  auto system_ticks = u64(fields[12]);
  auto start_ticks = u64(fields[19]);
  if (!user_ticks || !system_ticks || !start_ticks) return {};

  auto statm_fields = split_ws(*statm);
  if (statm_fields.size() < 2) return {};
  auto total_pages = u64(statm_fields[0]);
  auto resident_pages = u64(statm_fields[1]);
  if (!total_pages || !resident_pages) return {};

  std::optional<std::uint64_t> threads;
  std::string_view rest(*status);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Threads:\t")) {
      threads = u64(core::unicode::trim(line.substr(9)));
      if (!threads) return {};
      break;
    }
  }
  if (!threads) return {};

  auto uptime_tokens = split_ws(*uptime_text);
  if (uptime_tokens.empty()) return {};
  auto uptime_seconds = parse_f64(uptime_tokens[0]);
  if (!uptime_seconds) return {};

  if (src.ticks_per_second <= 0 || src.page_size <= 0) return {};
  auto ticks = static_cast<double>(src.ticks_per_second);
  auto page = static_cast<std::uint64_t>(src.page_size);

  double user = static_cast<double>(*user_ticks) / ticks;
  double system = static_cast<double>(*system_ticks) / ticks;
  std::uint64_t memory = saturating_mul(*resident_pages, page);
  std::uint64_t virt = saturating_mul(*total_pages, page);
  double uptime = *uptime_seconds - static_cast<double>(*start_ticks) / ticks;
  if (!(uptime > 0)) uptime = 0;

  std::string pid = std::to_string(src.pid);
  std::string label = "{process_pid=\"" + pid + "\"}";
  std::string out;
  out.reserve(1024);
  out +=
      "# HELP process_cpu_time_seconds_total CPU time the process used, by state.\n# TYPE "
      "process_cpu_time_seconds_total counter\n";
  out += "process_cpu_time_seconds_total{process_pid=\"" + pid + "\",state=\"user\"} ";
  append_float(out, user);
  out += "\nprocess_cpu_time_seconds_total{process_pid=\"" + pid + "\",state=\"system\"} ";
  append_float(out, system);
  out +=
      "\n# HELP process_memory_usage_bytes Resident memory.\n# TYPE process_memory_usage_bytes "
      "gauge\n";
  out += "process_memory_usage_bytes" + label + " " + std::to_string(memory) + "\n";
  out +=
      "# HELP process_memory_virtual_bytes Virtual memory.\n# TYPE process_memory_virtual_bytes "
      "gauge\n";
  out += "process_memory_virtual_bytes" + label + " " + std::to_string(virt) + "\n";
  out +=
      "# HELP process_open_file_descriptors Open file descriptors.\n# TYPE "
      "process_open_file_descriptors gauge\n";
  out += "process_open_file_descriptors" + label + " " + std::to_string(*descriptors) + "\n";
  out += "# HELP process_pid Process id.\n# TYPE process_pid gauge\n";
  out += "process_pid" + label + " " + pid + "\n";
  out += "# HELP process_threads Threads of the process.\n# TYPE process_threads gauge\n";
  out += "process_threads" + label + " " + std::to_string(*threads) + "\n";
  out +=
      "# HELP process_uptime_seconds Seconds since the process started.\n# TYPE "
      "process_uptime_seconds gauge\n";
  out += "process_uptime_seconds" + label + " ";
  append_float(out, uptime);
  out += "\n";
  return out;
}

std::string metrics() {
  MetricSources src;
  src.pid = static_cast<std::uint64_t>(::getpid());
  src.ticks_per_second = ::sysconf(_SC_CLK_TCK);
  src.page_size = ::sysconf(_SC_PAGESIZE);
  return metrics_from(src);
}

}  // namespace qor::observability::process
