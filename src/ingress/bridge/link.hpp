#pragma once
// The bridge's insides: both WebSockets, the strand-local queues between the
// frontend link and the driver, and the pieces the bridge task runs. Pulls
// in Asio and Beast: only for the bridge's own sources and its tests.
//
// Everything of one bridge runs on one strand: the driver, the frontend
// link, one long-lived reader per WebSocket and the session watch. Nothing
// here locks; a waiting loop sleeps on its own `Wake`, which every producer
// it depends on notifies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "async/task_group.hpp"
#include "base/clock.hpp"
#include "ingress/accounts/guard.hpp"
#include "ingress/bridge/bridge.hpp"
#include "ingress/bridge/connection.hpp"
#include "ingress/bridge/error.hpp"
#include "ingress/session/protocol.hpp"
#include "ingress/session/session.hpp"
#include "net/stream/frames.hpp"
#include "observability/log.hpp"

namespace qor::ingress::bridge {

using Clock = std::chrono::steady_clock;
// Both WebSockets of a bridge frame their own control messages: every close,
// ping, pong and protocol failure is the bridge's to answer.
using WebSocket = net::stream::FrameSocket;

// A limit the bridge accepts: positive, and addable to the present instant.
inline bool representable(Clock::duration d) {
  return d > Clock::duration::zero() && base::fits_after(Clock::now(), d);
}

inline constexpr std::string_view kDriverTarget = "data_plane_gateway::ingress::vornix::driver";
inline constexpr std::string_view kFrontendTarget = "data_plane_gateway::ingress::vornix::frontend";

// A sleep that a notify ends early; a notify while nobody sleeps makes the
// next sleep return at once, so no wake-up is lost.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  void notify() {
    notified_ = true;
    timer_.cancel();
  }
  // Until notified or `until`.
  boost::asio::awaitable<void> wait(Clock::time_point until);

 private:
  boost::asio::steady_timer timer_;
  bool notified_ = false;
};

// A bounded queue between two loops of one strand.
template <class T>
class Queue {
 public:
  Queue(std::size_t capacity, Wake* receiver, Wake* sender)
      : capacity_(capacity), receiver_(receiver), sender_(sender) {}

  enum class Sent : unsigned char { Ok, Full };
  Sent try_send(T&& item) {
    if (items_.size() >= capacity_) return Sent::Full;
    items_.push_back(std::move(item));
    if (receiver_ != nullptr) receiver_->notify();
    return Sent::Ok;
  }
  std::optional<T> try_receive() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    if (sender_ != nullptr) sender_->notify();
    return item;
  }
  bool empty() const { return items_.empty(); }
  bool full() const { return items_.size() >= capacity_; }
  std::size_t size() const { return items_.size(); }
  // The sending side is gone: once empty, nothing more comes.
  bool closed() const { return sender_gone_; }
  void close_sender() {
    sender_gone_ = true;
    if (receiver_ != nullptr) receiver_->notify();
  }

 private:
  std::deque<T> items_;
  std::size_t capacity_;
  Wake* receiver_;
  Wake* sender_;
  bool sender_gone_ = false;
};

// What a WebSocket reader hands its loop.
struct Inbound {
  enum class Kind : unsigned char { Text, Binary, Ping, Close, End, Error };
  Kind kind = Kind::End;
  // The text message, or the ping's payload.
  std::string text;
  std::optional<std::uint16_t> close_code;
  boost::system::error_code error;
};

// One WebSocket, its reader's inbox and the time of its last frame.
struct Side {
  Side(std::shared_ptr<WebSocket> socket, const boost::asio::any_io_executor& strand)
      : ws(std::move(socket)), reader_wake(strand), inbox(1, nullptr, &reader_wake) {}
  std::shared_ptr<WebSocket> ws;
  Wake reader_wake;
  Queue<Inbound> inbox;
  Clock::time_point last_activity = Clock::now();
  bool stopped = false;
  // The peer's close frame or the end of its stream was read: it has left.
  bool peer_closed = false;
};

// Reads `side` until its end or an error, one whole message at a time, and
// hands each to the inbox (a pong only touches the activity time); the loop
// that owns the inbox is woken through `consumer`, and answers pings itself.
// Ends when the side is stopped.
boost::asio::awaitable<void> read_side(std::shared_ptr<Side> side, Wake* consumer);
// Routes `side`'s inbox notifications to `consumer` and starts its reader
// as a member of `tasks`, on `strand`. The reader is never cancelled: it ends
// once the side is stopped and its socket's read completes (the socket
// closed, or the peer gone). `tasks` and the owner of `consumer` outlive it:
// the bridge joins the group before its queues go.
void start_reader(async::TaskGroup& tasks, const boost::asio::any_io_executor& strand,
                  std::shared_ptr<Side> side, Wake* consumer);

// Writes one text message, a ping, a pong or a close frame within
// `timeout`. On timeout the byte stream is closed (the WebSocket cannot be
// used after a write that did not finish) and the result is `timed_out` set.
struct WriteOutcome {
  boost::system::error_code error;
  bool timed_out = false;
  explicit operator bool() const { return !error && !timed_out; }
};
boost::asio::awaitable<WriteOutcome> write_text(WebSocket& ws, std::string_view text,
                                                Clock::duration timeout);
