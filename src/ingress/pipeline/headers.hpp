#pragma once
// Reading request heads: the header helper shared by the whole pipeline and
// the path and host texts that the route tests work on.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

// The HTTP library's head and field types, named but not defined here: the
// pipeline's classification and target logic only passes them to the
// functions below, so it compiles without the HTTP library's headers. Code
// that reads or builds a head includes <boost/beast/http/message.hpp> itself.
namespace boost::beast::http {
template <class Allocator>
class basic_fields;
template <bool isRequest, class Fields>
class header;
}  // namespace boost::beast::http

namespace qor::ingress::pipeline {

using Fields = boost::beast::http::basic_fields<std::allocator<char>>;
using RequestHead = boost::beast::http::header<true, Fields>;

// Visible ASCII, a space or a tab only (the pipeline's callers name it here).
using base::visible_ascii;

// The first value of a header, trimmed; empty when absent or when it holds a
// byte that is not visible ASCII or tab.
std::string header_string(const Fields& headers, std::string_view name);

// The first value of a header as received; nullopt when absent.
std::optional<std::string_view> first_value(const Fields& headers, std::string_view name);
std::optional<std::string_view> first_value(const RequestHead& head, std::string_view name);

// Whether the head has the header at all (any value, even an empty one).
bool has_header(const RequestHead& head, std::string_view name);

// Whether the request method is GET or CONNECT.
bool is_get(const RequestHead& head);
bool is_connect(const RequestHead& head);

// The URI path without the query: "" for an authority-form target
// (CONNECT), "/" for an absolute-form URI without path.
std::string_view request_path(const RequestHead& head);

// The query of the request URI (without "?"); nullopt when there is no "?".
std::optional<std::string_view> request_query(const RequestHead& head);

// The authority of the request URI: the whole target of a CONNECT, the
// authority of an absolute-form target; nullopt otherwise.
std::optional<std::string_view> uri_authority(const RequestHead& head);

// The Host header when present and visible ASCII, else the URI authority;
// nullopt when neither exists. A present but empty Host gives "".
std::optional<std::string_view> host_text(const RequestHead& head);

using base::ascii_iequals;

}  // namespace qor::ingress::pipeline
