#pragma once
// The pooled HTTP/1.1 client: keep-alive connections kept per origin and
// reused, TLS with the peer's chain and host name verified (SNI sent),
// request and response bodies streamed in both directions, one absolute
// deadline per call, and a bound on the connections the pool keeps.
//
// A call is driven by one coroutine at a time, which must run on a strand or
// a single-threaded context (the call's deadline acts on its executor).
// Pooled connections belong to the contexts they were opened on: destroy the
// client (or close_idle) before those contexts.
// Includes Asio and Beast: include it only where requests are made.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http1/stream.hpp"
#include "net/stream/error.hpp"

namespace qor::net::http1 {

using ClientRequest = boost::beast::http::request<boost::beast::http::string_body>;
using ClientResponse = boost::beast::http::response<boost::beast::http::string_body>;
using ClientRequestHead = boost::beast::http::request_header<>;
using ClientResponseHead = boost::beast::http::response_header<>;

// Where requests go: connections are pooled per origin.
struct Origin {
  bool tls = false;
  std::string host;  // DNS name or IP address (IPv6 without brackets)
  std::string port;  // decimal

  // "http://host[:port]" or "https://host[:port]" (a path is ignored);
  // nullopt for anything else.
  static std::optional<Origin> parse(std::string_view url);
  // The Host header value: the port only when it is not the scheme's default.
  std::string authority() const;
  bool operator==(const Origin&) const = default;
};

struct ClientOptions {
  // Idle connections kept, per origin and in all.
  std::size_t max_idle_per_origin = 8;
  std::size_t max_idle = 256;
  // An idle connection older than this is closed instead of reused.
  std::chrono::milliseconds idle_timeout{30'000};
  // Trusted roots for TLS origins, as PEM text; the system's store when empty.
  std::string ca_pem;
  // One more trusted root, as PEM text, beside the roots above.
  std::string extra_ca_pem;
  // Offers "http/1.1" through ALPN on TLS connections.
  bool alpn = true;
};

class Client;

// Why a call got no answer, in fixed words for the log (the error's own text
// may name addresses or quote the peer): a TLS cause of
// net/stream/tls_verify.hpp (a certificate the trust roots do not sign, one
// that names another host, ...), "peer unreachable", "timed out" or
// "connection failed".
[[nodiscard]] std::string_view failure_cause(const stream::StreamError& error);

// One request and its response on a connection of the pool. Move-only; on
// destruction the connection goes back to the pool when the exchange ended
// cleanly and both sides keep the connection, and is closed otherwise.
class Call {
 public:
  Call(Call&&) noexcept;
  Call& operator=(Call&&) noexcept;
  ~Call();

  // A call's failures read as a byte stream's (read_error in byte_stream.hpp):
  // the connection's error, or the code the exchange fails with as its kind
  // and text; the deadline is TimedOut. After a failure every further step
  // fails.

  // The request body. With a Content-Length in the head exactly that many
  // bytes are sent; with a chunked head each write is one chunk; a head with
  // neither has no body.
  boost::asio::awaitable<stream::StreamResult<void>> write(std::string_view data);
  // Ends the request body (the last chunk of a chunked body); a sized body
  // not yet whole is UnexpectedEof.
  boost::asio::awaitable<stream::StreamResult<void>> finish();

  // Reads the response head, skipping interim (1xx) heads.
  boost::asio::awaitable<stream::StreamResult<void>> read_head();
  const ClientResponseHead& head() const;
  // Reads up to `out.size()` bytes of the response body; 0 at its end.
  boost::asio::awaitable<stream::StreamResult<std::size_t>> read_some(std::span<char> out);
  // Reads the rest of the body; TooLarge past `limit` bytes (the connection
  // is then closed, not pooled).
  boost::asio::awaitable<stream::StreamResult<std::string>> read_body(std::uint64_t limit);

  // Moves the deadline of this call.
  void set_deadline(std::chrono::steady_clock::time_point at);
  // Whether the call runs on a connection taken from the pool.
  bool reused() const;

  struct State;

 private:
  friend class Client;
  explicit Call(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when the TLS settings cannot be built (an unreadable CA).
  static std::expected<std::shared_ptr<Client>, std::string> make(ClientOptions options = {});
  ~Client();

  // Sends the request head on a pooled or new connection; the body follows
  // through the call. Host is set from the origin when the head has none.
  // Fails as a call does, with the kind and text of the step that failed:
  // the name lookup, the connect (ConnectionRefused), the TLS handshake (its
  // verification text), the head's framing or its write; TimedOut past the
  // deadline.
  boost::asio::awaitable<stream::StreamResult<Call>> start(
      const Origin& origin, ClientRequestHead head, std::chrono::steady_clock::time_point deadline);

  // A whole request and a whole response of at most `limit` body bytes. A
  // request that fails on a reused connection before any answer came is sent
  // again once on a new connection. Fails as start and the call do
  // (TooLarge past `limit`).
  boost::asio::awaitable<stream::StreamResult<ClientResponse>> fetch(
      const Origin& origin, ClientRequest request, std::chrono::steady_clock::time_point deadline,
      std::uint64_t limit);

  // Closes every idle connection.
  void close_idle();

  struct Pool;

 private:
  friend class Call;
  explicit Client(ClientOptions options);
  // Idle connections currently kept (all origins).
  std::size_t idle_count() const;
  // Origins the pool keeps a group for: those with idle connections, and ones
  // left empty until the next sweep.
  std::size_t origin_count() const;

  std::shared_ptr<Pool> pool_;

  friend class ClientPeer;  // tests/net/http1/client_peer.hpp
};

}  // namespace qor::net::http1
