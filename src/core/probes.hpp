#pragma once
// Readiness and health probes of a workload and the rules that bound them.
// (Why a probe gave up, ProbeFailure, lives in core/probe_failure.hpp.)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/probe_failure.hpp"

namespace qor::core::probes {

struct HttpGet {
  std::string path;  // origin form: "/" or "/x...", at most 2048 bytes
  std::uint16_t port = 0;

  bool operator==(const HttpGet&) const = default;
};

struct TcpSocket {
  std::uint16_t port = 0;

  bool operator==(const TcpSocket&) const = default;
};

struct Exec {
  std::vector<std::string> command;  // the argument vector

  bool operator==(const Exec&) const = default;
};

// Variant order matters: the protocol oneof numbers are index + 1.
using ProbeAction = std::variant<HttpGet, TcpSocket, Exec>;

inline constexpr std::uint64_t kMaxInitialDelaySeconds = 86400;
inline constexpr std::uint64_t kMaxPeriodSeconds = 86400;
inline constexpr std::uint64_t kMaxProbeTimeoutSeconds = 3600;
inline constexpr std::size_t kMaxHttpPathBytes = 2048;
inline constexpr std::size_t kMaxExecArguments = 256;
inline constexpr std::size_t kMaxExecArgvBytes = 16384;

// An HTTP probe's path: origin form ("/" or "/x...", not "//..."), at most
// kMaxHttpPathBytes, no byte below 0x21 and no 0x7F (bytes of multi-byte
// UTF-8 characters are all >= 0x80 and pass).
[[nodiscard]] bool valid_http_path(std::string_view path) noexcept;
// An exec probe's argument vector: nonempty, at most kMaxExecArguments, a
// nonempty program, no NUL, at most kMaxExecArgvBytes in all.
[[nodiscard]] bool valid_exec_argv(const std::vector<std::string>& argv) noexcept;

struct ProbeSpec {
  ProbeAction action;
  std::uint64_t initial_delay_seconds = 0;  // at most 86400
  std::uint64_t period_seconds = 0;         // 1 to 86400
  std::uint64_t timeout_seconds = 0;        // 1 to 3600
  std::uint32_t failure_threshold = 0;      // at least 1 (exactly 1 for readiness)

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const ProbeSpec&) const = default;
};

inline constexpr std::uint64_t kDefaultInitTimeoutSeconds = 30;
inline constexpr std::uint64_t kMaxInitTimeoutSeconds = 86400;

// The probe view of an environment's execution options.
struct ProbeConfig {
  std::optional<ProbeSpec> readiness;
  std::optional<ProbeSpec> healthcheck;
  std::uint64_t init_timeout_seconds = kDefaultInitTimeoutSeconds;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const ProbeConfig&) const = default;
};

}  // namespace qor::core::probes
