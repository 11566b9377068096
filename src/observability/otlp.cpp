/*
 * Turns finished spans into the protobuf bytes of an OTLP trace export request, and reads from the
 * environment where and how such requests are sent. The two halves share no state:
 * encode_export_request builds the message tree through to_message, key_value and utf8 and
 * serialises it in one step, while exporter_config_from_env resolves endpoint, headers, timeout
 * and compression. An endpoint or compression that can't be used ends the set-up with an error
 * naming its variable, whereas a bad header member or timeout is passed over.
 */
#include "observability/otlp.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "base/percent.hpp"
#include "base/uri.hpp"
#include "core/unicode.hpp"
#include "observability/env.hpp"
#include "observability/otlp_messages.hpp"

namespace qor::observability::trace::detail {
namespace {

// Collectors refuse string fields that are not UTF-8: invalid bytes become
// U+FFFD rather than costing the whole batch.
std::string utf8(std::string_view text) {
  // Valid text, the usual case, is copied whole; the loop below runs only when something has to be
  // replaced.
  if (core::unicode::is_valid_utf8(text)) return std::string(text);
  std::string out;
  while (!text.empty()) {
    auto c = core::unicode::decode_first(text);
    out.append(c.valid ? text.substr(0, c.length) : std::string_view("\xEF\xBF\xBD"));
    // Invalid sequences are skipped by their reported length too, so the loop ends only if
    // decode_first gives at least 1 for non-empty text.
    text.remove_prefix(c.length);
  }
  return out;
}

template <std::size_t N>
std::string raw(const std::array<std::uint8_t, N>& id) {
  // The length is passed explicitly because an id is binary and may hold zero bytes, which would
  // cut a C string short.
  return {reinterpret_cast<const char*>(id.data()), N};
}

otlp::KeyValue key_value(std::string_view key, std::string_view value) {
  otlp::KeyValue kv;
  kv.key = utf8(key);
  kv.value.emplace().value = utf8(value);
  return kv;
}

otlp::Span to_message(const SpanData& s) {
  otlp::Span m;
  m.trace_id = raw(s.context.trace_id);
  m.span_id = raw(s.context.span_id);
  m.trace_state = s.context.trace_state;
  // An all-zero parent id marks a root span; its parent_span_id then stays empty instead of
  // carrying eight zero bytes.
  bool has_parent =
      std::any_of(s.parent_span_id.begin(), s.parent_span_id.end(), [](auto b) { return b != 0; });
  if (has_parent) m.parent_span_id = raw(s.parent_span_id);
  m.name = utf8(s.name);
  // A plain numeric cast, so the span kinds of SpanData must keep the same numbers as
  // otlp::SpanKind.
  m.kind = static_cast<otlp::SpanKind>(s.kind);
  m.start_time_unix_nano = s.start_unix_nano;
  m.end_time_unix_nano = s.end_unix_nano;
  for (const auto& [k, v] : s.attributes) m.attributes.push_back(key_value(k, v));
  m.dropped_attributes_count = s.dropped_attributes;
  if (s.failed) m.status = otlp::Status{s.status_message, otlp::StatusCode::Error};
  // The W3C trace flags in the low byte; bit 8 says whether the parent's
  // remoteness is known, bit 9 that it is remote.
  m.flags = s.context.flags | 0x100u;
  // For a sampled span (flags 0x01), a remote parent gives 0x301; a local parent or none gives
  // 0x101.
  if (has_parent && s.parent_remote) m.flags |= 0x200u;
  return m;
}

}  // namespace

std::string encode_export_request(std::string_view service_name, std::span<const SpanData> spans) {
  otlp::ExportTraceServiceRequest request;
  // These references into vectors stay valid because no second element is appended to either one.
  auto& resource_spans = request.resource_spans.emplace_back();
  resource_spans.resource.emplace().attributes.push_back(key_value("service.name", service_name));
  auto& scope_spans = resource_spans.scope_spans.emplace_back();
  scope_spans.scope.emplace().name = "qor";
  scope_spans.spans.reserve(spans.size());
  for (const auto& s : spans) scope_spans.spans.push_back(to_message(s));
  return proto::encode(request);
}

namespace {

// The general variable counts only when the specific one yields nothing; a specific value that
// later fails to parse does not fall back to it.
std::optional<std::string> first_env(const char* specific, const char* general) {
  if (auto v = env_var(specific)) return v;
  return env_var(general);
}

// "k1=v1,k2=v2" with percent-encoded values; malformed members are skipped.
void parse_headers(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto member : base::comma_list(text)) {
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c".
    auto eq = member.find('=');
    if (eq != std::string_view::npos) {
      std::string key(base::trim_blanks(member.substr(0, eq)));
      // Blanks are trimmed before decoding, so an encoded "%20" at either end of a value survives.
      std::string value = base::percent_decode(base::trim_blanks(member.substr(eq + 1)));
      // Checked after decoding, so that an encoded line break ("%0D%0A") can't end up inside a
      // request header; tab is the one control character let through.
      bool valid_value = std::none_of(value.begin(), value.end(), [](char c) {
        return (static_cast<unsigned char>(c) < 32 && c != '\t') || c == 127;
      });
      if (!key.empty() && valid_value) {
        // A later member replaces an earlier one with exactly the same key, also across calls that
        // share `out`.
        std::erase_if(out, [&](const auto& h) { return h.first == key; });
        out.emplace_back(std::move(key), std::move(value));
      }
    }
  }
}

}  // namespace

