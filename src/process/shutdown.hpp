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
// construction the signals keep their default action, and after destruction
// too unless a stop began (a signal came, or `stopping` was called).
class ShutdownSignals {
 public:
  explicit ShutdownSignals(const boost::asio::any_io_executor& executor);
  // Once a stop has begun, SIGINT and SIGTERM stay absorbed for the rest of
  // the process's life: a signal during the teardown that follows must not
  // turn it into a kill (the listeners' own removal would restore the
  // default action).
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Completes on the first SIGINT or SIGTERM since construction, at once if
  // it came already. When the listeners could not be installed it completes
  // at once, so that the caller begins its shutdown rather than waiting
  // forever. Gives the signal's number, 0 when there were no listeners.
  // Reports nothing.
  boost::asio::awaitable<int> wait();

  // A stop that no signal started (the accept loop or the ingress ended) is
  // a stop all the same: from here on SIGINT and SIGTERM are absorbed for
  // the rest of the process's life, as after a stop signal, so that one
  // sent during the teardown cannot turn the stop's own report and exit
  // status into a kill.
  void stopping() { stopping_ = true; }

 private:
  boost::asio::signal_set signals_;
  bool installed_ = false;
  // A stop signal came, or `stopping` was called.
  bool stopping_ = false;
};

}  // namespace qor::process
