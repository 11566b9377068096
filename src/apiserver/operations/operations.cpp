/*
 * Carries one lifecycle operation from its JSON arguments to a checked JSON result. Resume takes
 * its own path through the Coordinator; for the other kinds `run` reads the arguments, looks up
 * the owner, finds or makes the shared record, and holds that record's mutex while `call_node`
 * sends the request and `judge` checks the answer. The assignment and expected revision come from
 * the record in both attempts, not from the later lookup. An accepted result is stored with
 * `put_owner` before the record leaves the table. Deleting a paused environment tries the
 * Coordinator first and goes on to the node only when that answers FailedPrecondition.
 */
#include "apiserver/operations/operations.hpp"

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include "apiserver/clients/authorize.hpp"
#include "apiserver/clients/rpc.hpp"
#include "apiserver/contract/network.hpp"
#include "apiserver/contract/pause.hpp"
#include "apiserver/operations/values.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/node_service_client.hpp"
#include "control/convert/convention.hpp"
#include "control/convert/execution.hpp"
#include "control/convert/lifecycle.hpp"

namespace qor::apiserver::operations {

namespace asio = boost::asio;
using control::EnvironmentState;
using control::OperationKind;
using nlohmann::json;

// Shared by the requests that use one key. Everything but the mutex is filled in before the record
// enters the table and only read afterwards, so those fields need no lock of their own.
struct Operations::Record {
  async::AsyncMutex mutex;
  control::Assignment assignment;
  json arguments;
  std::uint64_t expected_revision = 0;
  OperationKind kind = OperationKind::Delete;
  // Set once at insertion and not renewed when a repeat finds the record, so both ageing and
  // eviction count from the first request.
  base::MonotonicInstant created;
};

namespace {

// What a resume waits for the environment to run.
constexpr std::uint64_t kResumeWaitSeconds = 300;
// 25 hours: 86400 seconds for the day and 3600 more.
constexpr std::uint64_t kDefaultRetentionSeconds = 90000;

// `a` + `b` seconds, saturating.
base::Duration seconds_sum(std::uint64_t a, std::uint64_t b) {
  // Compares with `max - b` because `a + b` itself could wrap. With b = 10 and a = max - 5, a is
  // above max - 10, so the result is max and not 4.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  return base::Duration(a > max - b ? max : a + b, 0);
}

// The state a record must show before `judge` accepts the operation. Snapshot, network update and
// reload all leave the environment running, so they share the default.
EnvironmentState committed_state(OperationKind kind) {
  switch (kind) {
    case OperationKind::Delete:
      return EnvironmentState::Deleted;
    case OperationKind::Pause:
      return EnvironmentState::Paused;
    default:
      return EnvironmentState::Running;
  }
}

// Tells `run` whether to look up the owner again and send the operation once more.
// DeadlineExceeded and Unavailable leave open whether the node acted. NotFound and
// FailedPrecondition are worth a second lookup for a delete only; for another kind they are final
// and end the record.
bool retryable(StatusCode code, OperationKind kind) {
  if (code == StatusCode::DeadlineExceeded || code == StatusCode::Unavailable) return true;
  return kind == OperationKind::Delete &&
         (code == StatusCode::NotFound || code == StatusCode::FailedPrecondition);
}

// Whatever is not a Ttl is sent as forever, so an alternative added to the variant needs its own
// branch here.
control::RetentionPolicy to_wire(const core::lifecycle::RetentionPolicy& retention) {
  control::RetentionPolicy wire;
  if (const auto* ttl = std::get_if<core::lifecycle::RetentionPolicy::Ttl>(&retention.value)) {
    wire.policy.emplace<control::RetentionPolicy::kTtlSeconds>(ttl->seconds);
  } else {
    wire.policy.emplace<control::RetentionPolicy::kForever>(true);
  }
  return wire;
}

// The retention a pause falls back to: the environment's own pause policy's,
// or a day and a bit when it has none.
StatusOr<core::lifecycle::RetentionPolicy> default_retention(
    const control::EnvironmentRecord& record) {
  // A missing spec, lifecycle or pause policy is normal and gives the default. A pause policy that
  // exists but has no retention is treated as damaged data instead.
  const auto& spec = record.spec;
  if (!spec || !spec->lifecycle || !spec->lifecycle->pause) {
    return core::lifecycle::RetentionPolicy::ttl(kDefaultRetentionSeconds);
  }
  const auto& pause = *spec->lifecycle->pause;
  if (!pause.retention)
    return std::unexpected(make_status(StatusCode::DataLoss, "pause retention missing"));
  auto converted = control::convert::lifecycle::try_from(*pause.retention);
  if (!converted) return std::unexpected(control::convert::status(std::move(converted.error())));
  return std::move(*converted);
}

// What one node call gave back: the environment's result, and the snapshot
// of a snapshot call.
struct NodeReply {
  control::EnvironmentResult result;
  std::optional<control::ReusableSnapshot> snapshot;
};

// Everything a node request is built from.
struct NodeCall {
  OperationKind kind;
  // The references point into the coroutine frame of `run` and into the shared record, which both
  // outlive the awaited call. A NodeCall must not be kept beyond its attempt.
  const control::Assignment& assignment;
  std::uint64_t expected_revision;
  const std::string& operation_id;
  const control::CallerContext& caller;
  std::uint64_t timeout_seconds;
  const std::optional<std::string>& name;
  const std::optional<control::RetentionPolicy>& retention;
  const std::optional<control::NetworkPolicy>& network;
};

template <class Message>
control::clients::Request<Message> unary(Message message) {
  return control::clients::Request<Message>{std::move(message), {}};
}

// Fits the calls whose reply is the environment result itself; `snapshot` stays empty. The
// snapshot call has a wider reply and is unpacked by hand in `call_node`.
template <class Reply>
StatusOr<NodeReply> as_node_reply(StatusOr<Reply> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  NodeReply out;
  out.result = std::move(*reply);
  return out;
}

// Sends a single attempt and leaves both retrying and checking the content to `run` and `judge`.
// Pause and snapshot get a deadline built from the caller's timeout, the other kinds go through
// `clients.rpc`.
asio::awaitable<StatusOr<NodeReply>> call_node(clients::Clients& clients, CallContext context,
                                               clients::ControlChannel channel,
                                               const NodeCall& call) {
  using control::clients::NodeServiceClient;
  NodeServiceClient client(channel);
  const auto span = span_name(call.kind);
  const auto rpc_seconds = clients.settings().rpc_timeout_seconds;
  switch (call.kind) {
    // A delete carries neither operation id nor expected revision, which is why `judge` skips the
    // last-operation check for it. The assignment is copied, here and below, because a second
    // attempt needs it again.
    case OperationKind::Delete: {
      control::DeleteEnvironmentRequest request;
      request.assignment = call.assignment;
      request.caller = call.caller;
      auto pending = clients.rpc(std::move(context), span, std::move(client),
                                 &NodeServiceClient::delete_environment, unary(std::move(request)));
      auto reply = co_await std::move(pending);
      co_return as_node_reply(std::move(reply));
    }
    case OperationKind::Pause: {
      control::PauseEnvironmentRequest request;
      request.assignment = call.assignment;
      request.caller = call.caller;
      request.operation_id = call.operation_id;
      request.expected_revision = call.expected_revision;
      request.timeout_seconds = call.timeout_seconds;
      request.retention = call.retention;
      // The client waits for the node's own timeout plus the usual RPC time, so the node can use
      // its full allowance before the call is given up. A timeout of 600 with an RPC timeout of 30
      // gives 630 seconds.
      auto pending = clients::rpc_with_timeout(
          std::move(context), span, seconds_sum(call.timeout_seconds, rpc_seconds),
          std::move(client), &NodeServiceClient::pause_environment, unary(std::move(request)));
      auto reply = co_await std::move(pending);
      co_return as_node_reply(std::move(reply));
    }
    case OperationKind::Snapshot: {
      control::CreateSnapshotRequest request;
      request.assignment = call.assignment;
      request.caller = call.caller;
      request.operation_id = call.operation_id;
      request.expected_revision = call.expected_revision;
      // The message takes a list, but at most one name is ever put in; without a name it stays
      // empty.
      if (call.name) request.names.push_back(*call.name);
      request.timeout_seconds = call.timeout_seconds;
      auto pending = clients::rpc_with_timeout(
          std::move(context), span, seconds_sum(call.timeout_seconds, rpc_seconds),
          std::move(client), &NodeServiceClient::create_snapshot, unary(std::move(request)));
      auto reply = co_await std::move(pending);
      if (!reply) co_return std::unexpected(std::move(reply.error()));
      // The environment is a separate, optional part of this reply and must be present before it
      // is moved out below. A missing snapshot is passed on, since `judge` refuses it.
      if (!reply->environment) {
        co_return std::unexpected(make_status(StatusCode::DataLoss, "missing snapshot result"));
      }
      NodeReply out;
      out.result = std::move(*reply->environment);
      out.snapshot = std::move(reply->snapshot);
      co_return out;
    }
    case OperationKind::UpdateNetworkPolicy: {
      control::UpdateNetworkPolicyRequest request;
      request.assignment = call.assignment;
      request.caller = call.caller;
      request.operation_id = call.operation_id;
      request.expected_revision = call.expected_revision;
      // May be unset: `run` leaves it so when the arguments translate to no policy.
      request.network_policy = call.network;
      auto pending =
          clients.rpc(std::move(context), span, std::move(client),
                      &NodeServiceClient::update_network_policy, unary(std::move(request)));
      auto reply = co_await std::move(pending);
      co_return as_node_reply(std::move(reply));
    }
    case OperationKind::Reload:
    // Resume never arrives here, because `run` returns for it before any node is called.
    default: {
      control::ReloadEnvironmentRequest request;
      request.assignment = call.assignment;
      request.caller = call.caller;
      request.operation_id = call.operation_id;
      request.expected_revision = call.expected_revision;
      auto pending = clients.rpc(std::move(context), span, std::move(client),
                                 &NodeServiceClient::reload_environment, unary(std::move(request)));
      auto reply = co_await std::move(pending);
      co_return as_node_reply(std::move(reply));
    }
  }
}

// The reply checks every node kind shares, then the kind's own, giving the
// result value.
StatusOr<json> judge(const NodeReply& reply, OperationKind kind, const std::string& environment_id,
                     const std::string& operation_id, const control::Assignment& assignment,
                     std::uint64_t expected_revision, const control::CallerContext& caller) {
  const auto& result = reply.result;
  if (!result.record)
    return std::unexpected(make_status(StatusCode::Unavailable, "operation result missing"));
  // The caller's right to the record is settled before its content is examined, so a refused
  // caller gets the authorization error and no message about the state.
  if (auto allowed = clients::authorize(caller, result.record); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  const auto& record = *result.record;
  // The write must be durable, made for the assignment the request was sent to, and in the state
  // the kind ends in. Unavailable is returned rather than a final error, and `run` keeps the
  // record, so the caller can repeat the request under the same key.
  if (result.durability != control::Durability::Confirmed || !record.assignment ||
      !(*record.assignment == assignment) || record.state != committed_state(kind)) {
    return std::unexpected(
        make_status(StatusCode::Unavailable, "operation is not durably confirmed"));
  }
  // The state alone does not prove that this operation ran: a reload, for example, starts and ends
  // in Running. The record must therefore name this id, this kind and the revision that was sent.
  if (kind != OperationKind::Delete) {
    const auto& last = record.last_operation;
    if (!last || last->id != operation_id || last->kind != kind ||
        last->expected_revision != expected_revision) {
      return std::unexpected(
          make_status(StatusCode::Unavailable, "operation result version mismatch"));
    }
  }
  switch (kind) {
    case OperationKind::Delete:
      // Deleted is not enough while resources are held. A repeated delete also passes the early
      // return in `run` in that case and asks the node again.
      if (record.resources_held) {
        return std::unexpected(
            make_status(StatusCode::Unavailable, "deleted instance still holds resources"));
      }
      return json(nullptr);
    case OperationKind::Pause: {
      const auto& point = record.checkpoint;
      // The checkpoint takes its id from the operation, so another id means it came from a
      // different pause. An absent expiry is valid and reported as null, whereas an expiry of 0 is
      // refused.
      if (!point || point->id != operation_id ||
          (point->expires_at_unix_seconds && *point->expires_at_unix_seconds == 0)) {
        return std::unexpected(make_status(StatusCode::DataLoss, "invalid recovery point"));
      }
      if (!point->artifact || point->artifact->size_bytes < 1) {
        return std::unexpected(make_status(StatusCode::DataLoss, "invalid checkpoint artifact"));
      }
      json value = json::object();
      value["environmentId"] = environment_id;
      value["expiresAt"] =
          point->expires_at_unix_seconds ? json(*point->expires_at_unix_seconds) : json(nullptr);
      value["size"] = point->artifact->size_bytes;
      value["snapshotId"] = point->id;
      value["state"] = "paused";
      return value;
    }
    case OperationKind::Snapshot: {
      const auto& snapshot = reply.snapshot;
      // The snapshot must be ready and its template must equal the spec of the environment it was
      // taken from. A template missing altogether is refused by `snapshot_value`.
      if (!snapshot || snapshot->state != control::SnapshotState::Ready ||
          !(snapshot->template_ == record.spec)) {
        return std::unexpected(make_status(StatusCode::DataLoss, "invalid snapshot source"));
      }
      return snapshot_value(*snapshot, caller);
    }
    // Network update and reload have nothing to report beyond success.
    default: {
      json value = json::object();
      value["success"] = true;
      return value;
    }
  }
}

}  // namespace

// The views refer to string literals and so stay valid for the whole run. There is no default
// label, so a compiler that checks enum switches can point out a kind without a name; the last
// return covers such values.
std::string_view span_name(OperationKind kind) {
  switch (kind) {
    case OperationKind::Delete:
      return "apiserver.delete";
    case OperationKind::Pause:
      return "apiserver.pause";
    case OperationKind::Resume:
      return "apiserver.ensure_running";
    case OperationKind::Snapshot:
      return "apiserver.snapshot";
    case OperationKind::UpdateNetworkPolicy:
      return "apiserver.update_network_policy";
    case OperationKind::Reload:
      return "apiserver.reload";
  }
  return "apiserver.operation";
}

// Folds the three parts into the seed in a fixed order. Equal keys hash alike within one table,
// while a table with another seed spreads them differently.
std::size_t Operations::KeyHash::operator()(const Key& key) const {
  std::size_t h = seed;
  for (const auto* part : {&key.tenant_id, &key.environment_id, &key.operation_id}) {
    h ^= std::hash<std::string>()(*part) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // A separator between the parts, so ("ab","c") and ("a","bc") differ.
    h ^= part->size() * 0x100000001b3ULL;
  }
  return h;
}

namespace {
// Joins two 32-bit draws, the first in the upper half and the second in the lower. The shift by 32
// needs a 64-bit `std::size_t`.
std::size_t random_seed() {
  std::random_device device;
  return (static_cast<std::size_t>(device()) << 32) ^ device();
}
}  // namespace

Operations::Operations(std::shared_ptr<clients::Clients> clients, OperationLimits limits)
    : clients_(std::move(clients)), limits_(std::move(limits)), table_(16, KeyHash{random_seed()}) {
  // With a bound of 0 even an empty table would count as full and have no record to evict, so
  // every new key would be refused.
  if (limits_.max_entries == 0) limits_.max_entries = 1;
}

Operations::~Operations() = default;

// Sweep, lookup, eviction and insertion happen under one hold of the table lock, so two requests
// with the same new key cannot both insert. A found record is returned unchecked, and `run`
// compares its kind, arguments and assignment. The lookup comes before the assignment and capacity
// checks, so a known key is served even when the table is full.
asio::awaitable<StatusOr<Operations::RecordPtr>> Operations::find_or_insert(
    const Key& key, const control::EnvironmentRecord& record, OperationKind kind,
    const json& arguments) {
  auto guard = co_await table_mutex_.lock();
  // A record is idle when the table holds the only handle: handles are taken
  // only under this lock, so an idle record cannot become busy meanwhile.
  const auto now = limits_.clock();
  const auto oldest_kept = now - limits_.max_age;
  for (auto it = table_.begin(); it != table_.end();) {
    // Age counts only for idle records: with a limit of 6 hours, an idle record made 7 hours ago
    // goes and one still in use stays. As the sweep precedes the lookup, an expired record under
    // this very key is replaced by a new one.
    if (it->second.use_count() == 1 && it->second->created < oldest_kept) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto found = table_.find(key); found != table_.end()) co_return found->second;

  // Normally the current revision. If the environment's last operation is already this one, its
  // original expectation is used again: an operation sent with 7 whose record now stands at 8 must
  // be repeated with 7, or `judge` would find a version mismatch.
  std::uint64_t expected = record.revision;
  if (record.last_operation && record.last_operation->id == key.operation_id &&
      record.last_operation->kind == kind) {
    expected = record.last_operation->expected_revision;
  }
  if (!record.assignment) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "environment record returned no assignment"));
  }
  // Reached only for a new key whose environment has an assignment, so a request that fails
  // earlier evicts nothing. The scan picks the idle record with the smallest creation time.
  if (table_.size() >= limits_.max_entries) {
    auto victim = table_.end();
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.use_count() != 1) continue;
      if (victim == table_.end() || it->second->created < victim->second->created) victim = it;
    }
    if (victim == table_.end()) {
      co_return std::unexpected(
          make_status(StatusCode::ResourceExhausted, "too many operations in flight"));
    }
    table_.erase(victim);
  }
  // The handle given back is a second one beside the table's, so the record counts as in use from
  // the moment it is inserted.
  auto made = std::make_shared<Record>();
  made->assignment = *record.assignment;
  made->arguments = arguments;
  made->expected_revision = expected;
  made->kind = kind;
  made->created = now;
  table_.emplace(key, made);
  co_return made;
}

