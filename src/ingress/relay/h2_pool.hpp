#pragma once
// The pool of HTTP/2 connections to node relays. Per relay address it keeps a
// few verified, kept-alive connections, spreads CONNECT streams over them,
// grows to a maximum under load and drops the connections of nodes that had
// no stream for a while. `connect_with_activity` sends one CONNECT request
// with the target headers and turns the relay's answer into a stream or into
// an error whose kind tells the caller what to do next.
//
//   auto pool = H2ConnectionPool::create(executor, config);
//   auto opened = co_await pool->connect_with_activity("10.0.0.5:7443", target,
//                                                       ActivityClass::Active, {});
//   if (!opened) ...  // opened.error().kind: NotConnected, PermissionDenied, ...

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "async/task_group.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/pipeline/open_error.hpp"
#include "ingress/routing/route.hpp"
#include "net/http2/connection.hpp"
#include "net/http2/error.hpp"
#include "net/stream/error.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::relay {

using config::H2PoolConfig;
using pipeline::StreamError;

using net::stream::StreamResult;

// Active streams may wake a paused environment; passive ones (watches,
// probes) never do and are marked so to the relay.
enum class ActivityClass : std::uint8_t { Active, Passive };

// The per-node stream count and last-use time one open stream holds up.
struct NodeUsage {
  std::atomic<std::uint64_t> active_streams{0};
  std::atomic<std::int64_t> last_used_ns{0};  // steady clock, since its epoch
  void touch();
  std::chrono::steady_clock::time_point last_used() const;
};

// Keeps its node counted as busy; releasing it lowers the count, then
// records the time.
class PoolStreamGuard {
 public:
  PoolStreamGuard() = default;
  explicit PoolStreamGuard(std::shared_ptr<NodeUsage> usage);
  PoolStreamGuard(PoolStreamGuard&&) noexcept = default;
  PoolStreamGuard& operator=(PoolStreamGuard&& other) noexcept;
  PoolStreamGuard(const PoolStreamGuard&) = delete;
  PoolStreamGuard& operator=(const PoolStreamGuard&) = delete;
  ~PoolStreamGuard() { release(); }
  void release();

 private:
  std::shared_ptr<NodeUsage> usage_;
};

// An accepted CONNECT stream: request body out, response body in.
struct PooledStream {
  net::http2::Stream stream;
  PoolStreamGuard guard;
};

// Any error value as kind Other with its display text.
StreamError io_error(const net::http2::Http2Error& error);
// The kind and text for a relay's refusal status.
StreamError rejection(int status);

class H2ConnectionPool : public std::enable_shared_from_this<H2ConnectionPool> {
 public:
  // Never fails. Raises `initial_connections` 0 to 1 and `max_connections`
  // to at least `initial_connections`, and starts the pruning task.
  // `serial`: `executor` is a one-thread loop (a worker's), whose callers
  // reach the pool's connections without a hand-off.
  static std::shared_ptr<H2ConnectionPool> create(boost::asio::any_io_executor executor,
                                                  H2PoolConfig config, bool serial = false);
  ~H2ConnectionPool();
  H2ConnectionPool(const H2ConnectionPool&) = delete;
  H2ConnectionPool& operator=(const H2ConnectionPool&) = delete;

  // At most two attempts: a connection found dead when the stream is started
  // empties the node's list and the second attempt opens fresh connections.
  // `trace` is the caller's context, propagated to the relay.
  boost::asio::awaitable<StreamResult<PooledStream>> connect_with_activity(
      std::string node, routing::ConnectTarget target, ActivityClass activity,
      std::optional<observability::trace::SpanContext> trace);

  // Drops every pooled connection of the node; open streams keep running.
  boost::asio::awaitable<void> invalidate(std::string node);

  // Stops the pool once nothing uses it any more: the pruning task ends, no
  // connection is opened from then on (a stream asked for fails as not
  // connected), and every pooled connection is dropped, each closing once
  // its last stream has ended. Waits up to `bound` for the pruning task and
  // the connections' drivers; what is still running then is cancelled, and
  // its count returned (0: every task ended).
  boost::asio::awaitable<std::size_t> stop_within(std::chrono::milliseconds bound);

  const H2PoolConfig& config() const;
  std::uint64_t physical_connections() const;
  // CONNECT streams of the node whose I/O state is still held.
  std::uint64_t active_streams(const std::string& node) const;

  struct Impl;
  explicit H2ConnectionPool(std::shared_ptr<Impl> impl);

 private:
  // Drops the connections of nodes idle for at least the idle time-out, now
  // rather than at the next sweep.
  void prune_now();
  // Connections listed for the node now (live or not yet noticed dead).
  std::size_t pooled(const std::string& node) const;
  // The pruning task and the connections' drivers still running.
  std::size_t running_tasks() const;

  std::shared_ptr<Impl> impl_;
  async::TaskGroup tasks_{"qor::ingress::relay"};  // the pruning task: stop_within joins it

  friend class H2ConnectionPoolPeer;  // tests/ingress/relay/h2_pool_peer.hpp
};

}  // namespace qor::ingress::relay
