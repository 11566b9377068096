#pragma once
// Pooled HTTP/1.1 client connections to backends, kept per endpoint and
// reused between requests.
//
// A request leases one connection of its endpoint (at most
// `max_connections_per_endpoint` leased at once; a request waits up to
// `acquire_timeout` for a slot and then fails `Saturated`). A leased
// connection is an idle one (the most recently idle first) or a new one over
// a stream from the caller's opener. When the exchange ends cleanly, both
// sides kept the connection and the upload had finished, the connection goes
// back to its endpoint's idle queue (within the per-endpoint and global idle
// limits); otherwise it is closed. A connection that answered 101 is never
// pooled again: the caller takes it over. Idle connections older than
// `idle_timeout`, closed by the peer, or of an invalidated endpoint are never
// handed out.
//
//   auto pool = BackendHttpPool::make(config, executor);
//   ExchangeBody body(exchange);
//   auto sent = co_await pool->send_recoverable(key, opener, head, body);
//   if (!sent && sent.error().handed_back) { /* nothing was sent: retry */ }
//   ... sent->read_some(buffer) until 0 ...
//   co_await sent->finish();   // always, before `body` goes away

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/task_group.hpp"
#include "async/workers.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/config/ip_address.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/routing/processing_deadline.hpp"
#include "ingress/to_upstream/byte_stream.hpp"

namespace qor::ingress::services {
class BackendPoolHooks;
}  // namespace qor::ingress::services

