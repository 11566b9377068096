#pragma once
// The open sessions of one ingress: every stream to an environment port is
// registered here while it lives, with the route identity it was opened on
// and its cancellation flag, so a route change can end exactly the sessions
// that ride on the old route.

#include <atomic>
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
#include "ingress/routing/route_store.hpp"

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

class SessionGuard;

// The open sessions of one ingress. Made shared (`std::make_shared`) and
// shared with every guard, so a session that outlives the ingress (a pooled
// connection freed after it) still unregisters from a live table. Its mutex
// is held only for single inserts and removals and for one scan.
class SessionTable : public std::enable_shared_from_this<SessionTable> {
 public:
  SessionTable() = default;
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  // Registers an open session under a fresh id; the guard keeps it counted.
  [[nodiscard]] SessionGuard add(ActiveSession session);
  // Sessions registered and not yet removed.
  std::uint64_t size() const { return count_.value(); }
  // The same count, for a wait until none is left (the drain's).
  const async::ActiveCount& open() const { return count_; }
  // Sessions a route change cancelled, each counted once.
  std::uint64_t forced_closes() const { return forced_closes_.load(std::memory_order_acquire); }

  // Cancels the sessions of the change's environment unless its current
  // route is still running on the same runtime, relay and IP address.
  void apply_route_change(const routing::RouteChange& change);
  // Cancels every session.
  void cancel_all();

 private:
  friend class SessionGuard;
  void remove(const std::string& id);

  std::mutex mutex_;
  std::map<std::string, ActiveSession> sessions_;
  // Sessions registered and not yet removed; the drain waits for zero.
  async::ActiveCount count_;
  std::atomic<std::uint64_t> forced_closes_{0};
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
