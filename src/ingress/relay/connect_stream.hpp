#pragma once
// A CONNECT stream to a node relay as a plain byte stream. On top of the
// HTTP/2 stream it adds: flow-control credit returned only for bytes a
// reader took, cancellation when the session's route goes away, and a
// bounded, graceful close when the stream is dropped (at most 1 second and
// 65536 unread bytes, then RST_STREAM CANCEL), run by the connector that
// opened it. It is the stream the ingress
// hands out for an environment port, carrying that session itself: its
// route cancellation (`route_cancelled`) and its registration (`attach`),
// let go once the dropped stream has begun its close.
//
//   DataPlaneL4Connector connector(executor, pool_config);
//   auto stream = co_await connector.connect_stream_with_activity(
//       relay_address, target, ActivityClass::Active, session_cancel, trace);
//   co_await stream->write_all(bytes);  auto n = co_await stream->read_some(buffer);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "async/event.hpp"
#include "async/task_group.hpp"
#include "async/workers.hpp"
#include "ingress/relay/h2_pool.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::ingress::relay {

using net::stream::StreamResult;

class H2ConnectStream final : public net::stream::ByteStream {
 public:
  H2ConnectStream() = default;  // no stream: every operation fails as closed
  H2ConnectStream(H2ConnectStream&&) noexcept = default;
  H2ConnectStream& operator=(H2ConnectStream&& other) noexcept;
  H2ConnectStream(const H2ConnectStream&) = delete;
  H2ConnectStream& operator=(const H2ConnectStream&) = delete;
  // Closes the stream in the background (see above).
  ~H2ConnectStream() override;

  // Up to `buffer.size()` bytes; 0 at the relay's end of stream or for an
  // empty buffer. One reader and one writer may run at once.
  boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override;
  // Accepts at most what the relay's window grants now; 0 for an empty slice.
  boost::asio::awaitable<StreamResult<std::size_t>> write_some(std::span<const char> data);
  // All of `data` (write_some until done). What the relay's window takes at
  // once goes without a wait (and without a frame for each step).
  boost::asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override;
  // read_some and write_some without waiting, on the relay connection's
  // strand or loop (see ByteStream).
  std::optional<StreamResult<std::size_t>> try_read_some(std::span<char> buffer) override;
  std::optional<StreamResult<std::size_t>> try_write_some(std::span<const char> data) override;
  // On the relay connection's strand or loop (see ByteStream).
  bool notify_readable(std::move_only_function<void()> fn) override;
  // Ends the write direction; a second call sends nothing.
  boost::asio::awaitable<StreamResult<void>> shutdown_write() override;
  // Fails every waiting and later read and write with ConnectionAborted.
  void close() override;
  // The strand (or worker loop) of the relay connection the stream runs on.
  std::optional<boost::asio::any_io_executor> home() const override;

  // Whether the relay connection under the stream still takes new streams
  // (no GOAWAY, no failure) and the stream was not closed.
  bool can_carry_more() const override;
  // The `cancel` the stream was opened with: a route change sets it, which
  // closes the stream.
  std::shared_ptr<async::Event> route_cancelled() const override;

  // Keeps `attachment` (a session's registration) while the stream lives:
  // it is let go when the stream is dropped, right after the stream's close
  // has begun.
  void attach(std::shared_ptr<void> attachment) { attachment_ = std::move(attachment); }

  struct State;
  explicit H2ConnectStream(std::shared_ptr<State> state);

 private:
  // The bounded, graceful close of a dropped stream.
  void release();
  std::shared_ptr<State> state_;
  std::shared_ptr<void> attachment_;
};

// Turns pooled CONNECT streams into byte streams. With `workers` each
// worker loop has a pool of its own: a caller on a worker gets a stream of a
// relay connection on the same loop, so the stream's reads and writes never
// leave the caller's thread. Callers elsewhere share the pool on `executor`.
class DataPlaneL4Connector {
 public:
  DataPlaneL4Connector(boost::asio::any_io_executor executor, H2PoolConfig config,
                       std::shared_ptr<async::Workers> workers = nullptr);
  DataPlaneL4Connector(const DataPlaneL4Connector&) = delete;
  DataPlaneL4Connector& operator=(const DataPlaneL4Connector&) = delete;
  // Cancels the closes still running: their streams are reset.
  ~DataPlaneL4Connector();

  // The pool's error unchanged; on success a watcher cancels the stream when
  // `cancel` is set (or when it goes away while the stream is still in use).
  boost::asio::awaitable<StreamResult<H2ConnectStream>> connect_stream_with_activity(
      std::string node, routing::ConnectTarget target, ActivityClass activity,
      std::shared_ptr<async::Event> cancel,
      std::optional<observability::trace::SpanContext> trace = std::nullopt);

  // The shared pool (the only one without workers).
  H2ConnectionPool& pool() const { return *pool_; }
  // Relay connections open in all pools.
  std::uint64_t physical_connections() const;
  // Received-data blocks the HTTP/2 connections of the process keep for
  // reuse, and their bound (net/http2's pool, for the metrics page).
  std::uint64_t pooled_block_bytes() const;
  std::uint64_t pooled_block_bound_bytes() const;
  // The graceful closes of dropped streams, each over within its bound. A
  // stream dropped once the group is cancelled (or the connector gone) is
  // reset at once.
  async::TaskGroup& closes() const { return *closes_; }
  // Stops every pool (H2ConnectionPool::stop_within), within `bound` for
  // them all: for the end of a drain, once no stream is left. The count of
  // the pools' tasks still running at the bound (0: every one ended).
  boost::asio::awaitable<std::size_t> stop_pools_within(std::chrono::milliseconds bound);

 private:
  H2ConnectionPool& pool_for(const boost::asio::any_io_executor& caller) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<H2ConnectionPool> pool_;
  std::shared_ptr<async::Workers> workers_;
  std::vector<std::shared_ptr<H2ConnectionPool>> worker_pools_;  // by worker index
  // Shared with the streams' states only as a weak reference: a stream that
  // outlives the connector has nowhere to close gracefully.
  std::shared_ptr<async::TaskGroup> closes_;
};

}  // namespace qor::ingress::relay
