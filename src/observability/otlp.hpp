#pragma once
// OTLP/HTTP trace export: the protobuf body of ExportTraceServiceRequest and
// an HTTP/1.1 exporter configured from the standard OTEL_EXPORTER_OTLP_*
// variables (internal).

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "observability/error.hpp"
#include "observability/trace_sdk.hpp"

namespace qor::observability::trace::detail {

// The body: one ResourceSpans with the single resource attribute
// "service.name", one ScopeSpans of scope "qor", the spans in order.
std::string encode_export_request(std::string_view service_name, std::span<const SpanData> spans);

struct ExporterConfig {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;
  std::string target;  // path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;
};

// From OTEL_EXPORTER_OTLP_TRACES_* over OTEL_EXPORTER_OTLP_*, with the
// specification's defaults (http://localhost:4318/v1/traces, 10 s, no
// compression).
[[nodiscard]] std::expected<ExporterConfig, SetupError> exporter_config_from_env();

[[nodiscard]] std::expected<std::unique_ptr<Exporter>, SetupError> make_otlp_http_exporter(
    std::string service_name);

}  // namespace qor::observability::trace::detail
