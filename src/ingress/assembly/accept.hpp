#pragma once
// What the ingress's listener tasks share: the stop signal the run loop sends
// once when it begins to drain, the accept that backs off on errors instead
// of ending, and the wait that takes whichever of the two comes first.
// Includes Asio: include it only where listeners run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qor::ingress::assembly {

// ---- Stop signal: one writer, any number of readers of the newest value ----

namespace detail {
struct StopState;
struct StopSlot;
}  // namespace detail

class StopReceiver {
 public:
  StopReceiver(StopReceiver&&) noexcept = default;
  StopReceiver& operator=(StopReceiver&&) noexcept = default;
  ~StopReceiver();

  // A further reader; it has seen what this one has seen.
  StopReceiver clone() const;
  // The newest value.
  bool value() const;
  // Waits until a value newer than the last one seen by this reader was sent,
  // or the sender is gone; true while the sender still exists. Returns at
  // once when either already happened. Cancellable; a change that arrives
  // while the wait is being cancelled is seen by the next wait.
  boost::asio::awaitable<bool> changed();

 private:
  friend class StopSender;
  StopReceiver(std::shared_ptr<detail::StopState> state, std::uint64_t seen);
  std::shared_ptr<detail::StopState> state_;
  std::shared_ptr<detail::StopSlot> slot_;
  std::uint64_t seen_ = 0;
};

class StopSender {
 public:
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  // Gone: every reader's wait ends.
  ~StopSender();

  void send(bool value);
  // Creates the signal with `value`: the sender and the first reader.
  static std::pair<StopSender, StopReceiver> make(boost::asio::any_io_executor executor,
                                                  bool value);

 private:
  explicit StopSender(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

// ---- Accepting ----

// One accepted connection; no socket only when the accept was cancelled.
struct Accepted {
  std::optional<boost::asio::ip::tcp::socket> socket;
  boost::asio::ip::tcp::endpoint peer;
};

// The sleeps after consecutive accept failures: 10 ms, doubling up to 1 s.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kMax{1000};
  std::chrono::milliseconds current() const { return delay_; }
  void grow() { delay_ = std::min(delay_ * 2, kMax); }

 private:
  std::chrono::milliseconds delay_ = kFirst;
};

// The next connection of `listener`; never an error. An interrupted accept is
// retried at once; any other failure is logged as "TCP accept failed;
// retrying" (fields error, listener = `name`, backoff_ms) and retried after
// the back-off. The accepted socket has a strand of its own.
boost::asio::awaitable<Accepted> accept_with_backoff(boost::asio::ip::tcp::acceptor& listener,
                                                     std::string name);

// The stop signal changed (or its sender is gone).
struct StopChanged {
  bool sender_alive = false;
};
using Woken = std::variant<StopChanged, Accepted>;

// Whichever comes first of a change of `stop` and the next connection of
// `listener`; each wake-up starts at a randomly chosen one so that neither
// has priority.
boost::asio::awaitable<Woken> shutdown_or_accept(StopReceiver& stop,
                                                 boost::asio::ip::tcp::acceptor& listener,
                                                 std::string name);

}  // namespace qor::ingress::assembly
