// Protobuf encoding of the OTLP trace export request (encode only: varints,
// fixed64 and length-delimited fields are all it needs).

#include "observability/otlp.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "observability/env.hpp"

namespace qor::observability::trace::detail {
namespace {

class ProtoWriter {
 public:
  std::string& out() { return out_; }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<char>(v));
  }
  void tag(std::uint32_t field, std::uint32_t wire) { varint(field << 3 | wire); }
  void uint_field(std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    tag(field, 0);
    varint(v);
  }
  void fixed64_field(std::uint32_t field, std::uint64_t v) {
    if (v == 0) return;
    tag(field, 1);
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void fixed32_field(std::uint32_t field, std::uint32_t v) {
    if (v == 0) return;
    tag(field, 5);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>(v >> (8 * i)));
  }
  void bytes_field(std::uint32_t field, std::string_view v) {
    if (v.empty()) return;
    tag(field, 2);
    varint(v.size());
    out_.append(v);
  }
  // A nested message: written by `body`, then prefixed with its length.
  template <class F>
  void message(std::uint32_t field, F&& body) {
    ProtoWriter inner;
    body(inner);
    tag(field, 2);
    varint(inner.out_.size());
    out_.append(inner.out_);
  }

 private:
  std::string out_;
};

template <std::size_t N>
std::string_view raw(const std::array<std::uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

void key_value(ProtoWriter& w, std::uint32_t field, std::string_view key, std::string_view value) {
  w.message(field, [&](ProtoWriter& kv) {
    kv.bytes_field(1, key);
    // AnyValue.string_value sits in a oneof: written even when empty.
    kv.message(2, [&](ProtoWriter& any) {
      any.tag(1, 2);
      any.varint(value.size());
      any.out().append(value);
    });
  });
}

// Span field numbers of opentelemetry.proto.trace.v1.Span.
void span(ProtoWriter& w, const SpanData& s) {
  w.bytes_field(1, raw(s.context.trace_id));
  w.bytes_field(2, raw(s.context.span_id));
  w.bytes_field(3, s.context.trace_state);
  bool has_parent = std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(),
                                [](auto b) { return b != 0; });
  if (has_parent) w.bytes_field(4, raw(s.parent_span_id));
  w.bytes_field(5, s.name);
  w.uint_field(6, static_cast<std::uint64_t>(s.kind));
  w.fixed64_field(7, s.start_unix_nano);
  w.fixed64_field(8, s.end_unix_nano);
  for (const auto& [k, v] : s.attributes) key_value(w, 9, k, v);
  w.uint_field(10, s.dropped_attributes);
  if (s.failed) {
    w.message(15, [&](ProtoWriter& status) {
      status.bytes_field(2, s.status_message);
      status.uint_field(3, 2);  // STATUS_CODE_ERROR
    });
  }
  // flags: the W3C trace flags in the low byte, and the bits saying whether
  // the parent is known to be remote.
  std::uint32_t flags = s.context.flags | 0x100;
  if (has_parent && s.parent_remote) flags |= 0x200;
  w.fixed32_field(16, flags);
}

}  // namespace

std::string encode_export_request(std::string_view service_name, std::span<const SpanData> spans) {
  ProtoWriter w;
  w.message(1, [&](ProtoWriter& resource_spans) {
    resource_spans.message(1, [&](ProtoWriter& resource) {
      key_value(resource, 1, "service.name", service_name);
    });
    resource_spans.message(2, [&](ProtoWriter& scope_spans) {
      scope_spans.message(1, [&](ProtoWriter& scope) { scope.bytes_field(1, "qor"); });
      for (const auto& s : spans) scope_spans.message(2, [&](ProtoWriter& m) { span(m, s); });
    });
  });
  return std::move(w.out());
}

namespace {

std::optional<std::string> first_env(const char* specific, const char* general) {
  if (auto v = env_var(specific)) return v;
  return env_var(general);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
        hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "k1=v1,k2=v2" with percent-encoded values; malformed members are skipped.
void parse_headers(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (true) {
    auto comma = text.find(',');
    auto member = text.substr(0, comma);
    auto eq = member.find('=');
    if (eq != std::string_view::npos) {
      std::string key(trim(member.substr(0, eq)));
      std::string value = percent_decode(trim(member.substr(eq + 1)));
      bool valid_value = std::none_of(value.begin(), value.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127;
      });
      if (!key.empty() && valid_value) {
        std::erase_if(out, [&](const auto& h) { return h.first == key; });
        out.emplace_back(std::move(key), std::move(value));
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::expected<ExporterConfig, Error> exporter_config_from_env() {
  ExporterConfig config;
  std::string endpoint;
  if (auto specific = env_var("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    endpoint = *specific;
  } else if (auto base = env_var("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    endpoint = *base;
    if (!endpoint.ends_with('/')) endpoint.push_back('/');
    endpoint += "v1/traces";
  } else {
    endpoint = "http://localhost:4318/v1/traces";
  }
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || !url->has_authority() || url->host().empty()) {
    return std::unexpected(Error("invalid OTLP traces endpoint: " + endpoint));
  }
  std::string scheme(url->scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(Error("unsupported OTLP traces endpoint scheme: " + scheme));
  }
  config.scheme = scheme;
  config.host = url->host_address();
  if (config.host.size() > 2 && config.host.front() == '[') {
    config.host = config.host.substr(1, config.host.size() - 2);
  }
  config.port = url->has_port() ? std::string(url->port()) : (scheme == "https" ? "443" : "80");
  config.target = std::string(url->encoded_path());
  if (config.target.empty()) config.target = "/";
  if (url->has_query()) config.target += "?" + std::string(url->encoded_query());

  if (auto h = env_var("OTEL_EXPORTER_OTLP_HEADERS")) parse_headers(*h, config.headers);
  if (auto h = env_var("OTEL_EXPORTER_OTLP_TRACES_HEADERS")) parse_headers(*h, config.headers);

  if (auto t = first_env("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    if (auto ms = parse_u64(*t)) config.timeout = std::chrono::milliseconds(*ms);
  }
  if (auto c = first_env("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    if (*c == "gzip") {
      config.gzip = true;
    } else if (*c != "none" && !c->empty()) {
      return std::unexpected(Error("unsupported OTLP compression: " + *c));
    }
  }
  return config;
}

}  // namespace qor::observability::trace::detail
