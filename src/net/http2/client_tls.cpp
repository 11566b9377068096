#include "net/http2/client_tls.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <utility>

#include "async/tokens.hpp"
#include "net/stream/socket.hpp"
#include "net/stream/tls_verify.hpp"

namespace qor::net::http2::detail {

namespace asio = boost::asio;

namespace {

Http2Error tls_failure(std::string message) {
  return Http2Error{Http2ErrorKind::Tls, std::nullopt, std::move(message)};
}

}  // namespace

Result<void> ClientTls::start(const TlsOptions& o, const std::string& host,
                              std::optional<asio::ip::tcp::socket>& plain) {
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  boost::system::error_code ec;
  if (o.context) {
    // Shared: per-connection settings go on the connection, not the context.
    context_ = o.context;
    stream_.emplace(std::move(*plain), *context_);
    plain.reset();
    SSL_set_alpn_protos(stream_->native_handle(), kAlpn, sizeof kAlpn);
    stream_->set_verify_mode(asio::ssl::verify_peer, ec);
    return verify_name(o, host);
  }
  context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context_->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
  context_->set_verify_mode(asio::ssl::verify_peer, ec);
  if (!o.ca_file.empty())
    context_->load_verify_file(o.ca_file, ec);
  else
    context_->set_default_verify_paths(ec);
  if (ec) return std::unexpected(tls_failure(fmt::format("TLS trust store: {}", ec.message())));
  if (!o.certificate_file.empty()) {
    context_->use_certificate_chain_file(o.certificate_file, ec);
    if (!ec) context_->use_private_key_file(o.private_key_file, asio::ssl::context::pem, ec);
    if (ec)
      return std::unexpected(tls_failure(fmt::format("TLS client identity: {}", ec.message())));
  }
  SSL_CTX_set_alpn_protos(context_->native_handle(), kAlpn, sizeof kAlpn);
  stream_.emplace(std::move(*plain), *context_);
  plain.reset();
  return verify_name(o, host);
}

// SNI and host-name verification of the peer, on this connection only.
// OpenSSL checks the name, so a mismatch has its own verification result.
Result<void> ClientTls::verify_name(const TlsOptions& o, const std::string& host) {
  const std::string name = o.server_name.empty() ? host : o.server_name;
  if (!net::stream::verify_peer_name(stream_->native_handle(), name)) {
    return std::unexpected(tls_failure(fmt::format("TLS server name {} refused", name)));
  }
  return {};
}

asio::awaitable<Result<void>> ClientTls::handshake() {
  auto [ec] = co_await stream_->async_handshake(asio::ssl::stream_base::client, qor::async::kTuple);
  if (ec) {
    const auto why = net::stream::handshake_error(ec, stream_->native_handle());
    co_return std::unexpected(tls_failure(fmt::format("TLS handshake failed: {}", why.message())));
  }
  if (net::stream::negotiated_alpn(*stream_) != "h2")
    co_return std::unexpected(tls_failure("TLS peer did not select ALPN protocol h2"));
  Result<void> done;
  co_return done;
}

}  // namespace qor::net::http2::detail
