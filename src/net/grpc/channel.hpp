#pragma once
// A gRPC channel: a shared handle on one HTTP/2 connection to one endpoint.
// It connects on first use, reconnects on the next call after the connection
// failed, and carries many concurrent calls. Copies share the connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/grpc/status.hpp"
#include "net/http2/connection.hpp"

namespace qor::net::grpc {

// The pair (service name, method name) a call is made for; kept in the
// process, never sent.
struct MethodIdentity {
  std::string_view service;  // "qor.control.v1.CoordinatorService"
  std::string_view method;   // "CreateEnvironment"
  bool operator==(const MethodIdentity&) const = default;
};

// Runs on every request's metadata just before it is sent. A status refuses
// the request: the call ends with it and nothing is sent.
using Interceptor = std::function<std::optional<Status>(Metadata&, const MethodIdentity&)>;

struct ChannelOptions {
  ChannelOptions() {
    // Replies up to the 64 MiB directory limit should not stall on
    // 64 KiB windows; a stream's buffered bytes stay bounded by its window.
    http2.initial_window_size = 1024 * 1024;
    http2.connection_window_size = 16 * 1024 * 1024;
  }

  std::string host;
  std::uint16_t port = 0;
  // "http" (prior-knowledge HTTP/2) or "https" (TLS with ALPN h2; set
  // `http2.tls`). Goes into :scheme.
  std::string scheme = "http";
  // :authority; empty: host:port.
  std::string authority;
  // Connection settings; `http2.handshake_timeout` is the connect timeout.
  net::http2::Settings http2;
  // Told the outcome of every connection attempt, on the channel's strand,
  // once per attempt however many calls wait for it: the failure's status,
  // or nullptr when the connection came up. Empty: nobody is told.
  std::function<void(const Status* failure)> on_connect;
};

class Channel {
 public:
  Channel(boost::asio::any_io_executor executor, ChannelOptions options);

  // A handle on the same connection whose calls pass through `interceptor`.
  Channel with_interceptor(Interceptor interceptor) const;

  // Waits until a connection can take a request, connecting if needed.
  // A channel that was shut down fails with UNKNOWN
  // "Service was not ready: transport error"; a connection that cannot be
  // made fails with UNAVAILABLE and the connection error's text.
  boost::asio::awaitable<Result<std::shared_ptr<net::http2::Connection>>> ready() const;

  // Breaks the channel for good: the connection is closed and every later
  // readiness check fails.
  void shutdown() const;

  const ChannelOptions& options() const;
  const Interceptor& interceptor() const { return interceptor_; }
  boost::asio::any_io_executor executor() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  Interceptor interceptor_;
};

// The status for a failure of the HTTP/2 layer (the gRPC over HTTP/2 error
// table), carrying the failure as a Transport cause.
[[nodiscard]] Status status_from_transport(const net::http2::Http2Error& error);

}  // namespace qor::net::grpc
