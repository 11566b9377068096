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

#include "ingress/services/services.hpp"

namespace qor::ingress::to_upstream {
class BackendHttpPool;
}  // namespace qor::ingress::to_upstream

namespace qor::ingress::to_environment {

// The target an upgraded managed request is sent to: the client's own path
// and query (the selection record's), without "token" parameters; nullopt
// when that is not an origin-form target.
std::optional<std::string> managed_upgrade_target(std::string_view selection_uri);

// The handler of the ManagedGate family.
class ManagedProxy final : public services::FamilyHandler {
 public:
  explicit ManagedProxy(std::shared_ptr<to_upstream::BackendHttpPool> pool = nullptr)
      : pool_(std::move(pool)) {}
  boost::asio::awaitable<services::Reply> handle(const services::IngressServices& ingress,
                                                 services::RequestCall& call) const override;

 private:
  std::shared_ptr<to_upstream::BackendHttpPool> pool_;
};

}  // namespace qor::ingress::to_environment
