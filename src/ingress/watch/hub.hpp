#pragma once
// The command-watch hub: at most one upstream watch per environment toward
// its exec daemon, shared by every subscription of that environment.
//
//   CommandWatchHub hub(config);
//   auto sub = co_await hub.subscribe(ingress, tenant, {"env", "cmd"}, outbox);
//   ...                                     // frames of "cmd" arrive in `outbox`
//   co_await sub->stop();
//
// Behind a subscription run two kinds of tasks and one table: the
// upstream watch of the environment (owns the WebSocket to the daemon, sends
// "subscribe" and "unsubscribe", pings), its link's reader, and the
// environment's routes (fanout.hpp), which the reader uses to append every
// daemon state to the outbox of each session that subscribed its command.
// The reader never waits on a session: a session whose outbox overflows is
// let go (its connection is closed without a code) while the others go on.
// The hub never reconnects by itself: when an upstream watch is lost, every
// subscription of it gets "RECONNECT" and the clients subscribe anew, which
// opens a new upstream watch.
//
// Opening an upstream watch holds up only the subscriptions of the same
// environment, and the daemon's WebSocket handshake is bounded by
// `open_timeout`: a daemon that does not answer delays nobody else.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "ingress/pipeline/open_error.hpp"
#include "ingress/watch/fanout.hpp"
#include "ingress/watch/protocol.hpp"

namespace qor::ingress::services {
class Drain;
class EnvironmentStreams;
}  // namespace qor::ingress::services

namespace qor::ingress::pipeline {
struct CommandWatchMetrics;
struct WatchQueueMemory;
}  // namespace qor::ingress::pipeline

namespace qor::ingress::watch {

// What the command watch uses of the ingress: streams to the exec daemons,
// the drain's tasks (its sessions and upstream watches run there, and the
// drain joins them), and the counters and the queues' memory the metrics
// page shows. Every session and upstream watch keeps it while it runs.
struct WatchIngress {
  std::shared_ptr<const services::EnvironmentStreams> streams;
  std::shared_ptr<const services::Drain> drain;
  std::shared_ptr<pipeline::CommandWatchMetrics> metrics;
  std::shared_ptr<pipeline::WatchQueueMemory> queues;
};

// The exec daemon's port inside every environment.
inline constexpr std::uint16_t kExecdPort = 50090;
inline constexpr std::chrono::milliseconds kDefaultOpenTimeout{10'000};

struct HubState;
class ControlQueue;

// One subscription a session holds.
class ExternalSubscription {
 public:
  ExternalSubscription(ExternalSubscription&&) noexcept = default;
  ExternalSubscription& operator=(ExternalSubscription&&) noexcept = default;
  ~ExternalSubscription();

  const std::string& command_id() const { return command_id_; }
  // Marks the subscription stopped (the session drops its frames from now
  // on) and tells the upstream watch that this subscriber left, which takes
  // it off the routes; never fails.
  boost::asio::awaitable<void> stop();

 private:
  friend class CommandWatchHub;
  ExternalSubscription(std::string command_id, std::shared_ptr<ControlQueue> control,
                       std::shared_ptr<Subscriber> subscriber)
      : command_id_(std::move(command_id)),
        control_(std::move(control)),
        subscriber_(std::move(subscriber)) {}

  std::string command_id_;
  std::shared_ptr<ControlQueue> control_;
  std::shared_ptr<Subscriber> subscriber_;
};

using SubscribeResult = std::expected<ExternalSubscription, pipeline::IngressOpenError>;

class CommandWatchHub {
 public:
  explicit CommandWatchHub(CommandWatchConfig config = {}, std::uint16_t execd_port = kExecdPort,
                           std::chrono::milliseconds open_timeout = kDefaultOpenTimeout);

  const CommandWatchConfig& config() const;

  // Resolves the environment's route (port `execd_port`, access "direct",
  // a fresh request id), refuses a tenant that does not own it (empty: no
  // check; the refusal counts one auth failure), then joins the running
  // upstream watch or opens one (a passive stream, which never wakes a
  // paused environment). The command's states reach `outbox` from the
  // moment the subscription is on the environment's routes, which is before
  // its "subscribe" request is queued.
  boost::asio::awaitable<SubscribeResult> subscribe(std::shared_ptr<const WatchIngress> ingress,
                                                    std::string tenant, WatchCommandRef reference,
                                                    std::shared_ptr<Outbox> outbox) const;

 private:
  // Upstream watches registered now.
  std::size_t upstream_count() const;

  std::shared_ptr<HubState> state_;

  friend class CommandWatchHubPeer;  // tests/ingress/watch/hub_peer.hpp
};

}  // namespace qor::ingress::watch
