#include "process/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace qor::process {

boost::asio::awaitable<void> shutdown_signal() {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) co_return;
  signals.add(SIGINT, ec);
  if (ec) co_return;
  co_await signals.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace qor::process
