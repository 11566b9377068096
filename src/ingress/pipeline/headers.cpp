#include "ingress/pipeline/headers.hpp"

#include <boost/beast/http/message.hpp>

#include "core/unicode.hpp"

namespace qor::ingress::pipeline {

namespace http = boost::beast::http;

std::optional<std::string_view> first_value(const Fields& headers, std::string_view name) {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  const auto v = it->value();
  return std::string_view(v.data(), v.size());
}

std::optional<std::string_view> first_value(const RequestHead& head, std::string_view name) {
  return first_value(static_cast<const Fields&>(head), name);
}

bool has_header(const RequestHead& head, std::string_view name) {
  return head.find(name) != head.end();
}

bool is_get(const RequestHead& head) { return head.method() == http::verb::get; }

bool is_connect(const RequestHead& head) { return head.method() == http::verb::connect; }

std::string header_string(const Fields& headers, std::string_view name) {
  const auto value = first_value(headers, name);
  if (!value || !visible_ascii(*value)) return {};
  return std::string(core::unicode::trim(*value));
}

namespace {

std::string_view target_of(const RequestHead& head) {
  const auto t = head.target();
  return std::string_view(t.data(), t.size());
}

// For an absolute-form target: the part after "scheme://".
std::optional<std::string_view> after_scheme(std::string_view target) {
  const auto sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = target[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  return target.substr(sep + 3);
}

}  // namespace

std::string_view request_path(const RequestHead& head) {
  if (head.method() == http::verb::connect) return {};
  const std::string_view target = target_of(head);
  if (target.starts_with('/') || target == "*") return target.substr(0, target.find('?'));
  if (auto rest = after_scheme(target)) {
    const auto start = rest->find_first_of("/?#");
    if (start == std::string_view::npos || (*rest)[start] != '/') return "/";
    const std::string_view path = rest->substr(start);
    return path.substr(0, path.find_first_of("?#"));
  }
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> request_query(const RequestHead& head) {
  if (head.method() == http::verb::connect) return std::nullopt;
  std::string_view target = target_of(head);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  target.remove_prefix(q + 1);
  return target.substr(0, target.find('#'));
}

std::optional<std::string_view> uri_authority(const RequestHead& head) {
  const std::string_view target = target_of(head);
  if (head.method() == http::verb::connect) {
    if (target.empty() || target.starts_with('/')) return std::nullopt;
    return target;
  }
  if (auto rest = after_scheme(target)) return rest->substr(0, rest->find_first_of("/?#"));
  return std::nullopt;
}

std::optional<std::string_view> host_text(const RequestHead& head) {
  const auto host = first_value(head, "host");
  if (host && visible_ascii(*host)) return host;
  return uri_authority(head);
}

}  // namespace qor::ingress::pipeline