namespace qor::ingress::to_upstream {

using RequestHead = boost::beast::http::request_header<>;
using ResponseHead = boost::beast::http::response_header<>;

struct BackendHttpPoolConfig {
  std::size_t max_connections_per_endpoint = 64;       // leased at once; > 0
  std::size_t max_idle_connections = 1024;             // idle in the whole pool
  std::size_t max_idle_connections_per_endpoint = 64;  // > 0
  std::chrono::milliseconds idle_timeout{5'000};
  std::chrono::milliseconds acquire_timeout{3'000};
};

// The identity of an endpoint: all five fields count.
struct BackendHttpPoolKey {
  std::string relay_address;
  std::string instance_id;
  std::string workload_id;
  config::IpAddress ip = config::IpAddress::unspecified_v4();
  std::uint16_t port = 0;
  bool operator==(const BackendHttpPoolKey&) const = default;
};

struct BackendHttpPoolCounters {
  std::uint64_t idle_connections = 0;
  std::uint64_t opened = 0;
  std::uint64_t reused = 0;
  std::uint64_t discarded = 0;
  std::uint64_t acquire_timeouts = 0;
  // Idle connections' reads still pending (each ends when its connection
  // closes or is leased).
  std::uint64_t watches = 0;
};

// Why a request could not be forwarded. `handed_back`: nothing of the
// request was sent (its body is unread), so the caller may try again.
struct SendFailure {
  pipeline::BackendPoolError error;
  bool handed_back = false;
};

// A connection taken over after a 101 answer: the stream and the bytes the
// pool had read past the response head.
struct UpgradedBackend {
  std::unique_ptr<ByteStream> stream;
  std::string buffered;
};

class PooledConnection;

// The answer of a pooled exchange: its head, then its body read on demand.
// Dropping it (or `finish`) ends the lease; the connection returns to the
// pool only when the body was read to its end.
class PooledResponse {
 public:
  PooledResponse(PooledResponse&&) noexcept;
  PooledResponse& operator=(PooledResponse&&) noexcept;
  PooledResponse(const PooledResponse&) = delete;
  PooledResponse& operator=(const PooledResponse&) = delete;
  ~PooledResponse();

  const ResponseHead& head() const;
  // Moves the head out instead of copying it; head() is empty after. The
  // body reads on.
  ResponseHead take_head();
  // Up to `out.size()` body bytes; 0 at the end of the body. An error (the
  // backend ended early: UnexpectedEof; a framing error: InvalidData; the
  // stream's own) drops the connection.
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> out);
  // read_some when it needs no wait (the bytes, or the body's end, are at
  // hand, or the read failed); nothing when it would wait.
  std::optional<StreamResult<std::size_t>> read_now(std::span<char> out);
  // The body was read to its end.
  bool complete() const;
  // Body bytes (or the body's end) have already arrived: read_some answers
  // without waiting.
  bool buffered() const;
  // How many bytes past the head have arrived and wait unread (body bytes
  // with their framing): read_some gives at most this many without waiting.
  std::size_t buffered_bytes() const;
  // Whether the connection came from the idle queue.
  bool reused() const;
  // For a 101 answer only (once): the connection leaves the pool for good.
  std::optional<UpgradedBackend> take_upgrade();
  // Stops the upload when it still runs and waits for it, then ends the
  // lease. Must be awaited before the request's body source goes away.
  boost::asio::awaitable<void> finish();

  struct State;
  explicit PooledResponse(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class BackendHttpPool : public std::enable_shared_from_this<BackendHttpPool> {
 public:
  using Opener = std::function<boost::asio::awaitable<StreamResult<std::unique_ptr<ByteStream>>>()>;

  // With an executor the idle reaper runs on it (period: half the idle
  // timeout, at least 100 ms) until the pool is gone. Zero connection or
  // per-endpoint idle limits are refused by the configuration reader; here
  // they abort. With `workers` every endpoint keeps one idle queue per worker
  // loop: a connection released on a loop is leased again only on that loop,
  // where its stream runs (the limits stay the endpoint's and the pool's).
  static std::shared_ptr<BackendHttpPool> make(
      BackendHttpPoolConfig config,
      std::optional<boost::asio::any_io_executor> reaper = std::nullopt,
      std::shared_ptr<async::Workers> workers = nullptr);
  ~BackendHttpPool();
  BackendHttpPool(const BackendHttpPool&) = delete;
  BackendHttpPool& operator=(const BackendHttpPool&) = delete;

  // Forwards `head` (sent as given, HTTP/1.1; its body framing: with
  // "transfer-encoding: chunked" the body is sent chunked, with a
  // Content-Length exactly that many bytes, with neither no body) with the body from `body`, and
  // waits for the response head (interim 1xx heads other than 101 are skipped). `deadline`, when
  // given, is marked forwarded before the request is handed to a connection. Runs on the caller's
  // executor, which must be a strand (an ingress connection's is): the upload runs beside the
  // caller there, and the response's methods must be called there too. No time limit beyond the
  // slot wait. `body_at_hand`: the source already holds the whole body (it came with the head), so
  // reading it never waits; a body of at most 64 KiB then goes out in one write with the head. A
  // bodiless request is one write too; only a body still to arrive is sent by a task beside the
  // wait.
  boost::asio::awaitable<std::expected<PooledResponse, SendFailure>> send_recoverable(
      const BackendHttpPoolKey& key, const Opener& open, RequestHead head, BodySource& body,
      const routing::ProcessingDeadline* deadline = nullptr, bool body_at_hand = false);

  // Forgets every endpoint of the environment / every endpoint: their idle
  // connections close, leased ones are closed when released.
  void invalidate_instance(std::string_view instance_id);
  void clear();
  // Stops the pool once nothing uses it any more: the idle reaper ends and
  // every endpoint is forgotten, as by clear, so that the idle connections'
  // pending reads end with their connections; from then on a released
  // connection is closed, never kept idle. Waits up to `bound` for the
  // reaper and those reads; the count of them still running then (0: every
  // one ended).
  boost::asio::awaitable<std::size_t> stop_within(std::chrono::milliseconds bound);

  BackendHttpPoolCounters counters() const;
  const BackendHttpPoolConfig& config() const;

  struct Inner;

 private:
  BackendHttpPool(BackendHttpPoolConfig config, std::shared_ptr<async::Workers> workers);
  std::shared_ptr<Inner> inner_;
  // The idle reaper: stop_within joins it.
  async::TaskGroup tasks_{"data_plane_gateway::ingress::http_pool"};
};

// The pool settings of the ingress configuration.
BackendHttpPoolConfig backend_pool_config(const config::IngressConfig& config);

// What keeps `pool` informed by the ingress (every route change of an
// environment invalidates its endpoints; draining clears the pool) and shows
// its counters on the metrics page:
//   ingress->with_backend_pool(pool_hooks(pool));   // before the ingress is shared
std::shared_ptr<const services::BackendPoolHooks> pool_hooks(std::shared_ptr<BackendHttpPool> pool);

}  // namespace qor::ingress::to_upstream
