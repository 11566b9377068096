#include "transport/rpc.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cctype>

#include "base/uri.hpp"
#include "process/parse.hpp"

namespace qor::transport {

namespace {

constexpr std::string_view kModeMismatch =
    "internal RPC endpoint does not match configured security mode";

}  // namespace

std::expected<Endpoint, process::IoError> RpcClient::endpoint(std::string_view address) const {
  const std::string_view expected_scheme = tls_ ? "https" : "http";
  std::string text = base::split_absolute_form(address)
                         ? std::string(address)
                         : fmt::format("{}://{}", expected_scheme, address);

  auto parsed = base::parse_uri(text);
  if (!parsed) return std::unexpected(process::IoError::other(std::move(parsed.error())));
  const auto& uri = *parsed;

  const bool scheme_ok = process::ascii_iequals(uri.scheme, expected_scheme);
  const bool authority_ok = uri.authority && !uri.authority->userinfo &&
                            uri.authority->text.find('@') == std::string::npos;
  const std::string_view path = uri.path;
  const bool path_ok = !uri.query && !uri.fragment && (path.empty() || path == "/");
  if (!scheme_ok || !authority_ok || !path_ok) {
    return std::unexpected(process::IoError::invalid_input(std::string(kModeMismatch)));
  }

  Endpoint ep;
  ep.uri = text;
  ep.scheme = std::string(expected_scheme);
  ep.authority = uri.authority->text;
  ep.host = uri.authority->host_address;
  if (ep.host.empty()) return std::unexpected(process::IoError::other("empty host"));
  if (uri.authority->port) {
    auto port = process::parse_int<std::uint16_t>(*uri.authority->port);
    if (!port) return std::unexpected(process::IoError::other("invalid port"));
    ep.port = *port;
  }

  if (tls_) {
    if (auto ready = check(); !ready) return std::unexpected(std::move(ready.error()));
    ep.tls = tls_;
    ep.ssl_context = context_;
  }
  return ep;
}

RpcClient::RpcClient(std::optional<ClientTlsConfig> tls, std::optional<Principal> caller)
    : tls_(std::move(tls)), caller_(std::move(caller)) {
  if (!tls_) return;
  install_crypto_provider();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(boost::asio::ssl::context::default_workarounds |
                   boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                   boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
  ctx->add_certificate_authority(boost::asio::buffer(tls_->ca), ec);
  if (!ec) ctx->use_certificate_chain(boost::asio::buffer(tls_->certificate), ec);
  if (!ec) {
    ctx->use_private_key(boost::asio::buffer(tls_->private_key.expose()),
                         boost::asio::ssl::context::pem, ec);
  }
  if (!ec) ctx->set_verify_mode(boost::asio::ssl::verify_peer, ec);
  if (ec) {
    // The library's words alone ("no start line") do not say what was being
    // loaded.
    context_error_ = ec.message().empty() ? std::string("invalid TLS client settings")
                                          : "invalid TLS client settings: " + ec.message();
    return;
  }
  context_ = std::move(ctx);
}

std::expected<void, process::IoError> RpcClient::check() const {
  if (tls_ && !context_) return std::unexpected(process::IoError::other(context_error_));
  return {};
}

}  // namespace qor::transport
