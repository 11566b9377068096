#pragma once
// CONNECT tunnels: a CONNECT request names an environment and a port
// ("{instance id}:{port}") and, in "x-qor-access-kind", the kind of access.
// The handler checks the target and the kind, refuses credentials on the
// plaintext listener, resolves the route, authenticates by the route's rule,
// opens a stream to the environment, answers 200 and hands the client's
// connection to a tunnel task that copies bytes both ways until both sides
// finish, one fails, or the route changes. Every tunnel that ends writes
// one "Ingress CONNECT stream closed" event (target "qor_access").

#include <boost/asio/awaitable.hpp>

#include "ingress/upstream/upstream.hpp"

namespace qor::ingress::proxy {

// The handler of the Connect family.
class ConnectTunnel final : public upstream::FamilyHandler {
 public:
  boost::asio::awaitable<upstream::Reply> handle(const upstream::IngressServices& ingress,
                                                 upstream::RequestCall& call) const override;
};

}  // namespace qor::ingress::proxy
