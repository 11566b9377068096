/*
 * Picks single texts out of a request head: header values by name, and the path, query and
 * authority of its target. Except for header_string, which builds a string of its own, the text
 * readers return views rather than copies, so a result must not outlive the head or a change to
 * it. The target readers treat CONNECT apart, because its whole target is an authority, and the
 * path and authority readers leave the absolute form to base::split_absolute_form.
 */
#include "ingress/pipeline/headers.hpp"

#include <boost/beast/http/message.hpp>

#include "base/uri.hpp"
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
  // The check runs on the untrimmed value, and a value that fails it reads the same as an absent
  // header.
  if (!value || !visible_ascii(*value)) return {};
  return std::string(core::unicode::trim(*value));
}

namespace {

std::string_view target_of(const RequestHead& head) {
  const auto t = head.target();
  return std::string_view(t.data(), t.size());
}

}  // namespace

std::string_view request_path(const RequestHead& head) {
  if (head.method() == http::verb::connect) return {};
  const std::string_view target = target_of(head);
  if (target.starts_with('/') || target == "*") return target.substr(0, target.find('?'));
  if (auto form = base::split_absolute_form(target)) {
    if (!form->rest.starts_with('/')) return "/";
    // A fragment is cut here too: a rest of "/a/b#c?d" gives "/a/b".
    return form->rest.substr(0, form->rest.find_first_of("?#"));
  }
  return target.substr(0, target.find('?'));
}

std::optional<std::string_view> request_query(const RequestHead& head) {
  if (head.method() == http::verb::connect) return std::nullopt;
  std::string_view target = target_of(head);
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  target.remove_prefix(q + 1);
  // For the target "/a?x=1#f" the part up to the "?" goes first, then the fragment, which leaves
  // "x=1"; "/a?" gives an empty query, not nullopt.
  return target.substr(0, target.find('#'));
}

std::optional<std::string_view> uri_authority(const RequestHead& head) {
  const std::string_view target = target_of(head);
  if (head.method() == http::verb::connect) {
    if (target.empty() || target.starts_with('/')) return std::nullopt;
    return target;
  }
  if (auto form = base::split_absolute_form(target)) return form->authority;
  return std::nullopt;
}

std::optional<std::string_view> host_text(const RequestHead& head) {
  const auto host = first_value(head, "host");
  if (host && visible_ascii(*host)) return host;
  return uri_authority(head);
}

}  // namespace qor::ingress::pipeline
