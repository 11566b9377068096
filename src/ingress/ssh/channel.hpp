#pragma once
// The session channel as the session task sees it: the client's events in
// arrival order (a bounded stream that only the session task reads), a writer
// toward the client, and a handle to run work on the thread that owns the SSH
// session. The SSH library's session belongs to one thread at a time; every
// other task hands its writes to that thread through these objects and waits
// for their completion. All of them are safe to use from any thread, and fail
// with Protocol "session closed" once the connection has ended.
// Includes Asio's awaitable: include it only where sessions run.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ingress/ssh/auth.hpp"
#include "ingress/ssh/config.hpp"
#include "ingress/ssh/error.hpp"

struct ssh_session_struct;
struct ssh_channel_struct;

namespace qor::ingress::server {
class Ingress;
}  // namespace qor::ingress::server
namespace qor::ingress::agent {
class AgentApi;
}  // namespace qor::ingress::agent

namespace qor::ingress::ssh {

class ThreadGroup;

// The terminal request of a session, as the client sent it in "pty-req".
struct PtyRequest {
  std::string term;
  std::uint32_t col_width = 0;
  std::uint32_t row_height = 0;
  std::uint32_t pix_width = 0;
  std::uint32_t pix_height = 0;
  // Recognised opcodes only, in the order received, without the end marker.
  // The server library of this build does not hand the encoded modes over,
  // so this list arrives empty.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> modes;
  bool operator==(const PtyRequest&) const = default;
};

// ---- Client events of the session channel ----
namespace event {
struct Data {
  std::string bytes;
};
// The server library reads extended data only as standard error (code 1).
struct ExtendedData {
  std::string bytes;
  std::uint32_t code = 1;
};
struct Eof {};
// The last event; the stream ends after it.
struct Close {};
// The client's window for our data grew; `window` is the new size.
struct WindowAdjusted {
  std::uint32_t window = 0;
};
struct TerminalRequest {
  PtyRequest pty;
};
struct ShellRequest {};
struct ExecRequest {
  std::string command;
};
struct SubsystemRequest {
  std::string name;
};
struct EnvRequest {
  std::string name;
  std::string value;
};
struct X11Request {
  bool single_connection = false;
  std::string auth_protocol;
  std::string auth_cookie;
  std::uint32_t screen = 0;
};
struct WindowChange {
  std::uint32_t col_width = 0;
  std::uint32_t row_height = 0;
  std::uint32_t pix_width = 0;
  std::uint32_t pix_height = 0;
};
struct Signal {
  std::string name;
};
struct AgentForwardRequest {};
}  // namespace event

using ChannelEvent =
    std::variant<event::Data, event::ExtendedData, event::Eof, event::Close, event::WindowAdjusted,
                 event::TerminalRequest, event::ShellRequest, event::ExecRequest,
                 event::SubsystemRequest, event::EnvRequest, event::X11Request, event::WindowChange,
                 event::Signal, event::AgentForwardRequest>;

// At most this many events wait in a channel's stream; while it is full the
// connection's further messages are not read.
inline constexpr std::size_t kChannelEventCapacity = 100;

namespace detail {
class SessionCore;  // the connection's shared state (connection.cpp)
}  // namespace detail

// A session's hold on its SSH connection, to end it.
class SessionHandle {
 public:
  SessionHandle() = default;
  explicit SessionHandle(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  // Ends the connection: SSH_MSG_DISCONNECT (reason 11, by application) with
  // `description`, then the socket closes. Returns once the request is handed
  // over; does nothing when the connection has ended.
  void disconnect(std::string description) const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

// The writer of the accepted session channel toward the client.
class ChannelWriter {
 public:
  ChannelWriter() = default;
  explicit ChannelWriter(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  // Channel data; completes when the library has taken every byte (it waits
  // for the client's window). Writes complete in the order they were made.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> write(std::string bytes) const;
  // Extended data of type 1 (standard error), under the same rules.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> write_stderr(
      std::string bytes) const;
  // "exit-status" request (no reply wanted).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> exit_status(
      std::uint32_t status) const;
  // "exit-signal" request (no reply wanted) with the signal name, the
  // core-dumped flag, the error message and its language tag.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> exit_signal(
      std::string signal, bool core_dumped, std::string message, std::string language) const;
  // SSH_MSG_CHANNEL_EOF, after every write made before it; a second EOF of
  // ours is not sent again (whether the client has sent its own EOF plays no
  // part).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> eof() const;
  // SSH_MSG_CHANNEL_CLOSE, after every write made before it; later writes
  // fail. Closing twice does nothing.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> close() const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

// The client's events of the session channel: one reader only.
class EventStream {
 public:
  EventStream() = default;
  explicit EventStream(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

  // The next event in arrival order; nothing once the stream has ended
  // (after Close, or when the connection ended).
  [[nodiscard]] boost::asio::awaitable<std::optional<ChannelEvent>> next() const;
  // The next event if it is there already, without waiting: true with the
  // event, or with nothing once the stream has ended; false when the next
  // event has not come yet. Never while a `next()` waits.
  bool try_next(std::optional<ChannelEvent>& out) const;

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

// The accepted session channel handed to the session task.
struct SessionChannel {
  std::uint32_t id = 0;  // the server side's channel number
  EventStream events;
  ChannelWriter writer;
};

// What the session task starts with, in this order: the target fixed by
// authentication, the channel, the connection's session handle, and the
// shared ingress, agent API (null without QOR_AGENT_CONFIG) and settings;
// last the owner of the backend session's thread (may be null: the
// execution context's then).
struct SessionStart {
  SessionTarget target;
  SessionChannel channel;
  SessionHandle session;
  std::shared_ptr<const server::Ingress> ingress;
  std::shared_ptr<const agent::AgentApi> agent_api;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<ThreadGroup> threads;
};

// The session task of one accepted session channel (session.hpp). It runs on
// the ingress's executor and is cancelled when its connection ends.
using SessionTaskFn = std::function<boost::asio::awaitable<void>(SessionStart)>;

}  // namespace qor::ingress::ssh
