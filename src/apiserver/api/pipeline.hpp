#pragma once
// The small pieces of the request pipeline that every request goes through:
// reading a header as text, the route label of the completion event, the
// trace and span ids of a traceparent, and the request id.

#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qor::apiserver::api {

// The first value of `name` when every byte is visible ASCII or a tab;
// nothing when the header is missing or holds any other byte.
std::optional<std::string_view> header(const boost::beast::http::fields& fields,
                                       std::string_view name);

// One of six static labels for a raw path.
std::string_view route_name(std::string_view path);

// The request id: the "x-request-id" value exactly as received when it is
// not blank, otherwise a fresh UUID v4. Never the trace id: the request id
// keys idempotent creates, and every request of one trace would share it.
std::string request_id(const boost::beast::http::fields& fields);

// Whether `id` may be echoed as a response header (no control byte other
// than a tab, no DEL); the empty text may.
bool echoable_request_id(std::string_view id);

}  // namespace qor::apiserver::api
