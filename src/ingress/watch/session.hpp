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
//   auto ingress = std::make_shared<server::Ingress>(...);  // an services::IngressServices
//   watch::install_command_watch(ingress, watch::command_watch_options(ingress_config));

#include <chrono>
#include <cstdint>
#include <memory>

#include "ingress/config/ingress_config.hpp"
#include "ingress/services/services.hpp"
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
  // stopped reading and its connection is reset; the close of a session let
  // go for lagging is bounded by it as well. Not a setting: tests change it.
  std::chrono::milliseconds stalled_client = kDefaultStalledClient;
};

// The limits read at start-up (the QOR_COMMAND_WATCH_ variables).
CommandWatchOptions command_watch_options(const config::IngressConfig& config);

class CommandWatchHandler final : public services::FamilyHandler {
 public:
  // Holds the ingress weakly (the ingress holds the handler); every session
  // keeps it alive while it runs.
  CommandWatchHandler(std::weak_ptr<const services::IngressServices> ingress,
                      CommandWatchOptions options);

  boost::asio::awaitable<services::Reply> handle(const services::IngressServices& ingress,
                                                 services::RequestCall& call) const override;

  const CommandWatchHub& hub() const { return hub_; }

 private:
  std::weak_ptr<const services::IngressServices> ingress_;
  CommandWatchHub hub_;
  std::chrono::milliseconds stalled_client_;
};

// Builds the handler and installs it as the ingress's command-watch family;
// call after with_execd_access.
std::shared_ptr<const CommandWatchHandler> install_command_watch(
    const std::shared_ptr<services::IngressServices>& ingress, CommandWatchOptions options = {});

}  // namespace qor::ingress::watch