// Drops only the table's handle. Requests waiting on the record's mutex keep it alive and go on
// with it, while a later request with the key gets a new record.
asio::awaitable<void> Operations::remove(const Key& key, const RecordPtr& record) {
  auto guard = co_await table_mutex_.lock();
  // Only the record this request worked on: a newer one under the same key
  // belongs to another request.
  if (auto it = table_.find(key); it != table_.end() && it->second == record) table_.erase(it);
}

asio::awaitable<StatusOr<json>> Operations::execute(control::CallerContext caller,
                                                    std::string environment_id,
                                                    std::string request_id, OperationKind kind,
                                                    json arguments) {
  CallContext none;
  auto pending = run(std::move(none), kind, std::move(environment_id), std::move(request_id),
                     std::move(caller), std::move(arguments));
  auto result = co_await std::move(pending);
  co_return result;
}

namespace {

// Resume goes to the Coordinator, outside the in-flight table.
asio::awaitable<StatusOr<json>> resume(clients::Clients& clients, CallContext context,
                                       const std::string& environment_id,
                                       const control::CallerContext& caller) {
  auto owner = co_await clients.owner(context, environment_id, caller, false);
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  // Stays empty when the owner has no record or no runtime, and is sent that way.
  std::string runtime_id;
  if (owner->record && owner->record->runtime) runtime_id = owner->record->runtime->id;
  auto channel = co_await clients.coordinator();
  if (!channel) co_return std::unexpected(std::move(channel.error()));

  using control::clients::CoordinatorServiceClient;
  control::EnsureRunningRequest request;
  request.environment_id = environment_id;
  request.caller = caller;
  request.wait_seconds = kResumeWaitSeconds;
  request.observed_runtime_id = std::move(runtime_id);
  auto pending = clients::rpc_with_timeout(
      std::move(context), span_name(OperationKind::Resume), base::Duration(kResumeWaitSeconds, 0),
      CoordinatorServiceClient(*channel), &CoordinatorServiceClient::ensure_running,
      unary(std::move(request)));
  auto reply = co_await std::move(pending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  if (auto allowed = clients::authorize(caller, reply->record); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  const auto& record = *reply->record;
  // A successful reply is not yet a resume; the record itself must say Running.
  if (record.state != EnvironmentState::Running) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "resume has not committed Running"));
  }
  // The relay address becomes the caller's route, so an empty one is useless, and the spec must
  // name the environment that was asked for.
  if (reply->relay_address.empty() || !record.spec || record.spec->id != environment_id) {
    co_return std::unexpected(
        make_status(StatusCode::DataLoss, "invalid resume route or Environment identity"));
  }
  if (!record.assignment) {
    co_return std::unexpected(make_status(StatusCode::DataLoss, "resume assignment missing"));
  }
  // `record` refers into `reply`, which is moved away by `put_owner` below, so the value has to be
  // complete before that.
  json value = json::object();
  value["environmentId"] = environment_id;
  value["functionProxyId"] = record.assignment->node_id;
  value["nodeId"] = record.assignment->node_id;
  value["portMappings"] = json::object();
  value["routeAddress"] = reply->relay_address;
  value["state"] = "running";
  auto stored = co_await clients.put_owner(std::move(*reply));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return value;
}

