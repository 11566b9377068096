#pragma once
// Reads a request body as one JSON value under a byte limit and a time limit.
// Includes the HTTP/1.1 server header: include it only where requests are
// served.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "control/convert/status.hpp"
#include "net/http1/server.hpp"

namespace qor::apiserver::api {

// Every body the router reads.
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// The key administration bodies.
inline constexpr std::uint64_t kKeyBodyLimit = 8192;
// The whole body, counted from when reading starts.
inline constexpr std::chrono::milliseconds kBodyTimeout{10'000};

// The whole body as one JSON value; an empty body is {}. Fails with
// DeadlineExceeded "request body timeout", OutOfRange "request body too
// large" (over the limit, or the stream failed; nothing past the limit is
// read) or InvalidArgument "invalid JSON request".
boost::asio::awaitable<std::expected<nlohmann::json, control::convert::Status>> body(
    net::http1::Exchange& exchange, std::uint64_t limit,
    std::chrono::milliseconds timeout = kBodyTimeout);

// The same steps keeping the text as well, for readers that must see what the
// parsed value hides (a member given twice).
struct BodyText {
  nlohmann::json value;
  std::string text;
};
boost::asio::awaitable<std::expected<BodyText, control::convert::Status>> body_text(
    net::http1::Exchange& exchange, std::uint64_t limit,
    std::chrono::milliseconds timeout = kBodyTimeout);

}  // namespace qor::apiserver::api
