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

#include "async/event.hpp"
#include "ingress/config/ip_address.hpp"
#include "ingress/files/execd_ingress.hpp"
#include "ingress/relay/connect_stream.hpp"
#include "ingress/routing/route.hpp"
#include "net/stream/byte_stream.hpp"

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
  std::atomic<std::uint64_t> count{0};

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

// A byte stream to one environment port over a relay CONNECT stream, counted
// and registered as a session while it lives: the one owner of a relay
// stream's session and route cancellation, handed as it is to whoever uses
// the stream (relays, pooled HTTP/1.1 connections, WebSockets, environment
// file access). Reading, writing, shutting down and closing are those of the
// CONNECT stream. Dropping it closes the stream, then ends the session.
class IngressStream final : public files::ExecdStream {
 public:
  IngressStream(SessionGuard session, std::shared_ptr<async::Event> route_cancelled,
                relay::H2ConnectStream stream)
      : session_(std::move(session)),
        route_cancelled_(std::move(route_cancelled)),
        stream_(std::move(stream)) {}
  IngressStream(IngressStream&&) noexcept = default;
  IngressStream& operator=(IngressStream&&) = delete;

  relay::H2ConnectStream& stream() { return stream_; }
  // The relay connection under the stream still takes new streams.
  bool connection_open() const { return stream_.connection_open(); }
  bool can_carry_more() const override { return connection_open(); }

  boost::asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> buffer) override {
    return stream_.read_some(buffer);
  }
  boost::asio::awaitable<net::stream::StreamResult<void>> write_all(
      std::span<const char> data) override {
    return stream_.write_all(data);
  }
  boost::asio::awaitable<net::stream::StreamResult<void>> shutdown_write() override {
    return stream_.shutdown();
  }
  void close() override { stream_.cancel(); }
  std::optional<boost::asio::any_io_executor> home() const override { return stream_.home(); }
  // Set when the route goes away, closed when the session ends: a relay over
  // the stream stops on it (`stop_relay_on_route_change`), a waiter
  // (`async::wait_for`) ends at either.
  std::shared_ptr<async::Event> route_cancelled() const override { return route_cancelled_; }

 private:
  // Members are destroyed bottom-up: the stream first, the session last.
  SessionGuard session_;
  std::shared_ptr<async::Event> route_cancelled_;
  relay::H2ConnectStream stream_;
};

// A session survives a route change only when the current route still runs
// it: same runtime, relay and IP address.
bool still_current(const ActiveSession& session, const std::optional<routing::RouteInfo>& route);

}  // namespace qor::ingress::services
