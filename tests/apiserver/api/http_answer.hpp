#pragma once
// Test helper: one raw HTTP/1.1 answer taken apart (status, head, body with
// chunked framing removed, JSON envelope and its Base64 data) and the
// server-sent events of the create stream.

#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace qor::apiserver::testing {

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;  // de-chunked
  std::string header(std::string_view name) const {
    std::smatch m;
    const std::regex re("\r\n" + std::string(name) + ": ([^\r]*)\r\n", std::regex::icase);
    return std::regex_search(head, m, re) ? m[1].str() : "<none>";
  }
  nlohmann::json envelope() const { return nlohmann::json::parse(body, nullptr, false); }
  nlohmann::json data() const {
    const auto e = envelope();
    if (!e.is_object() || !e.contains("data") || !e["data"].is_string()) return {};
    auto text = base::base64_decode(e["data"].get<std::string>());
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  }
};

// The body of a chunked answer: the chunks joined, up to the last one.
inline std::string dechunk(std::string_view raw) {
  std::string out;
  for (;;) {
    const auto line = raw.find("\r\n");
    if (line == std::string_view::npos) return out;
    const auto size = std::stoul(std::string(raw.substr(0, line)), nullptr, 16);
    if (size == 0 || raw.size() < line + 2 + size + 2) return out;
    out.append(raw.substr(line + 2, size));
    raw.remove_prefix(line + 2 + size + 2);
  }
}

inline HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  a.head = raw.substr(0, end + 2);
  const auto rest = std::string_view(raw).substr(end + 4);
  a.body = a.header("transfer-encoding") == "chunked" ? dechunk(rest) : std::string(rest);
  return a;
}

// A POST of `body` with `headers` (each ending in CRLF) on a connection that
// closes after the answer.
inline std::string post_text(std::string_view target, const nlohmann::json& body,
                             std::string_view headers) {
  const auto text = body.dump();
  return "POST " + std::string(target) + " HTTP/1.1\r\nhost: a\r\n" + std::string(headers) +
         "connection: close\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(text.size()) + "\r\n\r\n" + text;
}

inline std::string accepted_event(const std::string& request_id) {
  return "event: accepted\ndata: {\"requestId\":\"" + request_id +
         "\",\"status\":\"creating\"}\n\n";
}

inline std::string final_event(const nlohmann::json& data) {
  return "event: final\ndata: " + data.dump() + "\n\n";
}

// What lies between "accepted" and "final": how many heartbeats, or nothing
// when anything else is there.
inline std::optional<std::size_t> heartbeats_between(std::string_view body,
                                                     const std::string& first,
                                                     const std::string& last) {
  if (!body.starts_with(first) || !body.ends_with(last) ||
      body.size() < first.size() + last.size()) {
    return std::nullopt;
  }
  auto middle = body.substr(first.size(), body.size() - first.size() - last.size());
  std::size_t beats = 0;
  constexpr std::string_view kBeat = ": heartbeat\n\n";
  while (middle.starts_with(kBeat)) {
    middle.remove_prefix(kBeat.size());
    ++beats;
  }
  if (!middle.empty()) return std::nullopt;
  return beats;
}

}  // namespace qor::apiserver::testing