// A paused environment is retired by the Coordinator. The answer counts only
// when it carries the record, the record is the caller's, and the write is
// durable: anything less is not a confirmed delete.
asio::awaitable<StatusOr<json>> retire_dormant(clients::Clients& clients, CallContext context,
                                               const std::string& environment_id,
                                               const control::CallerContext& caller,
                                               control::GetEnvironmentResponse owner) {
  auto channel = co_await clients.coordinator();
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  using control::clients::CoordinatorServiceClient;
  control::GetEnvironmentRequest request;
  request.environment_id = environment_id;
  request.caller = caller;
  auto pending = clients.rpc(std::move(context), "apiserver.retire_dormant",
                             CoordinatorServiceClient(*channel),
                             &CoordinatorServiceClient::retire_dormant, unary(std::move(request)));
  auto reply = co_await std::move(pending);
  if (!reply) {
    // Nothing is left to delete, which counts as success and lets a repeated delete succeed.
    if (reply.error().code == StatusCode::NotFound) co_return json(nullptr);
    co_return std::unexpected(std::move(reply.error()));
  }
  if (!reply->record) {
    co_return std::unexpected(make_status(StatusCode::Unavailable, "operation result missing"));
  }
  if (auto allowed = clients::authorize(caller, reply->record); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  if (reply->durability != control::Durability::Confirmed) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "operation is not durably confirmed"));
  }
  // Only the record is replaced; the node and relay addresses of the earlier lookup are stored
  // again with it.
  owner.record = std::move(reply->record);
  auto stored = co_await clients.put_owner(std::move(owner));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return json(nullptr);
}

}  // namespace

