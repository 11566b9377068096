#pragma once
// The TLS of one client connection: the context (the caller's shared one,
// or one built from the files the options name), the stream over the
// connected socket with ALPN offering only "h2", SNI and the peer's name
// checked, and the handshake, which the peer must end by selecting "h2".
// Internal to the HTTP/2 connection.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <string>

#include "net/http2/connection.hpp"
#include "net/http2/error.hpp"

namespace qor::net::http2::detail {

class ClientTls {
 public:
  using Socket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  // Sets up TLS for `host` (the name verified and sent as SNI, unless the
  // options name another) over the connected socket in `plain`, which the
  // TLS stream takes once the context is ready: a failure before that
  // leaves the socket in `plain`.
  Result<void> start(const TlsOptions& options, const std::string& host,
                     std::optional<boost::asio::ip::tcp::socket>& plain);

  // The client's handshake, and the peer's choice of "h2".
  boost::asio::awaitable<Result<void>> handshake();

  // The TLS stream once started, else nullptr.
  Socket* stream() { return stream_ ? &*stream_ : nullptr; }

 private:
  Result<void> verify_name(const TlsOptions& options, const std::string& host);

  // Declared before the stream, which it outlives.
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<Socket> stream_;
};

}  // namespace qor::net::http2::detail