boost::asio::awaitable<WriteOutcome> write_ping(WebSocket& ws, Clock::duration timeout);
boost::asio::awaitable<WriteOutcome> write_pong(WebSocket& ws, std::string_view payload,
                                                Clock::duration timeout);
boost::asio::awaitable<WriteOutcome> write_close(WebSocket& ws, std::uint16_t code,
                                                 std::string_view reason, Clock::duration timeout);

// The socket the Connection carries.
class AgentSocket {
 public:
  AgentSocket(std::shared_ptr<WebSocket> socket, boost::asio::any_io_executor home)
      : ws(std::move(socket)), strand(std::move(home)) {}
  std::shared_ptr<WebSocket> ws;
  // The strand the bridge runs on.
  boost::asio::any_io_executor strand;
  // The limits the connection was opened with; the WebSocket judges each
  // frame's declared size against them.
  std::size_t max_message = kMaxMessageBytes;
  std::size_t max_frame = kMaxFrameBytes;
  std::size_t max_write_buffer = kMaxWriteBufferBytes;
};

struct DriverLimits {
  session::SessionLimits session;
  Clock::duration write_timeout{};
  Clock::duration output_queue_timeout{};
  Clock::duration idle_timeout{};
  Clock::duration ping_interval{};
  Clock::duration request_timeout{};
};

struct FrontendLimits {
  std::size_t capacity = 0;
  Clock::duration write_timeout{};
  Clock::duration idle_timeout{};
  Clock::duration ping_interval{};
};

DriverLimits driver_limits(const Limits& limits);
FrontendLimits frontend_limits(const Limits& limits);

// The two queues of one bridge, with the wakes of the loops at their ends.
struct Queues {
  Queues(std::size_t capacity, const boost::asio::any_io_executor& strand)
      : driver_wake(strand),
        frontend_wake(strand),
        requests(capacity, &driver_wake, &frontend_wake),
        output(capacity, &frontend_wake, &driver_wake) {}
  Wake driver_wake;
  Wake frontend_wake;
  Queue<session::protocol::Request> requests;  // frontend link -> driver
  Queue<nlohmann::json> output;                // driver -> frontend link
  // Set when the bridge ends: both loops return at their next turn.
  bool stopped = false;
  void stop() {
    stopped = true;
    driver_wake.notify();
    frontend_wake.notify();
  }
};

// The driver on the agent-server WebSocket; Ok when the frontend link is
// gone (or the bridge stopped it). Its reader joins `tasks`.
boost::asio::awaitable<std::expected<void, DriverError>> run_driver(
    async::TaskGroup& tasks, std::shared_ptr<AgentSocket> backend, std::string user_id,
    DriverLimits limits, std::shared_ptr<Queues> queues, const observability::log::Span* span);

// The driver raced against the route cancellation (polled first). The
// driver's reader and the agent-server WebSocket's release, which goes on
// for at most a second after the driver, join `tasks`.
boost::asio::awaitable<std::expected<void, ConnectionError>> run_connection(
    async::TaskGroup& tasks, Connection connection, std::string user_id, DriverLimits limits,
    std::shared_ptr<Queues> queues, const observability::log::Span* span);

// The frontend link.
boost::asio::awaitable<std::expected<void, FrontendError>> forward(
    std::shared_ptr<Side> frontend, FrontendLimits limits, std::shared_ptr<Queues> queues,
    const observability::log::Span* span);

// Writes one frontend frame within the write timeout.
boost::asio::awaitable<std::expected<void, FrontendError>> send_frame(
    const nlohmann::json& frame, WebSocket& ws, Clock::duration write_timeout,
    const observability::log::Span* span);

// The member `key` of `value` when `value` is an object that has it.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The identifier filter for log fields.
std::optional<std::string> log_field(const nlohmann::json* value);
std::optional<std::string> log_field(std::optional<std::string_view> value);

// The single exit event of a bridge.
void log_exit(std::string_view winner, const std::expected<void, FrontendError>& outcome,
              const observability::log::Span* span);

// An event with fields that may be absent (absent ones are left out).
struct MaybeField {
  std::string_view name;
  std::optional<observability::log::Value> value;
};
void log_event(observability::log::Level level, std::string_view target,
               const observability::log::Span* span, std::string_view message,
               std::initializer_list<MaybeField> fields);

// Puts a server-side frontend WebSocket over `stream` (whose upgrade was
// already answered) into its open state with the frontend settings.
boost::asio::awaitable<std::shared_ptr<WebSocket>> open_frontend(
    const boost::asio::any_io_executor& strand, std::unique_ptr<net::stream::ByteStream> stream);

// The bridge after the upgrade: limits check, race, exit event, close.
boost::asio::awaitable<std::expected<void, FrontendError>> run_authenticated(
    std::shared_ptr<WebSocket> frontend, Limits limits, std::optional<accounts::SessionGuard> guard,
    Connection connection, std::string user_id, const observability::log::Span* span);

}  // namespace qor::ingress::bridge
