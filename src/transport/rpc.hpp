#pragma once
// The client side of internal gRPC links: which endpoint an address becomes
// under the process's security mode, and the caller identity stamped on every
// outgoing request in network mode.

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
#include "transport/status.hpp"
#include "transport/tls.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qor::transport {

// Request metadata in the order it was written. Keys are lower case; keys
// ending in "-bin" hold raw bytes, which the gRPC client base64-encodes on the
// wire.
class Metadata {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Adds a value, keeping any earlier values under the key.
  void append(std::string key, std::string value);
  // Sets the key to exactly one value: the first earlier entry is overwritten
  // in place and the others removed; appended when the key is new.
  void insert(std::string_view key, std::string value);
  std::optional<std::string_view> get(std::string_view key) const;
  std::vector<std::string_view> get_all(std::string_view key) const;
  void remove(std::string_view key);

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

inline constexpr std::string_view kComponentKey = "qor-component";
inline constexpr std::string_view kNodeIdKey = "qor-node-id-bin";

// The interceptor value: the identity this process claims, if any.
class Caller {
 public:
  Caller() = default;
  explicit Caller(std::optional<Principal> principal) : principal_(std::move(principal)) {}

  // Stamps "qor-node-id-bin" (node only) and "qor-component", replacing any
  // values already there. With no principal the metadata is left alone. Fails
  // with INTERNAL "invalid component identity" only for a component text that
  // is not a valid metadata value, which the fixed roles never are.
  std::expected<void, Status> call(Metadata& metadata) const;

  const std::optional<Principal>& principal() const { return principal_; }

 private:
  std::optional<Principal> principal_;
};

// A channel paired with the caller that runs before each of its requests.
template <class Channel>
struct Intercepted {
  Channel channel;
  Caller caller;
};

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

  template <class Channel>
  Intercepted<Channel> wrap(Channel channel) const {
    return Intercepted<Channel>{std::move(channel), Caller(caller_)};
  }

 private:
  std::optional<ClientTlsConfig> tls_;
  std::optional<Principal> caller_;
};

}  // namespace qor::transport
