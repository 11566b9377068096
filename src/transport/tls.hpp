#pragma once
// TLS settings of the internal links and of the HTTPS listeners, built from
// PEM files at start-up. Nothing here is asynchronous; files are read with
// blocking reads.

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/reader.hpp"
#include "transport/error.hpp"
#include "transport/peers.hpp"
#include "transport/secret.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qor::transport {

class RpcClient;

// Client side of an internal gRPC link: file contents as read; they are
// parsed as PEM only when applied to an endpoint (RpcClient::endpoint).
struct ClientTlsConfig {
  std::string ca;           // trust root for the servers this process calls
  std::string certificate;  // this process's certificate chain
  Secret private_key;       // this process's private key
  std::string server_name;  // name the server's certificate must carry
  bool operator==(const ClientTlsConfig&) const = default;
};

// Server side of an internal gRPC service: every client must present a
// certificate chaining to `client_ca`.
struct ServerTlsConfig {
  std::string certificate;
  Secret private_key;
  std::string client_ca;
  bool operator==(const ServerTlsConfig&) const = default;
};

// Installs the process-wide cryptographic provider once; later calls do
// nothing. Every builder here calls it first.
void install_crypto_provider();

// Client settings from a CA file, an identity and the expected server name.
// A blank server name fails with "TLS server_name required" before any file
// is read.
[[nodiscard]] std::expected<ClientTlsConfig, TlsSetupError> grpc_client_config(
    const std::string& ca, const std::string& certificate, const std::string& private_key,
    const std::string& server_name);

// The JSON description of internal RPC security.
struct TlsFiles {
  SecurityMode mode = SecurityMode::Mtls;
  std::string ca;
  std::string certificate;
  std::string private_key;
  std::string server_name;
  std::map<std::string, std::string> peers;  // role -> identity file, byte order of roles

  // Reads a whole JSON text (see read_json below).
  [[nodiscard]] static json::Result<TlsFiles> parse(std::string_view text);

  // mTLS settings: (client settings, server settings, trusted peers).
  [[nodiscard]] std::expected<std::tuple<ClientTlsConfig, ServerTlsConfig, Peers>, TlsSetupError>
  load() const;

  // Like load, with the client side as an RpcClient. In network mode no file
  // is read: the client claims `principal` and every peer is network-trusted.
  // In mTLS mode `principal` is not used: the certificate proves the identity.
  [[nodiscard]] std::expected<std::tuple<RpcClient, std::optional<ServerTlsConfig>, Peers>,
                              TlsSetupError>
  load_rpc(const Principal& principal) const;

  bool operator==(const TlsFiles&) const = default;
};

// JSON reader of TlsFiles, for embedding in configuration readers: the object
// form (the six keys, each optional and never null, no other key, none twice)
// or the array form (up to six values in member order). Members left out keep
// their defaults.
[[nodiscard]] json::Status read_json(json::Reader& r, TlsFiles& out);

// A TLS server configuration for an HTTP listener: one shared, immutable
// context. The handshake helper lives in transport/tls_acceptor.hpp.
class TlsAcceptor {
 public:
  explicit TlsAcceptor(std::shared_ptr<boost::asio::ssl::context> context)
      : context_(std::move(context)) {}
  const std::shared_ptr<boost::asio::ssl::context>& context() const { return context_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
};

// Builds an acceptor from PEM files. Checks run in this order: certificate
// file ("TLS certificate file is empty" when it holds no certificate), key
// file (first PKCS #1, PKCS #8 or SEC 1 key; "TLS private key is empty"),
// client CA when given ("TLS client CA file is empty"; then every client must
// present a certificate chaining to it), the certificate and key pair, and
// last the ALPN list, which replaces the server's protocol list in order.
[[nodiscard]] std::expected<TlsAcceptor, TlsSetupError> http_server_acceptor(
    const std::string& certificate, const std::string& private_key,
    const std::optional<std::string>& client_ca, const std::vector<std::string>& alpn);

}  // namespace qor::transport
