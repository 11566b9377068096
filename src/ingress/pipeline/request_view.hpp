#pragma once
// What the pipeline reads of a request's head, read once as the request
// arrives, in one walk over its fields, and shared by the frame, the
// classification, the gates and the handlers: the method and target with
// the path, query and URI authority, the host, the values of the headers the
// routing and access rules look at, and the environment route that the host
// or the path names.
//
// The texts are views into one block of the view's own, copied from the
// head as it is read: they hold for as long as the view does, whatever then
// happens to the head (moved, its target rewritten, its frame headers taken
// by `begin_request`), and a move of the view keeps them (the block stays
// where it is). A view is never copied. What the texts say is the head as it
// arrived: a handler that rewrites the head for another road reads it anew.

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/targets.hpp"

namespace qor::ingress::pipeline {

struct RequestView {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string_view method_text;
  std::string_view target;
  // request_path, request_query and uri_authority of the head.
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> authority;
  // The first Host value as received, and host_text: that value when it is
  // visible ASCII, else the URI authority.
  std::optional<std::string_view> host;
  std::optional<std::string_view> host_text;

  // The first value, as received, of each header the rules read.
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> sec_websocket_key;
  std::optional<std::string_view> traceparent;
  std::optional<std::string_view> tracestate;
  std::optional<std::string_view> access_kind;  // "x-qor-access-kind"
  bool has_authorization = false;
  bool has_x_auth = false;

  // For begin_request only, before it changes the head: how often the
  // processing timeout occurs (counting stops at 2) and its first value, and
  // the first values of the two request id headers.
  std::size_t timeout_occurrences = 0;
  std::string_view timeout_value;
  std::optional<std::string_view> qor_request_id;
  std::optional<std::string_view> request_id;

  // The port-host route the host names (none for CONNECT, without a domain
  // or without a host text), and the direct route of the path; direct_route
  // is the first of them there is.
  std::optional<ParsedDirectPath> port_host;
  std::optional<ParsedDirectPath> path_route;
  // Whether the path is one of the control plane's static routes.
  bool control_plane = false;

  bool is_connect() const { return method == boost::beast::http::verb::connect; }
  bool is_get() const { return method == boost::beast::http::verb::get; }
  const ParsedDirectPath* direct_route() const {
    if (port_host) return &*port_host;
    return path_route ? &*path_route : nullptr;
  }

  // Reads `head` (see above).
  static RequestView read(const RouteSettings& settings, const RequestHead& head);

  RequestView() = default;
  RequestView(RequestView&&) noexcept = default;
  RequestView& operator=(RequestView&&) noexcept = default;

 private:
  // Copies every text into `texts_` and points the views there.
  void own_texts();
  std::unique_ptr<char[]> texts_;
};

// The value as header_string reads it: trimmed, empty when absent or when it
// holds a byte that is not visible ASCII or tab.
std::string_view header_text(std::optional<std::string_view> value);

}  // namespace qor::ingress::pipeline
