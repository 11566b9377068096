#pragma once
// The set of activator instances a remote control client may reach: the check
// and normalisation of a list of instances, and the task that keeps the list
// current with the activator registry in Redis.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/api/request.hpp"
#include "agent/config/agent_config.hpp"
#include "agent/core/discovery.hpp"
#include "json/reader.hpp"

namespace qor::agent_api::discovery {

using agent::discovery::ActivatorEndpoint;

// The "discovery" member of the activator settings, read with the rest of
// the agent configuration.
using agent::config::DiscoveryConfig;

// The current instances, shared by the client (reader) and the refresh task
// (the only writer). The lock is held only to copy or replace the list.
class Membership {
 public:
  std::vector<ActivatorEndpoint> snapshot() const {
    std::shared_lock lock(mutex_);
    return endpoints_;
  }
  void replace(std::vector<ActivatorEndpoint> endpoints) {
    std::unique_lock lock(mutex_);
    endpoints_.swap(endpoints);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::vector<ActivatorEndpoint> endpoints_;
};

// Checks every endpoint in list order (Invalid with the check's text),
// replaces each url by its origin without a trailing "/", refuses a repeated
// id or origin (Invalid "duplicate Activator instance id or address") and
// sorts the list by id. An empty list is accepted.
[[nodiscard]] Result<std::vector<ActivatorEndpoint>> validate_members(
    std::vector<ActivatorEndpoint> endpoints, bool allow_plaintext);

// The refresh task: owned by the remote client, stopped when dropped.
class DiscoveryTask {
 public:
  DiscoveryTask(const DiscoveryTask&) = delete;
  DiscoveryTask& operator=(const DiscoveryTask&) = delete;
  ~DiscoveryTask();
  // Stops the task at its next waiting point; it never writes the membership again.
  void stop();
  // stop(), then waits at most `bound` until the task has ended; whether it
  // has. The owner's drain awaits it; the handle's end only stops it.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);

  struct State;
  explicit DiscoveryTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Checks the period ("discovery refresh_seconds must be 1..300") and the
// registry settings (the store's errors), then spawns the refresh task on
// `executor`. Each pass lists the live registrations, checks them (plain http
// refused unless allowed) and replaces the whole membership, even with an
// empty list; a failed pass keeps the membership and logs a warning. Passes
// are spread between 80 % and 120 % of the period.
[[nodiscard]] Result<std::unique_ptr<DiscoveryTask>> start(boost::asio::any_io_executor executor,
                                                           const DiscoveryConfig& config,
                                                           std::shared_ptr<Membership> membership,
                                                           bool allow_plaintext);

// The pause before the next pass for a period of `interval_ms` and a random
// 128-bit number (high, low): 4L/5 + r mod (2L/5 + 1) milliseconds.
std::uint64_t jittered_sleep_ms(std::uint64_t interval_ms, std::uint64_t random_high,
                                std::uint64_t random_low);

// One refresh pass over registration texts (exposed for tests): the checked
// list, or the failure the pass logs.
[[nodiscard]] Result<std::vector<ActivatorEndpoint>> members_from_registrations(
    const std::vector<std::string>& registrations, bool allow_plaintext);

}  // namespace qor::agent_api::discovery
