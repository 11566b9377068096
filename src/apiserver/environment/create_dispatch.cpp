/*
 * Drives one create attempt and supplies the `CreateLink` that carries its calls over the shared
 * client set. `perform_create` looks up the owner record, sends through `create_environment` and
 * lets `observe` read the result back; a failed step ends the attempt with its status. The
 * assignment stored in the operation links the steps: it is taken from an existing owner record,
 * routes the create to the Coordinator and is compared with the reply. The operation's deadline
 * goes along in the call context, while the create call itself gets a separate response timeout.
 */
#include "apiserver/environment/create_dispatch.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "apiserver/clients/authorize.hpp"
#include "apiserver/clients/clients.hpp"
#include "apiserver/clients/rpc.hpp"
#include "apiserver/environment/spec_matching.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/node_service_client.hpp"

namespace qor::apiserver::environment {

using net::grpc::StatusCode;

namespace {

// Compares shard and devices as well, since a create bound to an assignment must not come back
// with any part of it changed.
bool same_assignment(const control::Assignment& a, const control::Assignment& b) {
  return a.environment_id == b.environment_id && a.node_id == b.node_id &&
         a.shard_id == b.shard_id && a.generation == b.generation && a.devices == b.devices;
}

Status generation_changed() {
  return make_status(StatusCode::FailedPrecondition, "create ownership generation changed");
}

// After a create: the created record must be visible to later reads, first
// in the directory mirror, then at the Coordinator.
boost::asio::awaitable<CreateAnswer> observe(CreateLink& link, const CallContext& context,
                                             const control::EnvironmentSpec& spec,
                                             const control::CallerContext& caller,
                                             const control::EnvironmentRecord& created,
                                             const nlohmann::json& candidate) {
  // Asks the mirror first. A successful answer that does not cover the create is treated like
  // NotFound and Unavailable: the mirror may lag behind, so the Coordinator decides.
  auto mirrored = co_await link.owner(context, spec.id, caller, false);
  if (mirrored) {
    auto covered = owner_covers_create(*mirrored, created);
    if (!covered) co_return std::unexpected(std::move(covered.error()));
    // The candidate was built from the create's reply; the record read here serves as proof of
    // visibility and adds nothing to the response.
    if (*covered) co_return candidate;
  } else if (mirrored.error().code != StatusCode::NotFound &&
             mirrored.error().code != StatusCode::Unavailable) {
    co_return std::unexpected(std::move(mirrored.error()));
  }
  auto fetched = co_await link.owner(context, spec.id, caller, true);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto covered = owner_covers_create(*fetched, created);
  if (!covered) co_return std::unexpected(std::move(covered.error()));
  if (*covered) co_return candidate;
  co_return std::unexpected(
      make_status(StatusCode::Unavailable,
                  "environment directory has not observed the published create result"));
}

// Reaches the control plane through one shared client set and keeps no state of its own between
// calls.
class ClientsCreateLink : public CreateLink {
 public:
  explicit ClientsCreateLink(std::shared_ptr<clients::Clients> clients)
      : clients_(std::move(clients)) {}

  boost::asio::awaitable<StatusOr<control::GetEnvironmentResponse>> owner(
      const CallContext& context, const std::string& environment_id,
      const control::CallerContext& caller, bool refresh) override {
    // The references belong to the caller; the copies are named locals that are moved into the
    // call, so that no parameter object is a temporary inside the `co_await`.
    std::string id = environment_id;
    control::CallerContext who = caller;
    CallContext request = context;
    auto found =
        co_await clients_->owner(std::move(request), std::move(id), std::move(who), refresh);
    co_return found;
  }

  boost::asio::awaitable<std::optional<control::NodeEndpoint>> select_node(
      const control::EnvironmentSpec& spec) override {
    // Named so that it lives until the choice is made: the selection runs on the directory while
    // it is locked.
    auto nodes = co_await clients_->lock_node_directory();
    auto chosen = nodes->select_for(spec);
    co_return chosen;
  }

  boost::asio::awaitable<StatusOr<control::EnvironmentResult>> coordinator_create(
      const CallContext& context, const control::CreateEnvironmentRequest& request,
      std::chrono::nanoseconds timeout) override {
    // May hold an error instead of a channel; `send` checks it, so both create calls treat a
    // failed connection alike.
    auto channel = co_await clients_->coordinator();
    auto reply = co_await send<control::clients::CoordinatorServiceClient>(
        context, "apiserver.create", channel,
        &control::clients::CoordinatorServiceClient::create_environment, request, timeout);
    co_return reply;
  }

