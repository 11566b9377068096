#pragma once
// The workload probe object of a create request (`readinessProbe`,
// `healthcheckProbe`) and its encoding into the domain probe.
//
// A RawProbe refuses keys that name none of its members, and so do its three
// action objects. In the array form a RawProbe has exactly seven elements, an
// HttpProbe one or two, a TcpProbe and an ExecProbe exactly one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apiserver/contract/status.hpp"
#include "core/probes.hpp"
#include "json/reader.hpp"

namespace qor::apiserver::contract {

struct HttpProbe {
  std::uint16_t port = 0;  // required
  std::string path = "/";
};

struct TcpProbe {
  std::uint16_t port = 0;  // required
};

struct ExecProbe {
  std::vector<std::string> command;  // required
};

struct RawProbe {
  std::optional<HttpProbe> http_get;
  std::optional<TcpProbe> tcp_socket;
  std::optional<ExecProbe> exec;
  std::uint64_t initial_delay_seconds = 0;  // null refused
  std::optional<std::uint64_t> period_seconds;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint32_t> failure_threshold;

  // The domain probe: exactly one action, the timing defaults of the probe's
  // kind (readiness: period 2, timeout 1, threshold always 1; health check:
  // period 10, timeout 2, threshold 3) for members not given, then
  // ProbeSpec::validate. A readiness probe may not give a failure threshold:
  // it is bounded by the initialization deadline instead.
  StatusOr<core::probes::ProbeSpec> encode(bool readiness) const;
};

json::Status read_json(json::Reader& r, RawProbe& out);

}  // namespace qor::apiserver::contract
