#include "process/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace qor::process {

ShutdownSignals::ShutdownSignals(const boost::asio::any_io_executor& executor)
    : signals_(executor) {
  boost::system::error_code ec;
  signals_.add(SIGTERM, ec);
  if (!ec) signals_.add(SIGINT, ec);
  installed_ = !ec;
}

boost::asio::awaitable<int> ShutdownSignals::wait() {
  if (!installed_) co_return 0;
  boost::system::error_code ec;
  const int number =
      co_await signals_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!ec) received_ = true;
  co_return ec ? 0 : number;
}

ShutdownSignals::~ShutdownSignals() {
  if (!received_) return;
  boost::system::error_code ignored;
  signals_.clear(ignored);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGTERM, &ignore, nullptr);
  sigaction(SIGINT, &ignore, nullptr);
}

}  // namespace qor::process
