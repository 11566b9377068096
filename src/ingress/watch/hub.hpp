#pragma once
// The command-watch hub: at most one upstream watch per environment toward
// its exec daemon, shared by every subscription of that environment.
//
//   CommandWatchHub hub(config);
//   auto sub = co_await hub.subscribe(ingress, tenant, {"env", "cmd"}, sink, executor);
//   ...                                     // states of "cmd" arrive in `sink`
//   co_await sub->stop();
//
// Behind a subscription run three kinds of tasks: the upstream watch of the
// environment (owns the WebSocket to the daemon, sends "subscribe" and
// "unsubscribe", pings; its reader publishes every daemon state on the
// environment's state broadcast, and holds the link back while a subscriber
// that still reads has not taken what the broadcast would drop for it), and
// one forwarder per subscription (keeps the states of its own command,
// stamps them with the environment id and puts them in the subscriber's
// sink). A subscriber that takes nothing for two seconds has stopped
// reading: it loses states, and once its client has read what was queued
// for it, the connection is closed without a code. The hub never
// reconnects by itself: when an upstream watch is lost, every forwarder of
// it reports "RECONNECT" and the clients subscribe anew, which opens a new
// upstream watch.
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
#include "ingress/watch/protocol.hpp"

namespace qor::ingress::services {
class IngressServices;
}  // namespace qor::ingress::services

namespace qor::ingress::watch {

// The exec daemon's port inside every environment.
inline constexpr std::uint16_t kExecdPort = 50090;
inline constexpr std::chrono::milliseconds kDefaultOpenTimeout{10'000};

// Where a subscription delivers its states: the owning session's outbound
// queue.
class StateSink {
 public:
  virtual ~StateSink() = default;
  // Waits for space; false when the session is gone.
  virtual boost::asio::awaitable<bool> put(WatchState state) = 0;
};

struct HubState;
struct ForwarderStop;
class ControlQueue;

// One subscription a session holds.
class ExternalSubscription {
 public:
  ExternalSubscription(ExternalSubscription&&) noexcept = default;
  ExternalSubscription& operator=(ExternalSubscription&&) noexcept = default;
  ~ExternalSubscription();

  const std::string& command_id() const { return command_id_; }
  // Stops the forwarder (it sends nothing more) and tells the upstream watch
  // that this subscriber left; never fails.
  boost::asio::awaitable<void> stop();

 private:
  friend class CommandWatchHub;
  ExternalSubscription(std::string command_id, std::shared_ptr<ControlQueue> control,
                       std::shared_ptr<ForwarderStop> forwarder)
      : command_id_(std::move(command_id)),
        control_(std::move(control)),
        forwarder_(std::move(forwarder)) {}

  std::string command_id_;
  std::shared_ptr<ControlQueue> control_;
  std::shared_ptr<ForwarderStop> forwarder_;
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
  // paused environment). The forwarder runs on `executor`, which must be the
  // strand of the session that will call `stop`.
  boost::asio::awaitable<SubscribeResult> subscribe(
      std::shared_ptr<const services::IngressServices> ingress, std::string tenant,
      WatchCommandRef reference, std::shared_ptr<StateSink> sink,
      boost::asio::any_io_executor executor) const;

 private:
  // Upstream watches registered now.
  std::size_t upstream_count() const;

  std::shared_ptr<HubState> state_;

  friend class CommandWatchHubPeer;  // tests/ingress/watch/hub_peer.hpp
};

}  // namespace qor::ingress::watch
