#pragma once
// Waiting for the end of the process's life.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace qor::process {

// SIGINT and SIGTERM, listened to from construction to destruction: a
// signal that arrives before wait() starts is kept for it, not lost (a
// supervisor may stop the process the moment it says it is listening), and
// signals after the first are absorbed while the object lives. Before
// construction and after destruction the signals keep their default action.
class ShutdownSignals {
 public:
  explicit ShutdownSignals(const boost::asio::any_io_executor& executor);
  // Once a stop signal has come, SIGINT and SIGTERM stay absorbed for the
  // rest of the process's life: the stop is under way, and a second signal
  // during the teardown that follows must not turn it into a kill (the
  // listeners' own removal would restore the default action).
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Completes on the first SIGINT or SIGTERM since construction, at once if
  // it came already. When the listeners could not be installed it completes
  // at once, so that the caller begins its shutdown rather than waiting
  // forever. Gives the signal's number, 0 when there were no listeners.
  // Reports nothing.
  boost::asio::awaitable<int> wait();

 private:
  boost::asio::signal_set signals_;
  bool installed_ = false;
  bool received_ = false;
};

}  // namespace qor::process
