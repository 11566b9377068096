#pragma once
// What the ingress's listener tasks share: the stop value the run loop sends
// once when it begins to drain (a watched value), the accept that backs off
// on errors instead of ending, and the wait that takes whichever of the two
// comes first.
// Includes Asio: include it only where listeners run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "async/watched.hpp"
#include "async/workers.hpp"

namespace qor::ingress::assembly {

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
// the back-off. The accepted socket has a strand of its own, or with
// `workers` the next worker loop in turn as its home.
boost::asio::awaitable<Accepted> accept_with_backoff(boost::asio::ip::tcp::acceptor& listener,
                                                     std::string name,
                                                     async::Workers* workers = nullptr);

// The stop value changed (or its sender is gone).
struct StopChanged {
  bool sender_alive = false;
};
using Woken = std::variant<StopChanged, Accepted>;

// Whichever comes first of a change of `stop` and the next connection of
// `listener`; each wake-up starts at a randomly chosen one so that neither
// has priority.
boost::asio::awaitable<Woken> shutdown_or_accept(async::WatchReceiver<bool>& stop,
                                                 boost::asio::ip::tcp::acceptor& listener,
                                                 std::string name,
                                                 async::Workers* workers = nullptr);

}  // namespace qor::ingress::assembly
