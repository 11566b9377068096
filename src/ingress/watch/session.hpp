#pragma once
// The command-watch WebSocket at "/api/environment/v1/commands/watch": the
// request family's handler authenticates the caller, answers 101 and hands
// the connection to one session task, which speaks the client link: it
// checks the protocol version, sends the ready frame, turns "subscribe" and
// "unsubscribe" into hub subscriptions within the per-connection limit,
// writes the states they deliver, closes with 1008 "JWT expired" when the
// caller's credential expires, and closes without a code when a
// subscription loses its upstream watch, so that the client reconnects.
//
// Install it once, before the ingress serves:
//
//   auto ingress = std::make_shared<server::Ingress>(...);
//   watch::install_command_watch(ingress->setup(), watch::command_watch_options(ingress_config));

#include <chrono>
#include <cstdint>
#include <memory>

#include "ingress/config/ingress_config.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/settings.hpp"
#include "ingress/services/setup.hpp"
#include "ingress/watch/hub.hpp"
#include "ingress/watch/protocol.hpp"

namespace qor::ingress::watch {

inline constexpr std::string_view kLogTarget = "data_plane_gateway::ingress::server";
inline constexpr std::chrono::milliseconds kDefaultStalledClient{5'000};

struct CommandWatchOptions {
  CommandWatchConfig config;
  // The exec daemon's port inside environments; the ingress's exec daemon
  // access, when it has one, decides it at installation.
  std::uint16_t execd_port = kExecdPort;
  // Bound of the daemon's WebSocket handshake when an upstream watch opens.
  std::chrono::milliseconds open_timeout = kDefaultOpenTimeout;
  // A client that takes nothing of what is written to it for this long has
  // stopped reading and its connection is reset (a write of the session that
  // waits that long, or bytes the kernel holds for it that it does not
  // acknowledge for that long); the whole close of a session let go for
  // lagging is bounded by it as well. 5 s: far longer than a reading client
  // on a slow network is ever late, short enough that the few megabytes of
  // kernel memory a stalled connection holds go back soon. A constant of
  // the server (docs/configuration.md); tests change it here.
  std::chrono::milliseconds stalled_client = kDefaultStalledClient;
  // Bytes all watch connections may hold queued for their clients together
  // (QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES; 0: sized to the machine, as the
  // setting's default is). See Outbox (fanout.hpp) for who is let go.
  std::uint64_t queue_memory_bytes = 0;
};

// The limits read at start-up (the QOR_COMMAND_WATCH_ variables).
CommandWatchOptions command_watch_options(const config::IngressConfig& config);

class CommandWatchHandler final : public services::FamilyHandler {
 public:
  // Every session keeps `ingress` while it runs; `settings` give the
  // authenticator.
  CommandWatchHandler(std::shared_ptr<const WatchIngress> ingress,
                      std::shared_ptr<const services::IngressSettings> settings,
                      CommandWatchOptions options);

  boost::asio::awaitable<pipeline::Reply> handle(services::RequestCall& call) const override;

  const CommandWatchHub& hub() const { return hub_; }

 private:
  std::shared_ptr<const WatchIngress> ingress_;
  std::shared_ptr<const services::IngressSettings> settings_;
  CommandWatchHub hub_;
  std::chrono::milliseconds stalled_client_;
};

// Builds the handler and installs it as the ingress's command-watch family;
// call after with_execd_access.
std::shared_ptr<const CommandWatchHandler> install_command_watch(const services::Setup& setup,
                                                                 CommandWatchOptions options = {});

}  // namespace qor::ingress::watch
