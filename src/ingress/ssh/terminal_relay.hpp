#pragma once
// The terminal relay: joins the user's session channel and the backend
// session channel until either side ends. Two directions, each forwarding
// one event at a time and waiting until its write was accepted (the writers
// wait for the peer's channel window) before it reads the next; data events
// that are already waiting behind a data event go with it in one write (up
// to kJoinedData bytes), so a backlog that piles up while a write is under
// way leaves in one piece rather than one terminal read at a time. Both run
// in the caller's task, and the first to end ends the relay (the other is
// abandoned with whatever it had in progress).
//
//   auto ended = co_await relay_terminal(user_channel, *backend);
//
// User to backend: data, EOF, close (then done), "signal" and
// "window-change"; everything else is dropped. Backend to user: data,
// extended data, EOF, close (then done), "exit-status", "exit-signal" (its
// failure ignored); a failure reply to the shell request ends the relay with
// Target "backend rejected shell"; the end of the backend session closes the
// user's channel.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/ssh/backend_client.hpp"

namespace qor::ingress::ssh {

// The most data one write of the relay carries.
inline constexpr std::size_t kJoinedData = 256 * 1024;

// One event of the user's session channel as the relay sees it.
struct UserEvent {
  enum class Kind : std::uint8_t { Data, Eof, Close, Signal, WindowChange, Other };
  Kind kind = Kind::Other;
  std::string bytes;  // data; the signal name
  std::uint32_t columns = 0, rows = 0, pixel_width = 0, pixel_height = 0;
};

// The user's side of the terminal: the session channel's event stream and
// writer, and the server session handle for the exit signal.
class UserChannel {
 public:
  virtual ~UserChannel() = default;
  // The next event; nothing once the channel or its session is gone.
  virtual boost::asio::awaitable<std::optional<UserEvent>> next_event() = 0;
  // The next event if it is there already: true with it (or with nothing
  // once the channel is gone), false when it has not come yet.
  virtual bool try_next_event(std::optional<UserEvent>& out) = 0;
  // Each fails with the library's error text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> data(std::string bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> extended_data(
      std::uint32_t code, std::string_view bytes) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> eof() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> close() = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> exit_status(
      std::uint32_t status) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> exit_signal(
      std::string signal, bool core_dumped, std::string message, std::string language) = 0;
};

// Runs until either direction ends; its result is that direction's.
[[nodiscard]] boost::asio::awaitable<std::expected<void, BackendFailure>> relay_terminal(
    UserChannel& user, BackendSession& backend);

}  // namespace qor::ingress::ssh
