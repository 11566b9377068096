#include "apiserver/api/pipeline.hpp"

#include <cstdint>

#include "base/ascii.hpp"
#include "base/word_scan.hpp"
#include "core/unicode.hpp"
#include "transport/request.hpp"

namespace qor::apiserver::api {

namespace {

// The length of the leading run of `text` made of whole words of visible
// ASCII (no control byte, no DEL, nothing above 0x7f): every request reads a
// few such headers and ids, and the bytes a word test passes need no look of
// their own.
std::size_t visible_words(std::string_view text) {
  namespace ws = base::word_scan;
  return ws::plain_words(text, [](std::uint64_t x) {
    return ws::any_below(x, 0x20) | ws::any_high(x) | ws::any_equal(x, 0x7f);
  });
}

}  // namespace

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
    for (unsigned char c : value.substr(visible_words(value))) {
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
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

bool echoable_request_id(std::string_view id) {
  for (unsigned char c : id.substr(visible_words(id))) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace qor::apiserver::api
