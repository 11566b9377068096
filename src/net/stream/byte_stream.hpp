#pragma once
// One bidirectional byte stream, whatever carries it: a TCP or TLS
// connection, an upgraded HTTP/1.1 connection, a CONNECT stream through a
// relay. Relays (relay.hpp), upgrades and WebSockets (frames.hpp, and
// websocket.hpp for the library's handshakes) run over it; socket.hpp makes
// one of a TCP or TLS socket. Every byte stream of the system is one; what
// a user needs beside the bytes (whether the stream may carry another
// exchange, the cancellation of the route a relay stream rides on) is asked
// of the stream itself. A stream that wraps another derives from
// `ForwardingStream` (forwarding.hpp), which passes all of it on.
//
//   std::unique_ptr<ByteStream> s = co_await connect_tcp("127.0.0.1", "8080", 2s);
//   co_await s->write_all(bytes);  auto n = co_await s->read_some(buffer);
//   co_await s->shutdown_write();   // the peer reads its end of stream

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "net/stream/error.hpp"

namespace qor::async {
class Event;
}  // namespace qor::async

namespace qor::net::stream {

// One reader and one writer may run at once (on one strand when the stream
// says so); `close` may be called from any thread at any time.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Up to `buffer.size()` bytes; 0 at the peer's end of stream (and for an
  // empty buffer).
  virtual boost::asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) = 0;
  // All of `data`.
  virtual boost::asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) = 0;
  // read_some, and one step of write_all (how many bytes of `data` it took),
  // for a caller running where the stream's own work runs (its `home`): the
  // outcome when it needs no wait, else nothing, and the awaiting form then
  // waits. A stream that cannot tell never answers.
  virtual std::optional<StreamResult<std::size_t>> try_read_some(std::span<char> /*buffer*/) {
    return std::nullopt;
  }
  virtual std::optional<StreamResult<std::size_t>> try_write_some(std::span<const char> /*data*/) {
    return std::nullopt;
  }
  // Calls `fn` once, where the stream's own work runs, as soon as a read
  // would not wait (bytes, the end of stream or a failure have arrived), at
  // once when it would not now: an idle connection's watch for a peer that
  // closes, with no read pending. A later call replaces an earlier `fn`
  // (dropped uncalled). For a caller running where the stream's work runs;
  // false when the stream cannot do it (or not from here), keeping nothing.
  virtual bool notify_readable(std::move_only_function<void()> /*fn*/) { return false; }
  // Ends the write direction: the peer reads its end of stream while it may
  // go on sending. A second call sends nothing.
  virtual boost::asio::awaitable<StreamResult<void>> shutdown_write() = 0;
  // Ends every pending and later read and write; the stream is unusable after.
  virtual void close() = 0;
  // The executor the stream's own work runs on, when it has one (a relay
  // stream's connection strand): a task that only reads or writes the stream
  // runs there without a hand-off per operation. Empty otherwise.
  virtual std::optional<boost::asio::any_io_executor> home() const { return std::nullopt; }
  // Whether the stream may carry another exchange after the current one:
  // false once what carries it is going away (a relay connection that took
  // a GOAWAY), so that the next exchange opens a stream on a live one.
  virtual bool can_carry_more() const { return true; }
  // For a stream to an environment: set when the route it was opened on
  // changes or is revoked, closed when its session ends, so a relay over it
  // stops on it (`StopWhenSet`) and `async::wait_for` ends at either. Null
  // for a stream that only its own errors end.
  virtual std::shared_ptr<async::Event> route_cancelled() const { return nullptr; }
};

// A TCP connection (no-delay) to `host:port`, established within `timeout`.
// Failures carry the resolver's or socket's message.
boost::asio::awaitable<StreamResult<std::unique_ptr<ByteStream>>> connect_tcp(
    std::string host, std::string port, std::chrono::milliseconds timeout);

}  // namespace qor::net::stream
