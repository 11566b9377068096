#pragma once
// The task of one admitted connection: its SSH server session runs on a
// thread of its own (key exchange, authentication, channel requests), and
// this task watches it on the ingress's executor: the deadline until
// authentication, the listener's request to give way, the shutdown signal,
// and the end of the session. Internal
// to this folder. Includes Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "async/watched.hpp"
#include "ingress/ssh/channel.hpp"
#include "ingress/ssh/connection.hpp"

struct ssh_session_struct;

namespace qor::ingress::ssh {

namespace detail {

// A connection's place in the listener's admission, shared by its task and
// the listener: the task reports its login here, and the listener may ask
// a connection that has not authenticated to give way to a newcomer (it is
// then closed as at its deadline). The listener's own kind of slot gives
// its permit back when the last holder lets go.
class ConnectionSlot {
 public:
  virtual ~ConnectionSlot() = default;
  // The connection has authenticated; called once, from its task.
  virtual void authenticated() = 0;
  // Asks the connection to give way; from any thread.
  void displace();
  bool displaced() const;
  // `wake` runs when the connection is asked to give way (at once when it
  // was asked already), on the asking thread; it must only hand work off.
  void on_displaced(std::function<void()> wake);

 private:
  mutable std::mutex mutex_;
  bool displaced_ = false;
  std::function<void()> wake_;
};

struct ConnectionArgs {
  // An accepted server session (the socket set, nothing exchanged yet);
  // the task owns and frees it.
  ssh_session_struct* session = nullptr;
  Connection connection;
  std::chrono::steady_clock::time_point deadline;
  // The ingress's stop value: any change closes the session.
  async::WatchReceiver<bool> shutdown;
  SessionTaskFn session_task;
  // Where the session task runs.
  boost::asio::any_io_executor executor;
  // Its place in the listener's admission (none in tests that run a
  // connection alone).
  std::shared_ptr<ConnectionSlot> slot;
};

boost::asio::awaitable<void> run_connection(ConnectionArgs args);

}  // namespace detail
}  // namespace qor::ingress::ssh
