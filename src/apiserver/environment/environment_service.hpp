#pragma once
// EnvironmentService: the API server's one entry point for creating
// environments, shared by the management API, the activator and the
// ingress's file access.
//
// Creates are idempotent per create key (tenant id, request id): a repeat
// with the same body joins the running attempt or gets the stored answer, a
// repeat with another body is refused, two keys for one environment id never
// both dispatch (the second waits, then answers from the environment's
// record), and a create whose outcome stayed unknown is remembered without an
// answer so a repeat runs it again against the first deadline.
//
// Locks: one async::AsyncMutex per create operation, held across its dispatch; the
// replay table and the claim map sit behind plain mutexes held only for map
// operations, never together and never across a suspension point.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "apiserver/common/status.hpp"
#include "apiserver/contract/translate.hpp"
#include "apiserver/environment/create_dispatch.hpp"
#include "apiserver/environment/create_operation.hpp"
#include "async/task_group.hpp"
#include "base/clock.hpp"
#include "base/ttl_cache.hpp"
#include "control/messages/caller.hpp"
#include "control/messages/environment.hpp"
#include "core/runtime_profile.hpp"

namespace qor::apiserver::environment {

// The settings the service reads from the service configuration.
struct ServiceSettings {
  std::size_t cache_entries = 1024;
  // How long an outcome-unknown or abandoned create is kept for a repeat; at
  // least 1 second.
  std::chrono::seconds create_unknown_retention{600};
  CreateMode create_mode = CreateMode::Central;
  // The control-plane RPC timeout: bounds the owner lookups of a repeat whose
  // create deadline has already passed.
  std::chrono::seconds rpc_timeout{10};
};

// The lifecycle-operation executor (delete, pause, resume, snapshot, network,
// reload), idempotent under (tenant id, environment id, request id).
class OperationExecutor {
 public:
  virtual ~OperationExecutor() = default;
  virtual boost::asio::awaitable<StatusOr<nlohmann::json>> execute(control::CallerContext caller,
                                                                   std::string environment_id,
                                                                   std::string request_id,
                                                                   control::OperationKind kind,
                                                                   nlohmann::json arguments) = 0;
};

// SHA-256 over the compact JSON text with members in byte order.
Fingerprint request_fingerprint(const nlohmann::json& request);

class EnvironmentService : public std::enable_shared_from_this<EnvironmentService> {
 public:
  struct Parts {
    std::shared_ptr<CreateLink> link;
    std::shared_ptr<OperationExecutor> operations;
    // Bound into every create's specification (the server's default runtime
    // profile), when configured.
    std::optional<core::runtime_profile::RuntimeProfile> default_profile;
    ServiceSettings settings;
    base::MonotonicClock clock = base::steady_monotonic_clock();
    // Overrides the sweep period min(retention, 60 s); for tests.
    std::optional<std::chrono::milliseconds> sweep_period;
  };

  // Builds the service and spawns its sweeper on `executor`; the sweeper
  // holds only a weak reference and ends at the first sweep after the last
  // strong one is gone.
  static std::shared_ptr<EnvironmentService> make(boost::asio::any_io_executor executor,
                                                  Parts parts);

  // Ends the sweeper and waits at most `bound` until it has; whether it has.
  // The owner's shutdown awaits it; the service's end only cancels it.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);

  EnvironmentService(const EnvironmentService&) = delete;
  EnvironmentService& operator=(const EnvironmentService&) = delete;

  // The specification and the budget of a create request, by the create
  // contract with the default runtime profile bound in.
  [[nodiscard]] StatusOr<contract::PreparedCreate> prepare_create(
      const nlohmann::json& request, const control::CallerContext& caller) const;

  // Creates idempotently under (caller's tenant, request_id). `prepared` is
  // what prepare_create made of `request`; a repeat keeps the first
  // attempt's deadline. The control-plane calls run in spans under the span
  // of `context`, the client request being served.
  boost::asio::awaitable<CreateAnswer> create(CallContext context,
                                              contract::PreparedCreate prepared,
                                              nlohmann::json request, std::string request_id,
                                              control::CallerContext caller);

