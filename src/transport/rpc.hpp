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
  // mTLS only: a client context with the trust root and this process's
  // identity loaded and peer verification on. The connector must also set SNI
  // and host-name verification to `tls->server_name` on each connection.
  std::shared_ptr<boost::asio::ssl::context> ssl_context;
};

class RpcClient {
 public:
  RpcClient(std::optional<ClientTlsConfig> tls, std::optional<Principal> caller)
      : tls_(std::move(tls)), caller_(std::move(caller)) {}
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
  std::expected<Endpoint, process::IoError> endpoint(std::string_view address) const;

 private:
  std::optional<ClientTlsConfig> tls_;
  std::optional<Principal> caller_;
};

}  // namespace qor::transport
