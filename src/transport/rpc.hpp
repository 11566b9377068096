#pragma once
// The client side of internal gRPC links: which endpoint an address becomes
// under the process's security mode, and the caller identity this process
// claims in network mode (net/grpc/caller.hpp stamps it on requests).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/io_error.hpp"
#include "transport/peers.hpp"
#include "transport/tls.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qor::transport {

// A gRPC endpoint description, not yet connected.
struct Endpoint {
  std::string uri;     // the address with its scheme, as it will be dialled
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6 literals
  std::optional<std::uint16_t> port;
  std::string authority;  // as written in the URI, for the :authority header
  std::optional<ClientTlsConfig> tls;
  // mTLS only: the client's one context (trust root and this process's
  // identity loaded, peer verification on), shared by every connection. The
  // connector must also set SNI and host-name verification to
  // `tls->server_name` on each connection.
  std::shared_ptr<boost::asio::ssl::context> ssl_context;
};

class RpcClient {
 public:
  // In mTLS mode the client context is built here, once, from the settings'
  // bytes; every endpoint shares it.
  RpcClient(std::optional<ClientTlsConfig> tls, std::optional<Principal> caller);
  // Network mode: plain HTTP/2, the process names itself as `caller`.
  static RpcClient network(Principal caller) { return RpcClient(std::nullopt, std::move(caller)); }
  // mTLS mode: TLS on every endpoint, nothing stamped.
  static RpcClient mtls(ClientTlsConfig tls) { return RpcClient(std::move(tls), std::nullopt); }

  const std::optional<ClientTlsConfig>& tls() const { return tls_; }
  const std::optional<Principal>& caller() const { return caller_; }
  SecurityMode mode() const { return tls_ ? SecurityMode::Mtls : SecurityMode::Network; }

  // An address without "://" gets the mode's scheme ("http" in network mode,
  // "https" in mTLS mode). A scheme that contradicts the mode, user
  // information, or a path or query other than "/" fails with kind invalid
  // input and "internal RPC endpoint does not match configured security mode".
  // In mTLS mode the TLS settings are parsed and applied here.
  [[nodiscard]] std::expected<Endpoint, process::IoError> endpoint(std::string_view address) const;
  // Whether the mTLS client context could be built (trust root, certificate
  // chain and key are valid PEM and match); always fine in network mode.
  [[nodiscard]] std::expected<void, process::IoError> check() const;

 private:
  std::optional<ClientTlsConfig> tls_;
  std::optional<Principal> caller_;
  // mTLS: the shared client context, or why it could not be built.
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::string context_error_;
};

}  // namespace qor::transport
