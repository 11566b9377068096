#pragma once
// The SSH client toward the SSH server inside an environment, over an
// already open byte stream (the ingress stream to the environment's SSH port).
//
// libssh's client API is blocking and wants a file descriptor, so each backend
// session runs on a thread of its own (owned by a ThreadGroup, which stops
// and joins it) that owns the libssh session; the
// environment stream is bridged to that thread through a socket pair, whose
// other end the shared byte relay pumps (`net::stream::relay`). The
// coroutine side reaches the session only through two bounded queues: the
// channel's events (backend to user) and one command at a time (user to
// backend).
//
//   auto opened = co_await BackendSession::open(std::move(stream), params);
//   if (!opened) report(opened.error());
//   auto event = co_await (*opened)->next_event();        // data, EOF, exit status, ...
//   auto sent = co_await (*opened)->send(BackendCommand::data("ls\n"));
//   (*opened)->disconnect("terminal closed");
//
// Dropping the session stops the pump and the thread at once; nothing of it
// outlives the handle for longer than libssh needs to notice its socket is
// gone.

#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ingress/ssh/keys.hpp"
#include "net/stream/byte_stream.hpp"

namespace qor::async {
class Event;
}  // namespace qor::async

namespace qor::ingress::ssh {

class ThreadGroup;

// The backend host-key pins of one backend connection. A presented host
// certificate is refused whatever it certifies; a plain key is accepted when a
// pin has the same algorithm and the same public-key material (the pin's
// comment plays no part, and an RSA pin matches whichever RSA signature
// algorithm the key exchange used).
class BackendVerifier {
 public:
  explicit BackendVerifier(std::vector<Key> pins) : pins_(std::move(pins)) {}
  bool accepts(ssh_key presented) const;

 private:
  std::vector<Key> pins_;
};

// Why the backend side failed, in the terms of the SSH ingress's error.
struct BackendFailure {
  enum class Kind : std::uint8_t { Forbidden, Protocol, Io, Target };
  Kind kind = Kind::Protocol;
  std::string text;  // the library's error (Protocol), the I/O error (Io), the cause (Target)

  static BackendFailure protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static BackendFailure target(std::string text) { return {Kind::Target, std::move(text)}; }
  static BackendFailure forbidden() { return {Kind::Forbidden, {}}; }
};

// What the backend terminal is opened with.
struct BackendParams {
  std::string user;
  Key key;                // the backend login key (private)
  std::vector<Key> pins;  // the pinned backend host keys
  std::string term;
  std::uint32_t columns = 80;
  std::uint32_t rows = 24;
  // Bounds libssh's own waits during the set-up; the caller's deadline races
  // the whole set-up anyway.
  std::chrono::seconds setup_timeout{60};
  // The owner of the session's thread (the listener's); without one, a
  // group of the execution context owns it, joined when the context shuts
  // down.
  std::shared_ptr<ThreadGroup> threads;
};

// One event of the backend session channel, in arrival order.
struct BackendEvent {
  enum class Kind : std::uint8_t {
    Data,
    ExtendedData,  // `code` is the data type code
    Eof,
    Close,
    ExitStatus,     // `code` is the exit status
    ExitSignal,     // `text` is the signal name
    ShellRejected,  // the failure reply to the shell request
  };
  Kind kind = Kind::Data;
  std::string bytes;
  std::uint32_t code = 0;
  std::string text;
  bool core_dumped = false;
  std::string message;
  std::string language;
};

// One action on the backend session channel.
struct BackendCommand {
  enum class Kind : std::uint8_t { Data, Eof, Close, Signal, WindowChange };
  Kind kind = Kind::Data;
  std::string bytes;  // data; the signal name
  std::uint32_t columns = 0, rows = 0, pixel_width = 0, pixel_height = 0;

  static BackendCommand data(std::string bytes) { return {Kind::Data, std::move(bytes)}; }
  static BackendCommand eof() { return {Kind::Eof, {}}; }
  static BackendCommand close() { return {Kind::Close, {}}; }
  static BackendCommand signal(std::string name) { return {Kind::Signal, std::move(name)}; }
  static BackendCommand window_change(std::uint32_t c, std::uint32_t r, std::uint32_t pw,
                                      std::uint32_t ph) {
    return {Kind::WindowChange, {}, c, r, pw, ph};
  }
};

class BackendSession {
 public:
  struct Core;
  BackendSession(std::shared_ptr<Core> core, std::shared_ptr<void> pump);
  ~BackendSession();
  BackendSession(const BackendSession&) = delete;
  BackendSession& operator=(const BackendSession&) = delete;

  // Connects an SSH client over `stream`, checks the host key against the
  // pins before anything else, logs in by public key, opens a session
  // channel, obtains a terminal and sends the shell request (its reply comes
  // later as an event when it is a failure). Failures: Protocol (connection,
  // key exchange, refused host key "Unknown server key", channel, requests),
  // Forbidden (login refused), Target "backend rejected terminal allocation".
  // Once the stream's route cancellation (`route_cancelled()`) is set, the
  // stream is cut and the session ends as if its transport broke.
  [[nodiscard]] static boost::asio::awaitable<
      std::expected<std::unique_ptr<BackendSession>, BackendFailure>>
  open(std::unique_ptr<net::stream::ByteStream> stream, BackendParams params);

  // The next event of the backend channel; nothing once the backend session
  // has ended (its events before that all come first).
  [[nodiscard]] boost::asio::awaitable<std::optional<BackendEvent>> next_event();
  // The next event if it is there already, without waiting: true with the
  // event, or with nothing once the session has ended; false when the next
  // event has not come yet. Never while a `next_event()` waits.
  bool try_next_event(std::optional<BackendEvent>& out);
  // Performs one action, waiting for the channel window as needed; Protocol
  // with the library's error when it cannot.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, BackendFailure>> send(
      BackendCommand command);
  // Disconnects the backend (reason 11, by application) with `description`;
  // does not wait.
  void disconnect(std::string description);

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<void> pump_;  // stops the byte pump when dropped
};

}  // namespace qor::ingress::ssh
