#pragma once
// The SSH terminal listener: bound at start-up from the side configuration
// (all keys, pins and grants checked first), then served until the ingress
// shuts down. Every admitted TCP connection runs one SSH server session on a
// thread of its own, and each terminal's backend client another; the
// listener owns those threads and its drain joins them. The accept loop, the
// deadline until authentication and the closing on shutdown run on the
// ingress's executor.
// Includes Asio: include it only from the assembly and tests.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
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
  // then the TCP bind (Io). `ingress` may be null only in tests that never
  // admit a connection through it.
  [[nodiscard]] static boost::asio::awaitable<std::expected<SshListener, Error>> bind(
      SshConfig config, std::shared_ptr<const server::Ingress> ingress,
      std::shared_ptr<const agent::AgentApi> agent_api);

  // Accepts until the shutdown value changes or its sender is gone, then
  // waits for every connection task, each of which closes its session at
  // that change, and joins every session and backend thread; Io when
  // accepting fails.
  [[nodiscard]] static boost::asio::awaitable<std::expected<void, Error>> serve(
      SshListener listener, async::WatchReceiver<bool> shutdown);

  boost::asio::ip::tcp::endpoint local_endpoint() const;
  const std::shared_ptr<const Settings>& settings() const { return settings_; }
  // The owner of the listener's session and backend threads.
  const std::shared_ptr<ThreadGroup>& threads() const { return threads_; }

  // Tests only: the session task started for an accepted session channel
  // (run_session unless replaced).
  void set_session_task(SessionTaskFn task) { session_task_ = std::move(task); }
  // Tests only: admit connections without asking the ingress.
  void set_admit_all(bool on) { admit_all_ = on; }

  SshListener(SshListener&&) noexcept;
  SshListener& operator=(SshListener&&) noexcept;
  ~SshListener();

 private:
  SshListener(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<const detail::ServerKeys> server_;
  std::shared_ptr<const Settings> settings_;
  std::shared_ptr<ThreadGroup> threads_;
  std::shared_ptr<const server::Ingress> ingress_;
  std::shared_ptr<const agent::AgentApi> agent_api_;
  SessionTaskFn session_task_;
  bool admit_all_ = false;
};

}  // namespace qor::ingress::ssh
