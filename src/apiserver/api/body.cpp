/*
 * Turns an HTTP request body into JSON, or into a Status that the API's error envelope can answer.
 * body_text sets the deadline, reads up to the limit and parses, stopping at the first step that
 * fails. body runs the same path and keeps only the value.
 */
#include "apiserver/api/body.hpp"

#include "json/reader.hpp"

namespace qor::apiserver::api {

namespace {
using control::convert::Status;
using net::grpc::StatusCode;

Status failure(StatusCode code, const char* message) { return Status{code, message, {}, {}}; }
}  // namespace

boost::asio::awaitable<std::expected<BodyText, Status>> body_text(
    net::http1::Exchange& exchange, std::uint64_t limit, std::chrono::milliseconds timeout) {
  exchange.set_body_deadline(std::chrono::steady_clock::now() + timeout);
  auto bytes = co_await net::http1::read_body(exchange, limit);
  if (!bytes) {
    // Through http_status a timeout is answered with 504, each other read failure with 413 and
    // text that does not parse with 400.
    if (bytes.error().kind == net::stream::StreamError::Kind::TimedOut) {
      co_return std::unexpected(failure(StatusCode::DeadlineExceeded, "request body timeout"));
    }
    co_return std::unexpected(failure(StatusCode::OutOfRange, "request body too large"));
  }
  BodyText out;
  out.text = std::move(*bytes);
  // Empty text is not valid JSON, so it must be handled before the parser; text stays empty while
  // value becomes {}.
  if (out.text.empty()) {
    out.value = nlohmann::json::object();
    co_return out;
  }
  // Bounded in depth while it is parsed: every later copy, comparison and
  // dump of the body recurses once per level.
  auto parsed = qor::json::parse_value(out.text);
  if (!parsed) {
    co_return std::unexpected(failure(StatusCode::InvalidArgument, "invalid JSON request"));
  }
  out.value = std::move(*parsed);
  co_return out;
}

boost::asio::awaitable<std::expected<nlohmann::json, Status>> body(
    net::http1::Exchange& exchange, std::uint64_t limit, std::chrono::milliseconds timeout) {
  auto read = co_await body_text(exchange, limit, timeout);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->value);
}

}  // namespace qor::apiserver::api
