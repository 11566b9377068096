#include "apiserver/api/pipeline.hpp"

#include "base/ascii.hpp"
#include "core/unicode.hpp"
#include "transport/request.hpp"

namespace qor::apiserver::api {

std::optional<std::string_view> header(const boost::beast::http::fields& fields,
                                       std::string_view name) {
  // The fields in the order they came, a name compared only when its length
  // matches: a request carries a handful of fields and each request looks
  // several names up, and the name-ordered tree's search compares names
  // letter by letter, without case, at every step.
  for (const auto& field : fields) {
    const auto field_name = field.name_string();
    if (field_name.size() != name.size() || !base::ascii_iequals(field_name, name)) continue;
    std::string_view value = field.value();
    if (!base::visible_ascii(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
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

bool echoable_request_id(std::string_view id) { return base::valid_header_value(id); }

}  // namespace qor::apiserver::api
