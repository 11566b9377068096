#pragma once
// The identity this process claims on internal gRPC calls: in network mode
// every outgoing request carries "qor-component" (and "qor-node-id-bin" for a
// node); in mTLS mode the certificate says who calls and nothing is stamped.

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "net/grpc/status.hpp"
#include "transport/peers.hpp"
#include "transport/rpc.hpp"

namespace qor::net::grpc {

inline constexpr std::string_view kComponentKey = "qor-component";
inline constexpr std::string_view kNodeIdKey = "qor-node-id-bin";

// The interceptor value: the identity this process claims, if any.
class Caller {
 public:
  Caller() = default;
  explicit Caller(std::optional<transport::Principal> principal)
      : principal_(std::move(principal)) {}

  // Stamps "qor-node-id-bin" (node only) and "qor-component", replacing any
  // values already there in place. With no principal the metadata is left
  // alone. Fails with INTERNAL "invalid component identity" only for a
  // component text that is not a valid metadata value, which the fixed roles
  // never are.
  [[nodiscard]] std::expected<void, Status> call(Metadata& metadata) const;

  const std::optional<transport::Principal>& principal() const { return principal_; }

 private:
  std::optional<transport::Principal> principal_;
};

// A channel paired with the caller that runs before each of its requests.
template <class Channel>
struct Intercepted {
  Channel channel;
  Caller caller;
};

// `channel` with the caller identity of `client`'s security mode.
template <class Channel>
Intercepted<Channel> intercept(const transport::RpcClient& client, Channel channel) {
  return Intercepted<Channel>{std::move(channel), Caller(client.caller())};
}

}  // namespace qor::net::grpc
