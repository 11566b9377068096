/*
 * Checks probe settings before use. ProbeConfig::validate checks its own timeout, then each probe
 * present through ProbeSpec::validate, which applies the path and argument rules; the first
 * failure is returned.
 */
#include "core/probes.hpp"

#include <algorithm>

namespace qor::core::probes {

namespace {

[[nodiscard]] Result<void> fail(const char* message) {
  return std::unexpected(Error::invalid(message));
}

}  // namespace

bool valid_http_path(std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return false;
  // The size test guards path[1], since "/" alone is valid. It cannot hide an overlong path, which
  // has more than one byte anyway.
  if (path.size() > 1 && (path[1] == '/' || path.size() > kMaxHttpPathBytes)) return false;
  return std::ranges::all_of(path, [](char ch) {
    // Where char is signed, the UTF-8 byte 0xC3 would be -61 and fail the lower bound without this
    // cast.
    const auto b = static_cast<unsigned char>(ch);
    return b >= 0x21 && b != 0x7F;
  });
}

bool valid_exec_argv(const std::vector<std::string>& argv) noexcept {
  if (argv.empty() || argv.size() > kMaxExecArguments || argv.front().empty()) return false;
  std::size_t total = 0;
  for (const auto& arg : argv) {
    // A std::string can hold a NUL, but a C argument string ends at the first one.
    if (arg.find('\0') != std::string::npos) return false;
    // Counts the bytes of the arguments alone: {"sh", "-c", "true"} adds up to 8.
    total += arg.size();
  }
  return total <= kMaxExecArgvBytes;
}

Result<void> ProbeSpec::validate() const {
  if (period_seconds < 1 || period_seconds > kMaxPeriodSeconds || timeout_seconds < 1 ||
      timeout_seconds > kMaxProbeTimeoutSeconds || failure_threshold < 1 ||
      initial_delay_seconds > kMaxInitialDelaySeconds) {
    return fail("probe timing or failure threshold is out of range");
  }
  if (const auto* http = std::get_if<HttpGet>(&action)) {
    if (http->port == 0 || !valid_http_path(http->path)) {
      return fail("HTTP probe requires a port and an origin-form path");
    }
  } else if (const auto* tcp = std::get_if<TcpSocket>(&action)) {
    if (tcp->port == 0) return fail("probe port must be positive");
  } else if (const auto* exec = std::get_if<Exec>(&action)) {
    if (!valid_exec_argv(exec->command)) {
      return fail("exec probe requires a bounded nonempty argv without NUL");
    }
  }
  return {};
}

Result<void> ProbeConfig::validate() const {
  if (init_timeout_seconds < 1 || init_timeout_seconds > kMaxInitTimeoutSeconds) {
    return fail("init timeout must be between 1 and 86400 seconds");
  }
  for (const auto* probe : {&readiness, &healthcheck}) {
    if (!*probe) continue;
    if (auto r = (*probe)->validate(); !r) return r;
  }
  // ProbeSpec::validate has already refused 0, so this rejects 2 and above. The health check may
  // use such thresholds.
  if (readiness && readiness->failure_threshold != 1) {
    return fail("readiness retries until the initialization deadline");
  }
  return {};
}

}  // namespace qor::core::probes
