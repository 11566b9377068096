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

#include "ingress/services/services.hpp"

namespace qor::ingress::to_environment {

// The handler of the Connect family.
class ConnectTunnel final : public services::FamilyHandler {
 public:
  boost::asio::awaitable<services::Reply> handle(const services::IngressServices& ingress,
                                                 services::RequestCall& call) const override;
};

}  // namespace qor::ingress::to_environment