  boost::asio::awaitable<StatusOr<control::EnvironmentResult>> node_create(
      const CallContext& context, const std::string& node_address,
      const control::LocalEnvironmentCreateRequest& request,
      std::chrono::nanoseconds timeout) override {
    std::string endpoint = node_address;
    auto channel = co_await clients_->channel(std::move(endpoint));
    auto reply = co_await send<control::clients::NodeServiceClient>(
        context, "apiserver.create_local", channel,
        &control::clients::NodeServiceClient::create_local_environment, request, timeout);
    co_return reply;
  }

  StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
      const control::NodeEndpoint& node, const control::EnvironmentResult& result) override {
    return clients::local_owner(node, result);
  }

  boost::asio::awaitable<StatusOr<void>> put_owner(
      const control::GetEnvironmentResponse& owner) override {
    control::GetEnvironmentResponse copy = owner;
    auto put = co_await clients_->put_owner(std::move(copy));
    co_return put;
  }

 private:
  // One create call on `channel` through the RPC wrapper in a span under the
  // request's, with `timeout` both as grpc-timeout and as the wrapper's limit.
  template <class Client, class Fn, class Message>
  static boost::asio::awaitable<StatusOr<control::EnvironmentResult>> send(
      const CallContext& context, std::string_view name,
      const StatusOr<clients::ControlChannel>& channel, Fn fn, const Message& message,
      std::chrono::nanoseconds timeout) {
    if (!channel) co_return std::unexpected(channel.error());
    Client client(*channel);
    // The same timeout goes into the request metadata, for the server, and to the wrapper below,
    // for the wait on this side.
    control::clients::Request<Message> unary{
        message, clients::create_request_metadata(base::Duration(timeout))};
    // Created and awaited in separate statements, so the argument list's temporaries are gone
    // before the coroutine suspends.
    auto call = clients::rpc_with_timeout(context, name, base::Duration(timeout), std::move(client),
                                          fn, std::move(unary));
    auto reply = co_await std::move(call);
    co_return reply;
  }

  std::shared_ptr<clients::Clients> clients_;
};

}  // namespace

std::shared_ptr<CreateLink> clients_create_link(std::shared_ptr<clients::Clients> clients) {
  return std::make_shared<ClientsCreateLink>(std::move(clients));
}

boost::asio::awaitable<StatusOr<control::EnvironmentResult>> create_environment(
    CreateLink& link, const CallContext& context, CreateMode mode,
    const control::CreateEnvironmentRequest& request, std::chrono::nanoseconds remaining) {
  const auto timeout = base::create_response_timeout(base::Duration(remaining)).to_chrono();
  std::optional<control::NodeEndpoint> node;
  // An assignment already fixes the placement, so such a request skips node selection even in
  // LocalFirst mode.
  if (!request.assignment && mode == CreateMode::LocalFirst && request.spec) {
    // No node (stale or empty directory, nobody accepting, or no node that
    // meets the environment's constraints): the Coordinator places it.
    node = co_await link.select_node(*request.spec);
  }
  if (!node) {
    auto central = co_await link.coordinator_create(context, request, timeout);
    co_return central;
  }
  control::LocalEnvironmentCreateRequest local;
  local.request = request;
  // Address and session id come from the same directory entry, so the request names the session
  // the selection saw.
  local.node_session_id = node->session_id;
  auto result = co_await link.node_create(context, node->address, local, timeout);
  // A node's error ends the send without trying the Coordinator: after a timeout, for example, the
  // node may still have carried out the create.
  if (!result) co_return result;
  auto owner = link.local_owner(*node, *result);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // An empty owner, for a result that is not durable or names another node, is not an error here:
  // the result is returned unpublished and `perform_create` judges it.
  if (*owner) {
    // Published so that the observation step sees the create at once.
    auto put = co_await link.put_owner(**owner);
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  co_return result;
}

// Missing data is an error, since it cannot be compared; a complete record that is behind gives
// false, and `observe` then moves on from the mirror to the Coordinator.
StatusOr<bool> owner_covers_create(const control::GetEnvironmentResponse& owner,
                                   const control::EnvironmentRecord& created) {
  if (!owner.record) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "environment directory returned no record"));
  }
  const auto& record = *owner.record;
  if (!record.assignment) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "environment directory returned no assignment"));
  }
  if (!created.assignment) {
    return std::unexpected(make_status(StatusCode::DataLoss, "create returned no assignment"));
  }
  const auto& a = *record.assignment;
  const auto& b = *created.assignment;
  // Equal revisions are not required, as the record may have moved on: for a create at 5, an owner
  // at 6 passes and one at 4 fails. A record that is not Running fails at any revision.
  return a.environment_id == b.environment_id && a.node_id == b.node_id &&
         a.generation == b.generation && record.revision >= created.revision &&
         record.state == control::EnvironmentState::Running;
}

