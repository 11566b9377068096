#include "process/shutdown.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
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
  if (!ec) stopping_ = true;
  co_return ec ? 0 : number;
}

namespace {
// A second listener of both signals that lives until the process exits. The
// default action comes back only when a signal's last listener goes, so with
// this one in place the removal of ours leaves no moment in which a signal
// kills the process; what it receives nobody reads.
struct Absorber {
  boost::asio::io_context context;
  boost::asio::signal_set signals{context, SIGINT, SIGTERM};
};
}  // namespace

ShutdownSignals::~ShutdownSignals() {
  if (!stopping_) return;
  // Made before our own listeners are removed (members go after this body),
  // and never freed: it must outlast every other object of the process.
  static Absorber* const absorber = new Absorber();
  (void)absorber;
}

}  // namespace qor::process
