#include "apiserver/api/pipeline.hpp"

#include "core/unicode.hpp"
#include "transport/request.hpp"

namespace qor::apiserver::api {

std::optional<std::string_view> header(const boost::beast::http::fields& fields,
                                       std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  std::string_view value = it->value();
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  return value;
}

std::string_view route_name(std::string_view path) {
  if (path.starts_with("/global-scheduler/")) return "/global-scheduler/*";
  if (path.starts_with("/api/admin/")) return "/api/admin/*";
  if (path.starts_with("/api/agent")) return "/api/agent/*";
  if (path.find("/snapshots") != std::string_view::npos) return "/api/environment/v1/snapshots/*";
  if (path.starts_with("/api/environment")) return "/api/environment/*";
  return "other";
}

std::string request_id(const boost::beast::http::fields& fields) {
  if (auto value = header(fields, "x-request-id"); value && !core::unicode::is_blank(*value)) {
    return std::string(*value);
  }
  return transport::new_request_id();
}

bool echoable_request_id(std::string_view id) {
  for (unsigned char c : id) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace qor::apiserver::api
