#pragma once
// One attempt of an environment create turned into control-plane calls: the
// owner lookup, the create sent to the Coordinator or to a chosen node, and
// the checks that the result is durable, belongs to this create and is
// visible to later reads before it is given to the client.
//
// The dispatch reaches the control plane only through CreateLink, the part of
// the client set a create needs; the client set implements it (the RPC
// wrapper, span names and channel handling live there). Its operations take
// references: every caller awaits them at once, and a parameter object built
// inside the co_await would be a temporary there (see "Coroutine rules" in docs/development.md).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "apiserver/common/call_context.hpp"
#include "apiserver/common/status.hpp"
#include "apiserver/contract/timeouts.hpp"
#include "apiserver/environment/create_mode.hpp"
#include "apiserver/environment/create_operation.hpp"
#include "base/deadline.hpp"
#include "control/messages/node.hpp"

namespace qor::apiserver::clients {
class Clients;
}

namespace qor::apiserver::environment {

using contract::CreateTimeouts;

class CreateLink {
 public:
  virtual ~CreateLink() = default;

  // The owner record of `environment_id` for `caller`: from the environment
  // directory mirror, or from the Coordinator (refreshing the mirror) when
  // `refresh` is set. Bounded by the RPC timeout; checks the caller's tenant.
  // The call runs in a span under `context`'s and carries its trace context.
  virtual boost::asio::awaitable<StatusOr<control::GetEnvironmentResponse>> owner(
      const CallContext& context, const std::string& environment_id,
      const control::CallerContext& caller, bool refresh) = 0;

  // The next node of the node directory for `spec`; nothing when the
  // directory is stale or empty or no node fits.
  virtual boost::asio::awaitable<std::optional<control::NodeEndpoint>> select_node(
      const control::EnvironmentSpec& spec) = 0;

  // CoordinatorService/CreateEnvironment through the RPC wrapper ("apiserver.create")
  // with `timeout` both as the request's grpc-timeout and as the wrapper's limit.
  virtual boost::asio::awaitable<StatusOr<control::EnvironmentResult>> coordinator_create(
      const CallContext& context, const control::CreateEnvironmentRequest& request,
      std::chrono::nanoseconds timeout) = 0;

  // NodeService/CreateLocalEnvironment on `node_address` ("apiserver.create_local"),
  // with `timeout` as above.
  virtual boost::asio::awaitable<StatusOr<control::EnvironmentResult>> node_create(
      const CallContext& context, const std::string& node_address,
      const control::LocalEnvironmentCreateRequest& request, std::chrono::nanoseconds timeout) = 0;

  // The owner record a node's create result stands for: nothing when the
  // result is not durable or its assignment names another node.
  [[nodiscard]] virtual StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
      const control::NodeEndpoint& node, const control::EnvironmentResult& result) = 0;

  // Publishes an owner record into the environment directory mirror.
  virtual boost::asio::awaitable<StatusOr<void>> put_owner(
      const control::GetEnvironmentResponse& owner) = 0;
};

// The create path over the process's client set: owner lookups and
// publication through it, node choice under its node-directory lock, and the
// create calls through its RPC wrapper with trace context and grpc-timeout.
std::shared_ptr<CreateLink> clients_create_link(std::shared_ptr<clients::Clients> clients);

// Sends one create: to the Coordinator when the request carries an
// assignment or the mode is central, else to the node the directory selects,
// and to the Coordinator when it selects none.
boost::asio::awaitable<StatusOr<control::EnvironmentResult>> create_environment(
    CreateLink& link, const CallContext& context, CreateMode mode,
    const control::CreateEnvironmentRequest& request, std::chrono::nanoseconds remaining);

// Whether the owner record shows the created record running with the same
// placement and at least its revision.
[[nodiscard]] StatusOr<bool> owner_covers_create(const control::GetEnvironmentResponse& owner,
                                                 const control::EnvironmentRecord& created);

// One create attempt for a locked operation, for the client request
// `context` (its calls carry the operation's deadline). `replay` makes the
// first owner lookup ask the Coordinator. `timeouts` are the request's create
// timeouts.
boost::asio::awaitable<CreateAnswer> perform_create(CreateLink& link, const CallContext& context,
                                                    CreateMode mode, CreateOperation& operation,
                                                    const nlohmann::json& request,
                                                    const std::string& request_id,
                                                    const control::CallerContext& caller,
                                                    bool replay, const CreateTimeouts& timeouts);

}  // namespace qor::apiserver::environment
