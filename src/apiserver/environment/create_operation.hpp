#pragma once
// CreateOperation: everything the environment service knows about the creates
// under one create key (tenant id, request id). Shared by reference counting;
// every field is read and written only while the operation's own mutex is
// held (the sweeper takes it with try_lock). The spec, fingerprint, creation
// instant and deadline are fixed at construction, so a repeat under the same
// key works with the first request's values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apiserver/common/status.hpp"
#include "async/mutex.hpp"
#include "base/clock.hpp"
#include "base/deadline.hpp"
#include "control/messages/environment.hpp"

namespace qor::apiserver::environment {

// Under which creates are idempotent: the caller's tenant id and the client's
// request id, both compared byte for byte.
struct CreateKey {
  std::string tenant_id;
  std::string request_id;
  bool operator==(const CreateKey&) const = default;
};

struct CreateKeyHash {
  std::size_t operator()(const CreateKey& key) const noexcept;
};

// SHA-256 of the first request's body (compact JSON, members sorted).
using Fingerprint = std::array<std::uint8_t, 32>;

// A create's answer: the JSON result or the status it failed with.
using CreateAnswer = StatusOr<nlohmann::json>;

class CreateOperation {
 public:
  // No result, no assignment, no unknown_since; created_at is `clock`'s now.
  CreateOperation(control::EnvironmentSpec spec, Fingerprint fingerprint, base::Deadline deadline,
                  base::MonotonicClock clock = base::steady_monotonic_clock());

  CreateOperation(const CreateOperation&) = delete;
  CreateOperation& operator=(const CreateOperation&) = delete;

  async::AsyncMutex& mutex() { return mutex_; }

  const control::EnvironmentSpec& spec() const { return spec_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }
  base::MonotonicInstant created_at() const { return created_at_; }
  const base::Deadline& deadline() const { return deadline_; }

  // The final answer, once there is one; never removed afterwards, only
  // replaced by another final answer.
  const std::optional<CreateAnswer>& result() const { return result_; }
  void set_result(CreateAnswer answer) { result_ = std::move(answer); }

  // The placement last observed for the target environment.
  const std::optional<control::Assignment>& assignment() const { return assignment_; }
  void set_assignment(control::Assignment assignment) { assignment_ = std::move(assignment); }

  // When the outcome first became unknown; later failures keep the first.
  const std::optional<base::MonotonicInstant>& unknown_since() const { return unknown_since_; }
  void mark_unknown(base::MonotonicInstant now) {
    if (!unknown_since_) unknown_since_ = now;
  }

 private:
  const control::EnvironmentSpec spec_;
  std::optional<CreateAnswer> result_;
  const Fingerprint fingerprint_;
  std::optional<control::Assignment> assignment_;
  const base::MonotonicInstant created_at_;
  const base::Deadline deadline_;
  std::optional<base::MonotonicInstant> unknown_since_;
  async::AsyncMutex mutex_;
};

}  // namespace qor::apiserver::environment
