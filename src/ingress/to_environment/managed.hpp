#pragma once
// Managed agent access, after its gate: the request names a binding's
// service and has been rewritten to that service's direct path. An upgrade
// opens a stream to the selected service and is forwarded with the path and
// query the client asked for (the part after "/agent/ws" or "/agent/http");
// anything else goes through direct proxying, and a failure before anything
// reached the environment re-selects the service once and tries again.
// Every answer carries the binding's id and URN, streamed ones included.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/services/family.hpp"
#include "ingress/to_environment/direct.hpp"

namespace qor::ingress::to_environment {

// The target an upgraded managed request is sent to: the client's own path
// and query (the selection record's), without "token" parameters; nullopt
// when that is not an origin-form target.
std::optional<std::string> managed_upgrade_target(std::string_view selection_uri);

// The handler of the ManagedGate family.
// It finds the agent API through the dispatch probe of `families`, the
// table that holds it.
class ManagedProxy final : public services::FamilyHandler {
 public:
  ManagedProxy(const services::FamilyTable& families, Forwarding via)
      : families_(families), via_(std::move(via)) {}
  boost::asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override;

 private:
  const services::FamilyTable& families_;
  Forwarding via_;
};

}  // namespace qor::ingress::to_environment
