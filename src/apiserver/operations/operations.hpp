#pragma once
// Operations: runs the lifecycle operations of existing environments for an
// authenticated caller (delete, pause, resume, snapshot, network policy
// update, reload) against the node that holds the environment or the
// Coordinator, and judges the control plane's answer.
//
// Operations are idempotent per (caller's tenant, environment id, operation
// request id): requests with one key share one in-flight record, run one
// after another, send the same expected revision, and must not change the
// kind, the arguments or the target. The record outlives a failure whose
// outcome is unknown, so a repeat replays the same operation; it goes away on
// success, on a definite failure and when the ownership changed.
//
// The in-flight table is bounded in entries and in age: an idle record older
// than `max_age` is dropped, and a new key that finds the table full evicts
// the oldest idle record (or is refused with RESOURCE_EXHAUSTED when every
// record is in use). A body that cannot be translated never makes a record,
// and a record is removed only by a request that holds that very record, so a
// finishing request cannot remove a newer record stored under its key.
//
// Locks: the table's async mutex is held only for a lookup with insertion or
// a removal; each record's own async mutex is held by the request working on
// it for all its attempts. The table lock may be taken while a record lock is
// held, never the reverse.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>

#include "apiserver/clients/clients.hpp"
#include "apiserver/common/call_context.hpp"
#include "apiserver/common/status.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "async/mutex.hpp"
#include "base/clock.hpp"
#include "control/messages/caller.hpp"
#include "control/messages/environment.hpp"

namespace qor::apiserver::operations {

// Bounds of the in-flight table.
struct OperationLimits {
  std::size_t max_entries = 4096;
  // Longer than the longest operation (3600 s plus the RPC timeout), so only
  // records abandoned by their callers age out.
  std::chrono::seconds max_age{6 * 3600};
  base::MonotonicClock clock = base::steady_monotonic_clock();
};

class Operations final : public environment::OperationExecutor {
 public:
  explicit Operations(std::shared_ptr<clients::Clients> clients, OperationLimits limits = {});
  ~Operations() override;

  // One operation for `caller`. Success is the kind's result value, or JSON
  // null for a kind without one. The control-plane calls run in spans under
  // `context`'s span.
  boost::asio::awaitable<StatusOr<nlohmann::json>> run(
      CallContext context, control::OperationKind kind, std::string environment_id,
      std::string operation_id, control::CallerContext caller, nlohmann::json arguments);

  // The environment service's entry (the activator's deletes): `run` without
  // a request span.
  boost::asio::awaitable<StatusOr<nlohmann::json>> execute(control::CallerContext caller,
                                                           std::string environment_id,
                                                           std::string request_id,
                                                           control::OperationKind kind,
                                                           nlohmann::json arguments) override;

  struct Key {
    std::string tenant_id;
    std::string environment_id;
    std::string operation_id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t seed = 0;
    std::size_t operator()(const Key& key) const;
  };
  struct Record;

 private:
  using RecordPtr = std::shared_ptr<Record>;

  // Step by step; see operations.cpp.
  boost::asio::awaitable<StatusOr<RecordPtr>> find_or_insert(
      const Key& key, const control::EnvironmentRecord& record, control::OperationKind kind,
      const nlohmann::json& arguments);
  boost::asio::awaitable<void> remove(const Key& key, const RecordPtr& record);

  std::shared_ptr<clients::Clients> clients_;
  OperationLimits limits_;
  async::AsyncMutex table_mutex_;
  std::unordered_map<Key, RecordPtr, KeyHash> table_;

  friend class OperationsPeer;  // tests/apiserver/operations/operations_peer.hpp
};

// The span name of a kind's control call.
std::string_view span_name(control::OperationKind kind);

}  // namespace qor::apiserver::operations
