#pragma once
// The bridge task of one accepted agent-session WebSocket: it takes over the
// frontend (browser) connection once the entry point's switching-protocols
// answer is written, and bridges it to the agent server until the frontend,
// the agent-server side or the caller's business session ends; then it logs
// one exit event, sends the frontend a close frame and ends. Nothing of its
// outcome goes back to the entry point.
//
//   auto [handoff, pending] = bridge::pending_upgrade();
//   bridge::start_bridge(owner, executor, bridge::BridgeTask{std::move(pending),
//   context.deadline(),
//                        limits, principal, auth, std::move(connection), connection_id});
//   auto upgraded = co_await exchange.upgrade(switching_protocols);
//   if (upgraded) handoff.complete(std::move(*upgraded));   // else: dropped, the task ends

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "async/event.hpp"
#include "async/task_group.hpp"
#include "ingress/accounts/business_auth.hpp"
#include "ingress/accounts/token.hpp"
#include "ingress/bridge/connection.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::net::http1 {
struct Upgraded;
}  // namespace qor::net::http1

namespace qor::ingress::bridge {

// The six settings of the agent-session configuration the bridge uses; the
// entry point checks them when it reads its configuration (capacity 1 to
// 1024, each duration 1 to 86400 seconds, the ping interval below the idle
// timeout), and the bridge checks them again before it starts.
struct Limits {
  std::uint64_t queue_capacity = 0;
  std::uint64_t request_timeout_seconds = 0;
  std::uint64_t write_timeout_seconds = 0;
  std::uint64_t output_queue_timeout_seconds = 0;
  std::uint64_t idle_timeout_seconds = 0;
  std::uint64_t ping_interval_seconds = 0;
};

namespace detail {
struct UpgradeState;
}  // namespace detail

// The entry point's side of a pending upgrade: it hands over the frontend
// connection once the switching-protocols answer is written. Dropping it
// without `complete` fails the upgrade.
class UpgradeHandoff {
 public:
  UpgradeHandoff(UpgradeHandoff&&) noexcept;
  UpgradeHandoff& operator=(UpgradeHandoff&&) noexcept;
  ~UpgradeHandoff();

  // The upgraded connection; bytes the server had read past the request
  // head come first.
  void complete(std::unique_ptr<net::stream::ByteStream> stream);
  // The connection as the HTTP/1.1 server hands it over.
  void complete(net::http1::Upgraded upgraded);

 private:
  friend std::pair<UpgradeHandoff, class PendingUpgrade> pending_upgrade();
  explicit UpgradeHandoff(std::shared_ptr<detail::UpgradeState> state);
  std::shared_ptr<detail::UpgradeState> state_;
};

// The bridge task's side: the frontend connection, once handed over.
class PendingUpgrade {
 public:
  PendingUpgrade(PendingUpgrade&&) noexcept;
  PendingUpgrade& operator=(PendingUpgrade&&) noexcept;
  ~PendingUpgrade();

  // The connection, or null when the upgrade failed or `deadline` passed
  // first.
  boost::asio::awaitable<std::unique_ptr<net::stream::ByteStream>> wait(
      std::chrono::steady_clock::time_point deadline);

 private:
  friend std::pair<UpgradeHandoff, PendingUpgrade> pending_upgrade();
  explicit PendingUpgrade(std::shared_ptr<detail::UpgradeState> state);
  std::shared_ptr<detail::UpgradeState> state_;
};

[[nodiscard]] std::pair<UpgradeHandoff, PendingUpgrade> pending_upgrade();

// Everything the bridge task is started with.
struct BridgeTask {
  PendingUpgrade upgrade;
  // The deadline of the upgrade request's agent-operation context: the wait
  // for the upgrade ends there.
  std::chrono::steady_clock::time_point upgrade_deadline;
  Limits limits;
  accounts::Principal principal;
  // The account service: the session guard re-checks the principal with it.
  // Null: no guard (the session watch takes no part).
  std::shared_ptr<accounts::BusinessAuth> auth;
  Connection connection;
  // The `connection_id` of the task's "vornix_ws" span (a UUID version 4);
  // empty: no span.
  std::string connection_id;
};

// Spawns the bridge task as a member of `owner` and returns at once; the
// task ends by itself. The owner's `cancel` aborts every bridge it holds:
// both connections are dropped at once, without an exit event or a close
// frame, and `join` returns once they are gone.
void start_bridge(async::TaskGroup& owner, boost::asio::any_io_executor executor, BridgeTask task);

// The bridge task itself, for callers that keep track of it; it must run on
// `bridge_executor(executor, task)`: the strand of the agent-server
// connection, which both WebSockets of the bridge share (a new strand on
// `executor` when the task has no connection).
boost::asio::awaitable<void> run_bridge(BridgeTask task);
boost::asio::any_io_executor bridge_executor(boost::asio::any_io_executor executor,
                                             const BridgeTask& task);

}  // namespace qor::ingress::bridge
