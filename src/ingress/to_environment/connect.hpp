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
#include <memory>

#include "ingress/services/family.hpp"
#include "ingress/services/settings.hpp"
#include "ingress/services/streams.hpp"

namespace qor::ingress::to_environment {

// The handler of the Connect family; its tunnels run in the call's tasks.
class ConnectTunnel final : public services::FamilyHandler {
 public:
  ConnectTunnel(std::shared_ptr<const services::EnvironmentStreams> streams,
                std::shared_ptr<const services::IngressSettings> settings)
      : streams_(std::move(streams)), settings_(std::move(settings)) {}
  boost::asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override;

 private:
  std::shared_ptr<const services::EnvironmentStreams> streams_;
  std::shared_ptr<const services::IngressSettings> settings_;
};

}  // namespace qor::ingress::to_environment
