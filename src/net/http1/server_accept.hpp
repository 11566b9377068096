#pragma once
// What the loops' accept tasks share with the server's accept loop, for a
// server whose loops accept for themselves (Server::serve_on). Internal to
// the HTTP/1.1 server.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "async/exclusive_wakeup.hpp"
#include "net/http1/server.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1 {

// What the loops' accept tasks share with the accept loop that waits for
// them.
struct Server::LoopAccepts {
  LoopAccepts(const ServerStrand& executor, std::shared_ptr<detail::LoopLoad> load,
              boost::asio::ip::tcp protocol)
      : ended(executor, boost::asio::steady_timer::time_point::max()),
        load(std::move(load)),
        protocol(protocol) {}
  LoopAccepts(const LoopAccepts&) = delete;
  LoopAccepts& operator=(const LoopAccepts&) = delete;

  // A descriptor of `listener`, registered in `loop`'s reactor so that a
  // new connection wakes one loop only where that can be had; nothing if
  // the descriptor, or the loop's reactor (made on its first use), cannot
  // be had, with the reason in `why`.
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_on(
      int listener, const boost::asio::any_io_executor& loop,
      std::optional<async::ExclusiveWait>& exclusive, ErrorCode& why) const;

  // Ends every loop's accepting: each loop closes its descriptor, which
  // ends its wait. From any thread.
  void stop();

  // One per accepting loop, each used only on its loop after the start,
  // and that loop's executor.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::vector<boost::asio::any_io_executor> loops;
  // Cancelled, on the server's strand, when a loop's accept fails for good.
  boost::asio::steady_timer ended;
  std::optional<ErrorCode> failure;  // on the server's strand
  std::atomic<bool> stopping{false};
  std::shared_ptr<detail::LoopLoad> load;
  const boost::asio::ip::tcp protocol;
};

}  // namespace qor::net::http1