std::expected<ExporterConfig, SetupError> exporter_config_from_env() {
  ExporterConfig config;
  std::string endpoint;
  // The variable the endpoint came from, named when it is refused.
  std::string_view source = "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT";
  if (auto specific = env_var("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    endpoint = *specific;
  } else if (auto base = env_var("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    source = "OTEL_EXPORTER_OTLP_ENDPOINT";
    endpoint = *base;
    if (!endpoint.ends_with('/')) endpoint.push_back('/');
    endpoint += "v1/traces";
  } else {
    endpoint = "http://localhost:4318/v1/traces";
  }
  auto url = base::parse_absolute_uri(endpoint);
  if (!url || !url->authority || url->authority->host.empty()) {
    return std::unexpected(setting_error(source, "invalid OTLP traces endpoint: " + endpoint));
  }
  // Lowered first, so "HTTPS" is accepted and the exporter's comparison with "https" holds.
  std::string scheme = base::ascii_lower(url->scheme);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(
        setting_error(source, "unsupported OTLP traces endpoint scheme: " + scheme));
  }
  config.scheme = scheme;
  config.host = url->authority->host_address;
  config.port = url->authority->port ? *url->authority->port : (scheme == "https" ? "443" : "80");
  config.target = url->path;
  if (config.target.empty()) config.target = "/";
  if (url->query) config.target += "?" + *url->query;

  if (auto h = env_var("OTEL_EXPORTER_OTLP_HEADERS")) parse_headers(*h, config.headers);
  // Parsed second so that traces headers override general ones of the same key; the others are
  // kept.
  if (auto h = env_var("OTEL_EXPORTER_OTLP_TRACES_HEADERS")) parse_headers(*h, config.headers);

  if (auto t = first_env("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    // A value that is not a number leaves the 10 s default in place.
    if (auto ms = parse_u64(*t)) config.timeout = std::chrono::milliseconds(*ms);
  }
  if (auto c =
          first_env("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    if (*c == "gzip") {
      config.gzip = true;
    } else if (*c != "none" && !c->empty()) {
      // first_env does not tell which variable it used, so the same order is followed again to
      // name the right one.
      const char* from = env_var("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION")
                             ? "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION"
                             : "OTEL_EXPORTER_OTLP_COMPRESSION";
      return std::unexpected(setting_error(from, "unsupported OTLP compression: " + *c));
    }
  }
  return config;
}

}  // namespace qor::observability::trace::detail
