#pragma once
// Finding the control plane's coordinator through Redis. The coordinator
// publishes its gRPC address as a versioned record next to a control header
// that names the current epoch; a lookup reads both atomically and returns the
// address only when the record is well formed and current.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/deadline.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"

namespace qor::net::redis {
class ConnectionSlot;
}  // namespace qor::net::redis

namespace qor::discovery {

// The coordinator record, members in the order of its array form.
struct CoordinatorEndpoint {
  std::uint32_t schema = 0;
  std::uint64_t epoch = 0;
  std::string address;

  // Reads the JSON text: an object with exactly "schema", "epoch" and
  // "address", or an array of those three values; only white space after it.
  static json::Result<CoordinatorEndpoint> parse(std::string_view text);

  // Schema 1, a non-zero epoch, and an absolute http or https address with a
  // host, an explicit non-zero port, no user information and no path other
  // than "/". Invalid "invalid Coordinator endpoint" when the address is not a
  // URI at all, else Invalid "versioned HTTP(S) Coordinator endpoint required".
  core::Result<void> validate() const;

  bool operator==(const CoordinatorEndpoint&) const = default;
};

// The epoch of the control header: {"epoch": n, ...} (other keys ignored) or
// [n]; only white space after it.
json::Result<std::uint64_t> parse_header_epoch(std::string_view text);

// ("qor:{ns}:coordinator:v1", "qor:{ns}:control:v1"), or Invalid "invalid Redis
// namespace" unless the namespace is 1..128 bytes of letters, digits, "_", "-".
core::Result<std::pair<std::string, std::string>> keys(std::string_view ns);

// The lookup script: both keys read in one atomic step.
inline constexpr std::string_view kLookupScript =
    "return {redis.call('GET', KEYS[1]), redis.call('HGET', KEYS[2], 'header')}";

class RedisDiscovery {
 public:
  // Checks, in order: the namespace, a non-zero timeout ("discovery timeout
  // must be positive"), the Redis URL ("invalid discovery Redis endpoint",
  // also for a rediss:// URL: the client speaks no TLS). Opens nothing.
  static core::Result<RedisDiscovery> make(std::string_view redis_url, std::string_view ns,
                                           base::Duration timeout);

  // One lookup, bounded in its Redis part by the timeout. Any Redis failure
  // (connecting, sending, an error reply, a reply of another shape, or the
  // timeout) drops the shared connection and fails with Unavailable
  // "Coordinator discovery unavailable"; the next lookup reconnects. A
  // malformed or stale record keeps the connection. Safe to run from many
  // coroutines at once; they share one pipelined connection.
  boost::asio::awaitable<core::Result<CoordinatorEndpoint>> lookup() const;

  // A failed lookup and why, for the log: the Redis cause ("authentication
  // refused", "peer unreachable", "timed out", ...), "record missing",
  // "record stale" (its epoch is not the control header's) or "record
  // invalid". Fixed texts, naming no address or credential.
  struct Failure {
    core::Error error;
    std::string_view cause;
  };
  // Whether a failure's cause concerns the record, which its namespace
  // names ("record missing", "record stale", "record invalid", "invalid
  // namespace"), rather than the Redis its URL names.
  static bool is_record_cause(std::string_view cause) {
    return cause.starts_with("record ") || cause == "invalid namespace";
  }
  // `lookup`, with the cause of a failure.
  boost::asio::awaitable<std::expected<CoordinatorEndpoint, Failure>> lookup_explained() const;

  const std::string& name_space() const;
  // The Redis server's address ("host:port" or a socket path), for the log.
  std::string address() const;

  struct State;

 private:
  explicit RedisDiscovery(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The shared connection's slot.
  const net::redis::ConnectionSlot& slot() const;

  std::shared_ptr<State> state_;

  friend class RedisDiscoveryPeer;  // tests/discovery/discovery_peer.hpp
};

}  // namespace qor::discovery