boost::asio::awaitable<CreateAnswer> perform_create(
    CreateLink& link, const CallContext& request_context, CreateMode mode,
    CreateOperation& operation, const nlohmann::json& request, const std::string& request_id,
    const control::CallerContext& caller, bool replay, const CreateTimeouts& timeouts) {
  const auto& spec = operation.spec();
  CallContext context = request_context;
  // Set on a copy, which leaves the request's own context unchanged and makes the lookup, the
  // create and the read-back share the operation's deadline.
  context.deadline = operation.deadline();

  // Does the environment exist already?
  auto owner = co_await link.owner(context, spec.id, caller, replay);
  if (!owner) {
    if (owner.error().code != StatusCode::NotFound) {
      co_return std::unexpected(map_create_owner_error(std::move(owner.error())));
    }
  } else {
    if (!owner->record) {
      co_return std::unexpected(
          make_status(StatusCode::DataLoss, "environment directory returned no record"));
    }
    const auto& record = *owner->record;
    if (!record.spec) {
      co_return std::unexpected(make_status(StatusCode::DataLoss, "owner specification missing"));
    }
    if (!matches_spec(spec, *record.spec)) {
      co_return std::unexpected(make_status(StatusCode::AlreadyExists,
                                            "environment already exists with different arguments"));
    }
    if (!record.assignment) {
      co_return std::unexpected(make_status(StatusCode::DataLoss, "owner assignment missing"));
    }
    if (operation.assignment() && !same_assignment(*operation.assignment(), *record.assignment)) {
      co_return std::unexpected(generation_changed());
    }
    // Stored for the send below: a Pending or Starting environment is sent with its recorded
    // assignment, which makes `create_environment` go to the Coordinator.
    operation.set_assignment(*record.assignment);
    if (record.state != control::EnvironmentState::Pending &&
        record.state != control::EnvironmentState::Starting) {
      co_return existing_running_response(spec, request, request_id, record);
    }
  }

  // Send the create.
  const auto remaining = context.deadline->remaining();
  // Empty once the deadline has passed. The lookup's time has counted against it, so a slow lookup
  // can use up the budget before a create is sent.
  if (!remaining) {
    co_return std::unexpected(make_status(StatusCode::DeadlineExceeded,
                                          "create deadline exceeded during ownership lookup"));
  }
  control::CreateEnvironmentRequest message;
  message.spec = spec;
  message.caller = caller;
  message.schedule_timeout_seconds = timeouts.schedule_seconds;
  message.create_timeout_seconds = timeouts.create_seconds;
  // Absolute, unlike the two timeouts above, so it does not start afresh when the message arrives.
  message.deadline_unix_millis = operation.deadline().unix_millis();
  message.assignment = operation.assignment();
  auto result = co_await create_environment(link, context, mode, message, *remaining);
  if (!result) co_return std::unexpected(std::move(result.error()));

  auto allowed = clients::authorize(caller, result->record);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  const auto& created = *result->record;
  if (operation.assignment() &&
      (!created.assignment || !same_assignment(*operation.assignment(), *created.assignment))) {
    co_return std::unexpected(generation_changed());
  }
  if (result->durability != control::Durability::Confirmed) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "create is not durably confirmed"));
  }
  // Needed by `observe`, which returns it unchanged; if no response can be built from the record,
  // that status is returned without a read-back.
  auto candidate = existing_running_response(spec, request, request_id, created);
  if (!candidate) co_return candidate;

  // Is it visible to later reads?
  auto observed = co_await observe(link, context, spec, caller, created, *candidate);
  co_return observed;
}

}  // namespace qor::apiserver::environment
