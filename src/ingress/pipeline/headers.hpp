#pragma once
// Reading request heads: the header helper shared by the whole pipeline and
// the path and host texts that the route tests work on.

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace qor::ingress::pipeline {

using RequestHead = boost::beast::http::request_header<>;
using Fields = boost::beast::http::fields;

// True when every byte is visible ASCII (0x20..0x7E) or a tab.
bool visible_ascii(std::string_view text);

// The first value of a header, trimmed; empty when absent or when it holds a
// byte that is not visible ASCII or tab.
std::string header_string(const Fields& headers, std::string_view name);

// The first value of a header as received; nullopt when absent.
std::optional<std::string_view> first_value(const Fields& headers, std::string_view name);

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
