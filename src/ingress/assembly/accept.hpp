#pragma once
// What the ingress's listener tasks share: the stop value the run loop sends
// once when it begins to drain (a watched value), the accept that backs off
// on errors instead of ending, and the loop that accepts until the stop.
// Includes Asio: include it only where listeners run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "async/watched.hpp"
#include "async/workers.hpp"

namespace qor::ingress::assembly {

// One accepted connection; no socket only when the accept was cancelled.
struct Accepted {
  std::optional<boost::asio::ip::tcp::socket> socket;
  boost::asio::ip::tcp::endpoint peer;
};

// The next connection of `listener`; never an error. An interrupted accept is
// retried at once; any other failure is logged as "TCP accept failed;
// retrying" (fields error, listener = `name`, backoff_ms) and retried after
// the back-off: 10 ms after the first failure in a row, doubling up to 1 s.
// The accepted socket has a strand of its own, or with `workers` the next
// worker loop in turn as its home.
boost::asio::awaitable<Accepted> accept_with_backoff(boost::asio::ip::tcp::acceptor& listener,
                                                     std::string name,
                                                     async::Workers* workers = nullptr);

// How an accept loop ended: `stop` turned true or its sender is gone, or the
// loop's wait was cancelled.
enum class AcceptLoopEnd { stopped, cancelled };

// Accepts connections of `listener` (as accept_with_backoff) and hands each
// to `adopt` until `stop` turns true or its sender is gone, or the wait is
// cancelled. The stop wait runs beside the accepts for the loop's whole life
// instead of being raced anew for every connection: a busy listener cannot
// starve it, and an accept costs no race (child coroutines, executor copies)
// of its own.
boost::asio::awaitable<AcceptLoopEnd> accept_until_stop(
    async::WatchReceiver<bool>& stop, boost::asio::ip::tcp::acceptor& listener, std::string name,
    async::Workers* workers, const std::function<void(boost::asio::ip::tcp::socket)>& adopt);

}  // namespace qor::ingress::assembly