  // prepare_create, then create.
  boost::asio::awaitable<CreateAnswer> create_request(CallContext context, nlohmann::json request,
                                                      std::string request_id,
                                                      control::CallerContext caller);

  // Forgets the stored successful answer of the create under (tenant,
  // request id), so that a repeat dispatches again. For a caller that found
  // the environment of that answer gone: replaying "running" for it would
  // report an environment that no longer exists. False when no successful
  // answer was stored.
  bool forget_created(const std::string& tenant_id, const std::string& request_id);

  // The owner record of an environment for a (non-administrator) tenant;
  // nothing when it does not exist.
  boost::asio::awaitable<StatusOr<std::optional<control::GetEnvironmentResponse>>> inspect(
      std::string tenant_id, std::string environment_id);
  // The same through the whole owner lookup: the environment directory
  // first and, when it has no entry, the Coordinator's environment read
  // (bounded by the RPC timeout). Nothing when neither knows it.
  boost::asio::awaitable<StatusOr<std::optional<control::GetEnvironmentResponse>>> look_up_owner(
      std::string tenant_id, std::string environment_id);

  // One lifecycle operation, forwarded to the executor unchanged.
  boost::asio::awaitable<StatusOr<nlohmann::json>> execute(control::CallerContext caller,
                                                           std::string environment_id,
                                                           std::string request_id,
                                                           control::OperationKind kind,
                                                           nlohmann::json arguments);

  // Removes the idle creates of the in-flight table whose retention has
  // passed, and their claims. The sweeper calls it once per period.
  void sweep();

  const ServiceSettings& settings() const { return parts_.settings; }

 private:
  explicit EnvironmentService(Parts parts);

  using OperationPtr = std::shared_ptr<CreateOperation>;
  struct Found {
    OperationPtr operation;
    bool replay = false;
  };

  [[nodiscard]] StatusOr<Found> find_or_insert(const CreateKey& key,
                                               const contract::PreparedCreate& prepared,
                                               const Fingerprint& fingerprint);
  OperationPtr find(const CreateKey& key);
  // The key holding the claim on `environment_id` when it is another's.
  std::optional<CreateKey> claim(const std::string& environment_id, const CreateKey& key);
  void release_claim(const std::string& environment_id, const CreateKey& key);

  boost::asio::awaitable<CreateAnswer> dispatch_limited(
      const CallContext& context, CreateOperation& operation, const nlohmann::json& request,
      const contract::CreateTimeouts& timeouts, const std::string& request_id,
      const control::CallerContext& caller, bool replay);
  // The answer for a create that met another key's claim; nothing when the
  // environment turned out not to exist, so the caller may claim it itself.
  boost::asio::awaitable<std::optional<CreateAnswer>> reuse_existing(
      const CallContext& context, CreateOperation& operation, const CreateKey& other,
      const nlohmann::json& request, const std::string& request_id,
      const control::CallerContext& caller);
  // Stores a final answer; leaves an outcome-unknown one open. `final_hint`
  // false forces outcome-unknown.
  void finish_create(const CreateKey& key, const OperationPtr& operation,
                     const CreateAnswer& answer, bool may_be_final = true);

  Parts parts_;
  mutable std::mutex replays_mutex_;
  std::unordered_map<CreateKey, OperationPtr, CreateKeyHash> active_;
  base::TtlCache<CreateKey, OperationPtr, CreateKeyHash> completed_;
  mutable std::mutex claims_mutex_;
  std::unordered_map<std::string, CreateKey> claims_;
  // The sweep loop; stop_within cancels and joins it, and the service's end
  // cancels it, so its timer does not keep the executor busy for up to a
  // period after the service is gone.
  async::TaskGroup tasks_{"qor_apiserver_process"};

  friend class EnvironmentServicePeer;  // tests/apiserver/environment/environment_service_peer.hpp
};

// Whether a create answer is final (stored) rather than outcome-unknown.
bool is_final_answer(const CreateAnswer& answer);

}  // namespace qor::apiserver::environment
