/*
 * Runs one create attempt against the control plane: look for an existing owner record, send the
 * create, then confirm that the result can be read back. The steps work through `CreateLink` and
 * return early with a status when they fail, so a later step relies on the checks of the earlier
 * ones. The operation holds the assignment that ties them together: once taken from the owner
 * record, it sends the create to the Coordinator and must match the assignment in the reply.
 */
#include "apiserver/create_dispatch.hpp"

// GCC 12 reports a false mismatched-new-delete on Asio coroutine frames.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <limits>

#include "apiserver/authorize.hpp"
#include "apiserver/spec_matching.hpp"

namespace qor::apiserver::environment_service {

namespace control = protocol::control;
using protocol::StatusCode;

namespace {

// Stricter than `owner_covers_create`, which leaves out shard and devices: a create bound to an
// assignment must keep the whole of it.
bool same_assignment(const control::Assignment& a, const control::Assignment& b) {
  return a.environment_id == b.environment_id && a.node_id == b.node_id &&
         a.shard_id == b.shard_id && a.generation == b.generation && a.devices == b.devices;
}

Status generation_changed() {
  return make_status(StatusCode::FailedPrecondition, "create ownership generation changed");
}

// Step C: the created record must be visible to later reads, first in the
// directory mirror, then at the Coordinator.
boost::asio::awaitable<CreateAnswer> observe(CreateLink& link, const control::EnvironmentSpec& spec,
                                             const control::CallerContext& caller,
                                             const control::EnvironmentRecord& created,
                                             const nlohmann::json& candidate) {
  // An absent, unreachable or lagging mirror is no verdict on the create: NotFound, Unavailable
  // and a record that does not cover it go on to the Coordinator, while other errors end here.
  auto mirrored = co_await link.owner(spec.id, caller, false);
  if (mirrored) {
    auto covered = owner_covers_create(*mirrored, created);
    if (!covered) co_return std::unexpected(std::move(covered.error()));
    if (*covered) co_return candidate;
  } else if (mirrored.error().code != StatusCode::NotFound &&
             mirrored.error().code != StatusCode::Unavailable) {
    co_return std::unexpected(std::move(mirrored.error()));
  }
  auto fetched = co_await link.owner(spec.id, caller, true);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto covered = owner_covers_create(*fetched, created);
  if (!covered) co_return std::unexpected(std::move(covered.error()));
  if (*covered) co_return candidate;
  // The create has succeeded by now; Unavailable says that reads do not show it yet.
  co_return std::unexpected(
      make_status(StatusCode::Unavailable,
                  "environment directory has not observed the published create result"));
}

}  // namespace

// Leaves three seconds beyond the create budget for the answer to arrive: 10 s gives 13 s, and a
// budget already overdrawn by 2 s counts as zero and gives 3 s.
std::chrono::nanoseconds create_response_timeout(std::chrono::nanoseconds remaining) {
  constexpr auto kGrace = std::chrono::nanoseconds(std::chrono::seconds(3));
  if (remaining < std::chrono::nanoseconds::zero()) remaining = std::chrono::nanoseconds::zero();
  // Compared by subtraction because adding first could overflow the signed count.
  if (remaining > std::chrono::nanoseconds::max() - kGrace) return std::chrono::nanoseconds::max();
  return remaining + kGrace;
}

boost::asio::awaitable<StatusOr<control::EnvironmentResult>> create_environment(
    CreateLink& link, CreateMode mode, const control::CreateEnvironmentRequest& request,
    std::chrono::nanoseconds remaining) {
  const auto timeout = create_response_timeout(remaining);
  std::optional<control::NodeEndpoint> node;
  if (!request.assignment && mode == CreateMode::LocalFirst && request.spec) {
    // No node (stale or empty directory, nobody accepting, or no node that
    // meets the environment's constraints): the Coordinator places it.
    node = link.select_node(*request.spec);
  }
  if (!node) {
    auto central = co_await link.coordinator_create(request, timeout);
    co_return central;
  }
  control::LocalEnvironmentCreateRequest local;
  local.request = request;
  local.node_session_id = node->session_id;
  auto result = co_await link.node_create(node->address, local, timeout);
  // A node's error is final for this send; the Coordinator is not tried next, as the node may have
  // acted on the request before the call failed.
  if (!result) co_return result;
  auto owner = link.local_owner(*node, *result);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  if (*owner) {
    // Published so that the observation step sees the create at once.
    auto put = co_await link.put_owner(**owner);
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  co_return result;
}

// An error means a record too incomplete to compare; false means a usable record that does not
// show the create yet, which lets `observe` ask again.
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
  // Later revisions count: for a create at revision 5, an owner at 5 or 7 covers it and one at 4
  // does not. The state must also be Running.
  return a.environment_id == b.environment_id && a.node_id == b.node_id &&
         a.generation == b.generation && record.revision >= created.revision &&
         record.state == control::EnvironmentState::Running;
}

boost::asio::awaitable<CreateAnswer> perform_create(
    CreateLink& link, CreateMode mode, CreateOperation& operation, const nlohmann::json& request,
    const std::string& request_id, const control::CallerContext& caller, bool replay,
    const StatusOr<CreateTimeouts>& timeouts) {
  const auto& spec = operation.spec();

  // A: does the environment exist already?
  auto owner = co_await link.owner(spec.id, caller, replay);
  if (!owner) {
    // NotFound is the ordinary case of a new environment and goes on to the send.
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
    // Adopted before the send, so that a Pending or Starting environment is sent with its recorded
    // placement and goes to the Coordinator instead of a newly selected node.
    operation.set_assignment(*record.assignment);
    // Other states are answered from the record without a send, and before `timeouts` is looked
    // at, so a bad timeout does not fail this path.
    if (record.state != control::EnvironmentState::Pending &&
        record.state != control::EnvironmentState::Starting) {
      co_return existing_running_response(spec, request, request_id, record);
    }
  }

  // B: send the create.
  if (!timeouts) co_return std::unexpected(timeouts.error());
  // Read after the lookup, so the time spent there comes off the create's budget.
  const auto remaining = operation.deadline().remaining();
  if (!remaining) {
    co_return std::unexpected(make_status(StatusCode::DeadlineExceeded,
                                          "create deadline exceeded during ownership lookup"));
  }
  control::CreateEnvironmentRequest message;
  message.spec = spec;
  message.caller = caller;
  message.schedule_timeout_seconds = timeouts->schedule_seconds;
  message.create_timeout_seconds = timeouts->create_seconds;
  message.deadline_unix_millis = operation.deadline().unix_millis();
  message.assignment = operation.assignment();
  auto result = co_await create_environment(link, mode, message, *remaining);
  if (!result) co_return std::unexpected(std::move(result.error()));

  auto allowed = clients::authorize(caller, result->record);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  const auto& created = *result->record;
  // Without a known assignment the reply's own is accepted; with one, a missing or different one
  // is refused.
  if (operation.assignment() &&
      (!created.assignment || !same_assignment(*operation.assignment(), *created.assignment))) {
    co_return std::unexpected(generation_changed());
  }
  if (result->durability != control::Durability::Confirmed) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "create is not durably confirmed"));
  }
  // Built before the read-back because `observe` hands it out unchanged once the create is
  // visible.
  auto candidate = existing_running_response(spec, request, request_id, created);
  if (!candidate) co_return candidate;

  // C: visible to later reads?
  auto observed = co_await observe(link, spec, caller, created, *candidate);
  co_return observed;
}

}  // namespace qor::apiserver::environment_service
