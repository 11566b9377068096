#pragma once
// The SSH terminal listener: bound at start-up from the side configuration
// (all keys, pins and grants checked first), then served until the ingress
// shuts down. Every admitted TCP connection runs one SSH server session on a
// thread of its own, and each terminal's backend client another; the
// listener owns those threads and its drain joins them. The accept loop, the
// deadline until authentication and the closing on shutdown run on the
// ingress's executor, on a strand of the listener's.
// Includes Asio: include it only from the assembly and tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "async/watched.hpp"
#include "ingress/ssh/channel.hpp"
#include "ingress/ssh/config.hpp"
#include "ingress/ssh/error.hpp"

namespace qor::ingress::ssh {

namespace detail {
struct ServerKeys;  // the SSH library's server settings (listener.cpp)
}  // namespace detail

class ThreadGroup;

class SshListener {
 public:
  // The start-up rules in order (timeouts and max_connections, their
  // representability, backend user, host key, backend key, host-key pins,
  // both grant lists, the emptiness rule, agent grants need `agent_api`),
  // then the TCP bind (Io). `ingress` admits each connection (its client
  // list and readiness); with a null one (tests of the start-up rules) none
  // is admitted. `session_task` runs each accepted session channel:
  // run_session unless a test gives its own.
  [[nodiscard]] static boost::asio::awaitable<std::expected<SshListener, Error>> bind(
      SshConfig config, std::shared_ptr<const server::Ingress> ingress,
      std::shared_ptr<const agent::AgentApi> agent_api, SessionTaskFn session_task = {});

  // Accepts until the shutdown value changes or its sender is gone, then
  // waits for every connection task, each of which closes its session at
  // that change, and joins every session and backend thread; Io when
  // accepting fails. Admits at most max_connections at once, and of those
  // only part that have not authenticated, a few per source address
  // (admission.hpp); what the limits turn away is logged.
  [[nodiscard]] static boost::asio::awaitable<std::expected<void, Error>> serve(
      SshListener listener, async::WatchReceiver<bool> shutdown);

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  const std::shared_ptr<const Settings>& settings() const { return settings_; }
  // The owner of the listener's session and backend threads.
  const std::shared_ptr<ThreadGroup>& threads() const { return threads_; }

  SshListener(SshListener&&) noexcept;
  SshListener& operator=(SshListener&&) noexcept;
  ~SshListener();

 private:
  SshListener(boost::asio::ip::tcp::acceptor acceptor);
  // serve, on `owner`: the strand that accepts and owns the admission.
  static boost::asio::awaitable<std::expected<void, Error>> serve_owned(
      SshListener listener, async::WatchReceiver<bool> shutdown,
      boost::asio::strand<boost::asio::any_io_executor> owner);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const detail::ServerKeys> server_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<ThreadGroup> threads_;
  std::shared_ptr<const server::Ingress> ingress_;
  std::shared_ptr<const agent::AgentApi> agent_api_;
  SessionTaskFn session_task_;
};

}  // namespace qor::ingress::ssh