// The strings, the caller and the arguments are taken by value so that they live in the coroutine
// frame; the helpers and NodeCall hold references to them across suspensions.
asio::awaitable<StatusOr<json>> Operations::run(CallContext context, OperationKind kind,
                                                std::string environment_id,
                                                std::string operation_id,
                                                control::CallerContext caller, json arguments) {
  // Returns before the arguments are read, so neither they nor the operation id affect a resume.
  if (kind == OperationKind::Resume) {
    auto resumed = co_await resume(*clients_, std::move(context), environment_id, caller);
    co_return resumed;
  }

  // Every argument is read before anything is sent or recorded.
  auto timeout = number(arguments, "timeoutSeconds", kDefaultTimeoutSeconds, kMaxTimeoutSeconds);
  if (!timeout) co_return std::unexpected(std::move(timeout.error()));
  auto name = snapshot_name(arguments);
  if (!name) co_return std::unexpected(std::move(name.error()));
  // A body that does not translate fails here, before it can hold a key.
  std::optional<control::NetworkPolicy> network;
  if (kind == OperationKind::UpdateNetworkPolicy) {
    auto policy = contract::network_policy(arguments);
    if (!policy) co_return std::unexpected(std::move(policy.error()));
    if (*policy) network = control::convert::execution::to_wire(std::move(**policy));
  }

  auto owner =
      co_await clients_->owner(context, environment_id, caller, kind == OperationKind::Reload);
  if (!owner) co_return std::unexpected(std::move(owner.error()));

  if (kind == OperationKind::Delete && owner->record &&
      owner->record->state == EnvironmentState::Paused) {
    auto retired = co_await retire_dormant(*clients_, context, environment_id, caller, *owner);
    // Success and every error but FailedPrecondition are the final answer. No record has been made
    // yet, so there is nothing to remove.
    if (retired || retired.error().code != StatusCode::FailedPrecondition) co_return retired;
    // No longer dormant: delete it on its node like any other.
    owner = co_await clients_->owner(context, environment_id, caller, true);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
  }
  if (!owner->record) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "environment directory returned no record"));
  }

  auto fallback = default_retention(*owner->record);
  if (!fallback) co_return std::unexpected(std::move(fallback.error()));
  std::optional<control::RetentionPolicy> retention;
  // Only a pause sends a retention; for the other kinds it stays unset.
  if (kind == OperationKind::Pause) {
    auto chosen = contract::pause_retention(arguments, *fallback);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    retention = to_wire(*chosen);
  }

  // An environment that is already gone needs no node call. This comes before the table lookup, so
  // such a delete takes up no entry.
  if (kind == OperationKind::Delete && owner->record->state == EnvironmentState::Deleted &&
      !owner->record->resources_held) {
    co_return json(nullptr);
  }

  const Key key{caller.tenant_id, environment_id, operation_id};
  auto found = co_await find_or_insert(key, *owner->record, kind, arguments);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // This handle keeps the use count above one until `run` ends, which protects the record from the
  // sweep and from eviction.
  const RecordPtr op = std::move(*found);

  auto held = co_await op->mutex.lock();
  // The record may have been made by an earlier request, so what it fixed must match this one: an
  // id first used for a pause cannot be used for a reload while the record exists. The refusal
  // leaves the record in place, as it still serves the original operation.
  if (op->kind != kind || !same_arguments(op->arguments, arguments) || !owner->record->assignment ||
      !(*owner->record->assignment == op->assignment)) {
    co_return std::unexpected(
        make_status(StatusCode::FailedPrecondition, "operation target or arguments changed"));
  }

  // Runs at most twice. A retryable failure of the first attempt leads to an owner lookup and a
  // second attempt; if that fails in the same way, its error is returned and the record stays.
  for (int attempt = 1;; ++attempt) {
    // Opened anew for each attempt, since the second lookup may give another address for the same
    // assignment.
    auto channel = co_await clients_->channel(owner->node_address);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    const NodeCall call{kind,         op->assignment, op->expected_revision,
                        operation_id, caller,         *timeout,
                        *name,        retention,      network};
    auto reply = co_await call_node(*clients_, context, std::move(*channel), call);
    if (!reply) {
      const auto code = reply.error().code;
      if (!retryable(code, kind)) {
        co_await remove(key, op);
        co_return std::unexpected(std::move(reply.error()));
      }
      if (attempt >= 2) co_return std::unexpected(std::move(reply.error()));
      auto fresh = co_await clients_->owner(context, environment_id, caller, true);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      if (!fresh->record || !fresh->record->assignment ||
          !(*fresh->record->assignment == op->assignment)) {
        co_await remove(key, op);
        co_return std::unexpected(
            make_status(StatusCode::FailedPrecondition,
                        "ownership changed; original operation cannot be replayed"));
      }
      // Affects only the addresses used from here on; the request still carries the assignment and
      // revision of the record.
      owner = std::move(fresh);
      continue;
    }

    auto value = judge(*reply, kind, environment_id, operation_id, op->assignment,
                       op->expected_revision, caller);
    // The record is kept, because the node may have carried out the operation although its answer
    // was not accepted.
    if (!value) co_return std::unexpected(std::move(value.error()));
    control::GetEnvironmentResponse stored;
    stored.record = std::move(reply->result.record);
    stored.node_address = owner->node_address;
    stored.relay_address = owner->relay_address;
    // Storing comes before removal: if it fails, the record is still there and a repeat sends the
    // same revision.
    auto put = co_await clients_->put_owner(std::move(stored));
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_await remove(key, op);
    co_return std::move(*value);
  }
}

}  // namespace qor::apiserver::operations
