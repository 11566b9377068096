#pragma once
// The readiness probe of a template version: one action (HTTP GET, TCP
// connect or a command) plus three timing values. The system never runs a
// probe; it carries it to the environment that does.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace qor::agent::probes {

struct HttpGetProbe {
  std::uint16_t port = 0;
  std::string path = "/";
  bool operator==(const HttpGetProbe&) const = default;
};

struct TcpSocketProbe {
  std::uint16_t port = 0;
  bool operator==(const TcpSocketProbe&) const = default;
};

struct ExecProbe {
  std::vector<std::string> command;  // argv
  bool operator==(const ExecProbe&) const = default;
};

// The one present action, borrowed from the probe.
struct HttpGetAction {
  std::uint16_t port;
  std::string_view path;
};
struct TcpSocketAction {
  std::uint16_t port;
};
struct ExecAction {
  const std::vector<std::string>* command;
};
using ReadinessAction = std::variant<HttpGetAction, TcpSocketAction, ExecAction>;

struct ReadinessProbe {
  std::optional<HttpGetProbe> http_get;
  std::optional<TcpSocketProbe> tcp_socket;
  std::optional<ExecProbe> exec;
  std::uint64_t initial_delay_seconds = 0;
  std::uint64_t period_seconds = 2;
  std::uint64_t timeout_seconds = 1;

  // The single present action; "readiness probe requires exactly one action"
  // unless exactly one is present.
  [[nodiscard]] std::expected<ReadinessAction, std::string> action() const;
  [[nodiscard]] Check validate() const;
  bool operator==(const ReadinessProbe&) const = default;
};

json::Status read_json(json::Reader& r, HttpGetProbe& out);
json::Status read_json(json::Reader& r, TcpSocketProbe& out);
json::Status read_json(json::Reader& r, ExecProbe& out);
json::Status read_json(json::Reader& r, ReadinessProbe& out);
[[nodiscard]] json::Result<ReadinessProbe> read_probe(std::string_view text);
[[nodiscard]] json::Result<ReadinessProbe> probe_from_value(const nlohmann::json& value);

void write_json(json::TextWriter& w, const ReadinessProbe& probe);
std::string to_text(const ReadinessProbe& probe);
nlohmann::json to_value(const ReadinessProbe& probe);

}  // namespace qor::agent::probes
