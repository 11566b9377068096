#include "ingress/ssh/listener.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>

#include "agent/core/identity.hpp"
#include "async/accept.hpp"
#include "async/failure.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "base/clock.hpp"
#include "ingress/config/ip_address.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/ssh/backend_terminal.hpp"
#include "ingress/ssh/connection_task.hpp"
#include "ingress/ssh/session.hpp"
#include "ingress/ssh/threads.hpp"
#include "observability/log.hpp"
#include "transport/socket_address.hpp"
#include "transport/tcp_listen.hpp"

namespace asio = boost::asio;

namespace qor::ingress::ssh {

namespace detail {

// The SSH library's server settings: the library's defaults with the host
// key set and configuration files never read. Public-key-only
// authentication is set on each session as it is accepted.
struct ServerKeys {
  ssh_bind bind = nullptr;
  ~ServerKeys() {
    if (bind != nullptr) ssh_bind_free(bind);
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

bool representable(std::uint64_t seconds) {
  return base::fits_after(Clock::now(), std::chrono::duration<std::uint64_t>(seconds));
}

// One connection's task. The permit goes back when the task has ended; a
// failure is logged here, as a warning of the listener's.
asio::awaitable<void> own_connection(detail::ConnectionArgs args,
                                     async::ConnectionPermits::Permit permit) {
  std::exception_ptr error;
  try {
    co_await detail::run_connection(std::move(args));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    QOR_WARN(kLogTarget, "SSH connection task failed",
             {"error", async::describe_failure(error, "connection task failed")});
  }
  (void)permit;
}

}  // namespace

SshListener::SshListener(asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}
SshListener::SshListener(SshListener&&) noexcept = default;
SshListener& SshListener::operator=(SshListener&&) noexcept = default;
SshListener::~SshListener() = default;

asio::ip::tcp::endpoint SshListener::local_endpoint() const {
  boost::system::error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  return endpoint;
}

asio::awaitable<std::expected<SshListener, Error>> SshListener::bind(
    SshConfig config, std::shared_ptr<const server::Ingress> ingress,
    std::shared_ptr<const agent::AgentApi> agent_api, SessionTaskFn session_task) {
  using Out = std::expected<SshListener, Error>;
  const auto fail = [](Error e) { return Out(std::unexpect, std::move(e)); };
  if (config.connect_timeout_seconds == 0 || config.auth_timeout_seconds == 0 ||
      config.max_connections == 0 || config.max_connections > kMaxConnectionsLimit) {
    co_return fail(Error::invalid("SSH timeouts and max_connections must be positive"));
  }
  if (!representable(config.connect_timeout_seconds) ||
      !representable(config.auth_timeout_seconds)) {
    co_return fail(Error::invalid("SSH timeout is too large"));
  }
  if (auto ok = ::qor::agent::identifier(config.backend_user, "SSH backend user"); !ok) {
    co_return fail(Error::invalid(ok.error()));
  }
  auto host_key = Key::load_private_file(config.host_key);
  if (!host_key) co_return fail(Error::invalid("cannot load SSH host private key"));
  auto backend_key = Key::load_private_file(config.backend_key);
  if (!backend_key) co_return fail(Error::invalid("cannot load backend SSH private key"));
  std::vector<Key> pins;
  for (const auto& line : config.backend_host_keys) {
    auto key = Key::parse_public_line(line);
    if (!key) co_return fail(Error::invalid("invalid backend SSH host key"));
    pins.push_back(std::move(*key));
  }
  auto inline_grants = Grants::load(config.inline_authorized_keys);
  if (!inline_grants) co_return fail(inline_grants.error());
  auto agent_grants = Grants::load(config.agent_authorized_keys);
  if (!agent_grants) co_return fail(agent_grants.error());
  if (pins.empty() || (inline_grants->empty() && agent_grants->empty())) {
    co_return fail(Error::invalid("SSH requires authorized clients and backend host-key pins"));
  }
  if (!agent_grants->empty() && !agent_api) {
    co_return fail(Error::invalid("managed SSH requires QOR_AGENT_CONFIG"));
  }

  auto server = std::make_shared<detail::ServerKeys>();
  server->bind = ssh_bind_new();
  if (server->bind == nullptr) co_return fail(Error::protocol("cannot create the SSH server"));
  const int no = 0;
  if (ssh_bind_options_set(server->bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK) {
    co_return fail(Error::protocol(ssh_get_error(server->bind)));
  }
  ssh_key host_copy = ssh_key_dup(host_key->get());
  if (host_copy == nullptr ||
      ssh_bind_options_set(server->bind, SSH_BIND_OPTIONS_IMPORT_KEY, host_copy) != SSH_OK) {
    if (host_copy != nullptr) ssh_key_free(host_copy);
    co_return fail(Error::invalid("cannot load SSH host private key"));
  }

  const auto address = transport::SocketAddress::parse(config.bind);
  if (!address) co_return fail(Error::invalid(kInvalidConfig));
  const auto executor = co_await asio::this_coro::executor;
  auto acceptor = transport::bind_tcp_listener(executor, transport::to_tcp_endpoint(*address),
                                               asio::socket_base::max_listen_connections);
  if (!acceptor) co_return fail(Error::io(transport::system_error_text(acceptor.error())));

  auto settings = std::make_shared<Settings>();
  settings->backend_user = config.backend_user;
  settings->backend_host_keys = std::move(pins);
  settings->connect_timeout = std::chrono::seconds(config.connect_timeout_seconds);
  settings->auth_timeout = std::chrono::seconds(config.auth_timeout_seconds);
  settings->backend_key = std::move(*backend_key);
  settings->inline_grants = std::move(*inline_grants);
  settings->agent_grants = std::move(*agent_grants);
  settings->max_connections = config.max_connections;
  warn_any_tenant_grants(*settings);

  SshListener listener(std::move(*acceptor));
  listener.server_ = std::move(server);
  listener.settings_ = std::move(settings);
  listener.threads_ = std::make_shared<ThreadGroup>();
  listener.ingress_ = std::move(ingress);
  listener.agent_api_ = std::move(agent_api);
  listener.session_task_ = session_task ? std::move(session_task) : [](SessionStart start) {
    return run_session(std::move(start));
  };
  co_return Out(std::move(listener));
}

asio::awaitable<std::expected<void, Error>> SshListener::serve(
    SshListener listener, async::WatchReceiver<bool> shutdown) {
  using Out = std::expected<void, Error>;
  const auto executor = co_await asio::this_coro::executor;
  auto permits = std::make_shared<async::ConnectionPermits>(listener.settings_->max_connections);
  // The connection tasks; the listener's end joins them.
  async::TaskGroup connections{kLogTarget};

  boost::system::error_code ec;
  const auto local = listener.acceptor_.local_endpoint(ec);
  if (ec) co_return Out(std::unexpect, Error::io(transport::system_error_text(ec)));
  {
    const std::string address =
        local.address().is_v6()
            ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
            : local.address().to_string() + ":" + std::to_string(local.port());
    QOR_INFO(kLogTarget, "SSH terminal listener serving", {"address", address});
  }

  // Admission: the peer, the ingress's readiness, a free permit; a refused
  // connection is closed without any SSH data. An accept that fails for a
  // momentary lack of resources (the open-file limit among them) is logged
  // and tried again after a pause, as on the other listeners: a burst of
  // clients must not end the listener and with it the ingress. Any other
  // failed accept ends the listener.
  async::AcceptOptions options;
  options.retry.retried = &async::transient_accept_error;
  options.retry.first = std::chrono::milliseconds(10);
  options.retry.max = std::chrono::milliseconds(1000);
  options.retry.failed = [](const boost::system::error_code& ec, std::chrono::milliseconds pause) {
    QOR_WARN(kLogTarget, "TCP accept failed; retrying", {"error", ec.message()},
             {"listener", "ingress-ssh"},
             {"backoff_ms", static_cast<std::uint64_t>(pause.count())});
  };
  options.unserved = true;
  options.admit = [ingress = listener.ingress_](const asio::ip::tcp::endpoint& peer) {
    auto ip = config::IpAddress::parse(
        peer.address().is_v6() && peer.address().to_v6().is_v4_mapped()
            ? asio::ip::make_address_v4(asio::ip::v4_mapped, peer.address().to_v6()).to_string()
            : peer.address().to_string());
    return ingress && ip && ingress->peer_allowed(*ip) && ingress->ready();
  };
  options.permits = permits;
  std::function<void(asio::ip::tcp::socket, async::ConnectionPermits::Permit)> adopt =
      [&listener, &shutdown, &connections, executor](asio::ip::tcp::socket socket,
                                                     async::ConnectionPermits::Permit permit) {
        ssh_session session = ssh_new();
        if (session == nullptr) return;
        const int no = 0;
        // The library's own timeout must never end the key exchange before the
        // connection deadline does.
        const long timeout = static_cast<long>(listener.settings_->auth_timeout.count()) + 60;
        (void)ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
        (void)ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
        boost::system::error_code ec;
        const int fd = socket.release(ec);
        if (ec || ssh_bind_accept_fd(listener.server_->bind, session, fd) != SSH_OK) {
          ssh_free(session);
          if (!ec) ::close(fd);
          return;
        }

        detail::ConnectionArgs args{.session = session, .shutdown = shutdown.clone()};
        args.connection.ingress = listener.ingress_;
        args.connection.agent_api = listener.agent_api_;
        args.connection.settings = listener.settings_;
        args.connection.threads = listener.threads_;
        args.deadline = base::saturating_after(Clock::now(), listener.settings_->auth_timeout);
        args.session_task = listener.session_task_;
        args.executor = executor;
        connections.spawn(asio::make_strand(executor),
                          own_connection(std::move(args), std::move(permit)));
      };
  // Accepting ends at any change of the shutdown value (or its sender's
  // end), or at the first failed accept.
  std::optional<Error> failure;
  auto woken = co_await async::first_of(
      shutdown.changed(), async::accept_each(listener.acceptor_, std::move(options), adopt));
  if (woken.index() == 1) {
    failure = Error::io(transport::system_error_text(std::get<1>(woken)));
  }

  boost::system::error_code ignored;
  listener.acceptor_.close(ignored);
  if (failure) {
    // The connections go with the listener: their threads are asked to
    // stop, and joined.
    co_await listener.threads_->join();
    co_return Out(std::unexpect, std::move(*failure));
  }
  // Shutdown: every connection task ends first (each closes its session
  // and waits for its session task; the last one's permit wakes this wait),
  // then every thread is joined.
  co_await permits->idle();
  co_await connections.join();
  co_await listener.threads_->join();
  co_return Out();
}

}  // namespace qor::ingress::ssh
