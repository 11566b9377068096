#pragma once
// The task of one admitted connection: its SSH server session runs on a
// thread of its own (key exchange, authentication, channel requests), and
// this task watches it on the ingress's executor: the deadline until
// authentication, the shutdown signal, and the end of the session. Internal
// to this folder. Includes Asio.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "async/watched.hpp"
#include "ingress/ssh/channel.hpp"
#include "ingress/ssh/connection.hpp"

struct ssh_session_struct;

namespace qor::ingress::ssh {

namespace detail {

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
};

boost::asio::awaitable<void> run_connection(ConnectionArgs args);

}  // namespace detail
}  // namespace qor::ingress::ssh
