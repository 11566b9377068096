#pragma once
// The open sessions of one ingress: every stream to an environment port is
// registered here while it lives, with the route identity it was opened on
// and its cancellation flag, so a route change can end exactly the sessions
// that ride on the old route.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/active_count.hpp"
#include "async/event.hpp"
#include "ingress/config/ip_address.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/routing/route.hpp"

namespace qor::ingress::services {

// One open stream as the registry holds it: the route identity it was opened
// on and its cancellation flag (set once, by the route reconciler, when the
// route the session rides on is gone or has changed; closed when the session
// ends).
struct ActiveSession {
  std::string instance_id;
  std::string workload_id;
  std::string relay_address;
  config::IpAddress target_ip;
  std::shared_ptr<async::Event> cancel = std::make_shared<async::Event>();
};

// The open sessions of one ingress. Shared with every guard, so a session
// that outlives the ingress (a pooled connection freed after it) still
// unregisters from a live table.
struct SessionTable {
  std::mutex mutex;  // held only for single inserts and removals and for one scan
  std::map<std::string, ActiveSession> sessions;
  // Sessions registered and not yet removed; the drain waits for zero.
  async::ActiveCount count;

  void remove(const std::string& id);
};

// Keeps one session registered and counted; removes it when dropped.
class SessionGuard {
 public:
  SessionGuard(std::shared_ptr<SessionTable> table, std::string id)
      : table_(std::move(table)), id_(std::move(id)) {}
  SessionGuard(SessionGuard&& other) noexcept = default;
  SessionGuard& operator=(SessionGuard&&) = delete;
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  ~SessionGuard();

 private:
  std::shared_ptr<SessionTable> table_;
  std::string id_;
};

// A byte stream to one environment port: the relay CONNECT stream itself,
// handed as it is to whoever uses it (relays, pooled HTTP/1.1 connections,
// WebSockets, environment file access). It carries its session: the
// registration (a `SessionGuard`, attached) and the route cancellation flag
// (`route_cancelled()`: a relay over the stream stops on it with
// `net::stream::StopWhenSet`, a waiter ends on it with `async::wait_for`).
// Dropping it begins the stream's close, then ends the session.
using IngressStream = relay::H2ConnectStream;

// A session survives a route change only when the current route still runs
// it: same runtime, relay and IP address.
bool still_current(const ActiveSession& session, const std::optional<routing::RouteInfo>& route);

}  // namespace qor::ingress::services
