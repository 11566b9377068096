#pragma once
// The OTLP trace export request as protocol messages (only the fields this
// exporter writes), encoded with the project's proto3 codec.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/codec.hpp"

namespace qor::observability::otlp {

struct AnyValue {
  std::variant<std::monostate, std::string> value;
  bool operator==(const AnyValue&) const = default;
};
QOR_PROTO_MESSAGE(AnyValue);

struct KeyValue {
  std::string key;
  std::optional<AnyValue> value;
  bool operator==(const KeyValue&) const = default;
};
QOR_PROTO_MESSAGE(KeyValue);

struct InstrumentationScope {
  std::string name;
  std::string version;
  bool operator==(const InstrumentationScope&) const = default;
};
QOR_PROTO_MESSAGE(InstrumentationScope);

struct Resource {
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
  bool operator==(const Resource&) const = default;
};
QOR_PROTO_MESSAGE(Resource);

enum class StatusCode : std::int32_t { Unset = 0, Ok = 1, Error = 2 };

struct Status {
  std::string message;
  StatusCode code = StatusCode::Unset;
  bool operator==(const Status&) const = default;
};
QOR_PROTO_MESSAGE(Status);

enum class SpanKind : std::int32_t {
  Unspecified = 0,
  Internal = 1,
  Server = 2,
  Client = 3,
  Producer = 4,
  Consumer = 5,
};

struct Span {
  std::string trace_id;  // 16 bytes
  std::string span_id;   // 8 bytes
  std::string trace_state;
  std::string parent_span_id;  // empty for a root span
  std::string name;
  SpanKind kind = SpanKind::Unspecified;
  std::uint64_t start_time_unix_nano = 0;
  std::uint64_t end_time_unix_nano = 0;
  std::vector<KeyValue> attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::optional<Status> status;
  std::uint32_t flags = 0;
  bool operator==(const Span&) const = default;
};
QOR_PROTO_MESSAGE(Span);

struct ScopeSpans {
  std::optional<InstrumentationScope> scope;
  std::vector<Span> spans;
  std::string schema_url;
  bool operator==(const ScopeSpans&) const = default;
};
QOR_PROTO_MESSAGE(ScopeSpans);

struct ResourceSpans {
  std::optional<Resource> resource;
  std::vector<ScopeSpans> scope_spans;
  std::string schema_url;
  bool operator==(const ResourceSpans&) const = default;
};
QOR_PROTO_MESSAGE(ResourceSpans);

struct ExportTraceServiceRequest {
  std::vector<ResourceSpans> resource_spans;
  bool operator==(const ExportTraceServiceRequest&) const = default;
};
QOR_PROTO_MESSAGE(ExportTraceServiceRequest);

}  // namespace qor::observability::otlp
