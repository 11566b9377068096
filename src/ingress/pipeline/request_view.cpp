/*
 * Reads a request head into a RequestView in one pass and then makes the view independent of the
 * head. RequestView::read first splits the target, then walks the fields, and only then derives
 * the host text and the routes, which need the results of both steps. Up to that point the texts
 * point into the head; own_texts comes last, copies them into one block and re-points the views
 * that lie inside them.
 */
#include "ingress/pipeline/request_view.hpp"

#include <array>
#include <boost/beast/http/message.hpp>
#include <cstring>
#include <functional>
#include <memory>

#include "base/uri.hpp"
#include "core/unicode.hpp"
#include "ingress/routing/processing_deadline.hpp"

namespace qor::ingress::pipeline {

namespace http = boost::beast::http;

namespace {

std::string_view text_of(boost::core::string_view s) {
  return std::string_view(s.data(), s.size());
}

// An empty first value still fills the slot, so a later duplicate cannot replace it.
void keep_first(std::optional<std::string_view>& slot, std::string_view value) {
  if (!slot) slot = value;
}

// The headers the library has no code for, by their names (case ignored).
void read_named(RequestView& view, std::string_view name, std::string_view value) {
  // "x-auth", the shortest name spelled out below, has six characters, so shorter names skip the
  // comparisons.
  if (name.size() < 6) return;
  if (ascii_iequals(name, "x-auth")) {
    view.has_x_auth = true;
  } else if (ascii_iequals(name, "traceparent")) {
    keep_first(view.traceparent, value);
  } else if (ascii_iequals(name, "tracestate")) {
    keep_first(view.tracestate, value);
  } else if (ascii_iequals(name, "x-request-id")) {
    keep_first(view.request_id, value);
  } else if (ascii_iequals(name, "x-qor-request-id")) {
    keep_first(view.qor_request_id, value);
  } else if (ascii_iequals(name, "x-qor-access-kind")) {
    keep_first(view.access_kind, value);
  } else if (ascii_iequals(name, routing::ProcessingDeadline::kHeader)) {
    // The value is stored before the count goes up, so it stays that of the first occurrence; a
    // count of 2 means "more than once".
    if (view.timeout_occurrences == 0) view.timeout_value = value;
    if (view.timeout_occurrences < 2) ++view.timeout_occurrences;
  }
}

}  // namespace

// Allocates nothing, unlike header_string: the result lies within the value passed in and is valid
// only as long as that text.
std::string_view header_text(std::optional<std::string_view> value) {
  if (!value || !visible_ascii(*value)) return {};
  return core::unicode::trim(*value);
}

RequestView RequestView::read(const RouteSettings& settings, const RequestHead& head) {
  RequestView view;
  view.method = head.method();
  view.method_text = text_of(head.method_string());
  view.target = text_of(head.target());
  const bool connect = view.is_connect();
  // The path, query and authority, as request_path, request_query and
  // uri_authority read them.
  if (connect) {
    if (!view.target.empty() && !view.target.starts_with('/')) view.authority = view.target;
  } else {
    const std::string_view target = view.target;
    std::optional<base::AbsoluteForm> form;
    // Origin-form targets and "*" skip the absolute-form parse, which they cannot match.
    if (!target.starts_with('/') && target != "*") form = base::split_absolute_form(target);
    if (form) {
      view.authority = form->authority;
      view.path = form->rest.starts_with('/') ? form->rest.substr(0, form->rest.find_first_of("?#"))
                                              : std::string_view("/");
    } else {
      view.path = target.substr(0, target.find('?'));
    }
    if (const auto q = target.find('?'); q != std::string_view::npos) {
      const std::string_view rest = target.substr(q + 1);
      view.query = rest.substr(0, rest.find('#'));
    }
  }
  for (const auto& field : head) {
    const std::string_view value = text_of(field.value());
    switch (field.name()) {
      case http::field::host:
        keep_first(view.host, value);
        break;
      case http::field::upgrade:
        keep_first(view.upgrade, value);
        break;
      case http::field::sec_websocket_key:
        keep_first(view.sec_websocket_key, value);
        break;
      case http::field::authorization:
        view.has_authorization = true;
        break;
      // Names without a library code all arrive as this one value, so they have to be told apart
      // by their text.
      case http::field::unknown:
        read_named(view, text_of(field.name_string()), value);
        break;
      default:
        break;
    }
  }
  // Has to follow the field walk and the target split, since it chooses between their results.
  view.host_text = view.host && visible_ascii(*view.host) ? view.host : view.authority;
  if (!connect && settings.port_host_domain && view.host_text) {
    view.port_host = parse_port_host_route(*view.host_text, view.path, *settings.port_host_domain);
  }
  view.path_route = parse_direct_path(view.path, settings.direct_port, settings.tunnel_port);
  view.control_plane = is_control_plane_path(settings, view.path);
  view.own_texts();
  return view;
}

void RequestView::own_texts() {
  // The texts the head holds; every other view lies within one of them
  // (the path, query and authority within the target, the host text within
  // the host or the target).
  std::optional<std::string_view>* const headers[] = {
      &host,       &upgrade,     &sec_websocket_key, &traceparent,
      &tracestate, &access_kind, &qor_request_id,    &request_id,
  };
  // Must count exactly the texts that are copied below, or the copies would run past the block.
  std::size_t size = method_text.size() + target.size() + timeout_value.size();
  for (const auto* header : headers) size += header->value_or(std::string_view()).size();
  texts_ = std::make_unique_for_overwrite<char[]>(size == 0 ? 1 : size);
  struct Moved {
    std::string_view from;
    const char* to;
  };
  // Three plain texts and eight headers make eleven entries; another copied text needs a larger
  // array.
  std::array<Moved, 11> moved{};
  std::size_t count = 0;
  char* at = texts_.get();
  auto copy = [&](std::string_view& text) {
    // An empty view may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    // Records the old place before the next line overwrites the view; rebase depends on it.
    moved[count++] = {text, at};
    text = std::string_view(at, text.size());
    at += text.size();
  };
  // Where a view into the head now lies: in the copy of the text it was in.
  const std::less_equal<const char*> not_after;
  auto rebase = [&](std::string_view text) {
    if (text.empty()) return std::string_view();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view from = moved[i].from;
      // The texts may lie in unrelated allocations, where the built-in pointer comparison has no
      // specified result; std::less_equal gives a consistent order.
      if (not_after(from.data(), text.data()) &&
          not_after(text.data() + text.size(), from.data() + from.size())) {
        // Keeps the offset within the text: in the target "/a?b=1" the query starts at 3, so it
        // becomes the three characters at offset 3 of the copy.
        return std::string_view(moved[i].to + (text.data() - from.data()), text.size());
      }
    }
    return std::string_view();  // never: every view lies within a text copied
  };
  auto rebase_optional = [&](std::optional<std::string_view>& text) {
    // A present but empty text stays present, so a target ending in "?" keeps its empty query.
    if (text) text = rebase(*text);
  };
  // All copies come before the first rebase, which can find only the texts already recorded.
  copy(method_text);
  copy(target);
  copy(timeout_value);
  for (auto* header : headers) {
    if (*header) copy(**header);
  }
  // The views within the target and the host, which moved with them.
  path = rebase(path);
  rebase_optional(query);
  rebase_optional(authority);
  rebase_optional(host_text);
}

}  // namespace qor::ingress::pipeline
