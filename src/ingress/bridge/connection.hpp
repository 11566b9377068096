#pragma once
// The agent-server half of a bridged agent session: the client WebSocket to
// the agent server inside the user's environment, carried over a byte stream
// to it (a relay stream through the ingress), together with the
// route-cancellation flag of that stream's ingress session. The entry point
// opens it with `Connection::connect` and moves it into the bridge task,
// which runs it (driver.hpp) until the bridge ends.
//
// Light: the WebSocket itself stays behind a pointer (socket.hpp).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "async/event.hpp"
#include "ingress/bridge/error.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::ingress::bridge {

class AgentSocket;

// The WebSocket limits of the agent-server connection.
inline constexpr std::size_t kMaxMessageBytes = 8'388'608;
inline constexpr std::size_t kMaxFrameBytes = 8'388'608;
inline constexpr std::size_t kWriteBufferBytes = 131'072;
inline constexpr std::size_t kMaxWriteBufferBytes = 8'454'144;

class Connection {
 public:
  Connection();
  Connection(std::unique_ptr<AgentSocket> backend, std::shared_ptr<async::Event> route);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // The WebSocket client handshake with the agent server listening on
  // `port` inside the environment, over `stream` (request "ws://127.0.0.1:
  // PORT/" with the HTTP origin "http://127.0.0.1:PORT"), opened with the limits
  // above. Bounded by `deadline` and raced against `route` (checked first):
  // RouteChanged when the flag is set or its owner gone first,
  // DeadlinePassed when the deadline passes first, Handshake with the
  // library's error otherwise. The stream is dropped on failure.
  [[nodiscard]] static boost::asio::awaitable<std::expected<Connection, ConnectionError>> connect(
      std::unique_ptr<net::stream::ByteStream> stream, std::shared_ptr<async::Event> route,
      std::uint16_t port, std::chrono::steady_clock::time_point deadline);

  AgentSocket* backend() const { return backend_.get(); }
  const std::shared_ptr<async::Event>& route_cancellation() const { return route_; }

  // Gives up the WebSocket (the driver takes it).
  std::unique_ptr<AgentSocket> release_backend();

 private:
  std::unique_ptr<AgentSocket> backend_;
  std::shared_ptr<async::Event> route_;
};

}  // namespace qor::ingress::bridge
