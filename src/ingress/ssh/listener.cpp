#include "ingress/ssh/listener.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <unistd.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent/core/identity.hpp"
#include "async/accept.hpp"
#include "async/failure.hpp"
#include "async/on_strand.hpp"
#include "async/race.hpp"
#include "async/task_group.hpp"
#include "base/clock.hpp"
#include "ingress/config/ip_address.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/ssh/admission.hpp"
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
using tcp = asio::ip::tcp;
using Owner = asio::strand<asio::any_io_executor>;

// The shortest time between two warnings of the connection limits; what
// happens between them is counted into the next one.
constexpr std::chrono::seconds kLimitWarningInterval{10};

bool representable(std::uint64_t seconds) {
  return base::fits_after(Clock::now(), std::chrono::duration<std::uint64_t>(seconds));
}

// The peer's address as the admission counts it: an IPv4 client reached
// over an IPv6 socket is the same client.
std::string source_of(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

class Gate;

// The permit of an admitted connection, as its task holds it: the login is
// reported to the gate, and the last holder's release hands the end to it,
// both on the gate's strand.
class AdmittedSlot final : public detail::ConnectionSlot {
 public:
  AdmittedSlot(std::shared_ptr<Gate> gate, ConnectionId id) : gate_(std::move(gate)), id_(id) {}
  ~AdmittedSlot() override;
  void authenticated() override;

 private:
  std::shared_ptr<Gate> gate_;
  ConnectionId id_;
};

// The listener's admission and what it holds, on one strand (the owner):
// the accept loop hands it every arrival, the connection tasks their logins
// and ends. It keeps the newcomers that wait for a displaced connection's
// permit (their sockets), the live connections it may ask to give way, and
// the warning of the limits.
class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // Serves one admitted connection; dropping `slot` gives its permit back.
  using Start = std::function<void(std::shared_ptr<AdmittedSlot> slot, tcp::socket socket,
                                   Clock::time_point deadline)>;

  Gate(Owner owner, AdmissionLimits limits)
      : owner_(std::move(owner)), admission_(limits), timer_(owner_), later_timer_(owner_) {}

  const Owner& owner() const { return owner_; }

  // On the owner, from here on.
  void open(Start start) { start_ = std::move(start); }

  void arrive(tcp::socket socket, const std::string& source, Clock::time_point deadline) {
    if (!start_) return close_socket(socket);
    Admitted decision = admission_.admit(source, Clock::now());
    Newcomer fresh{std::move(socket), deadline};
    apply(decision, &fresh);
  }

  void on_authenticated(ConnectionId id) {
    if (auto decision = admission_.authenticated(id, Clock::now())) apply(*decision, nullptr);
  }

  void on_ended(ConnectionId id) {
    live_.erase(id);
    if (auto decision = admission_.ended(id)) apply(*decision, nullptr);
  }

  // No connection starts after this; the waiting newcomers are closed and
  // what the next warning would have said is said now.
  void close() {
    start_ = nullptr;
    for (auto& [id, newcomer] : waiting_) {
      admission_.drop_waiting(id);
      close_socket(newcomer.socket);
    }
    waiting_.clear();
    // Who was to give way closes with the listener anyway.
    later_.clear();
    later_timer_.cancel();
    timer_.cancel();
    if (report_.any()) warn();
  }

 private:
  struct Newcomer {
    tcp::socket socket;
    Clock::time_point deadline;
  };
  // What the limits turned away or displaced since the last warning.
  struct Report {
    std::uint64_t refused = 0;
    std::uint64_t refused_at_source = 0;
    std::uint64_t displaced = 0;
    bool any() const { return refused + displaced > 0; }
  };

  static void close_socket(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  // Carries out a decision about `fresh` (an arrival) or, without it, about
  // a newcomer that waits here.
  void apply(const Admitted& decision, Newcomer* fresh) {
    std::optional<Newcomer> newcomer;
    if (fresh != nullptr) {
      newcomer.emplace(std::move(*fresh));
    } else if (auto it = waiting_.find(decision.id); it != waiting_.end()) {
      newcomer.emplace(std::move(it->second));
      waiting_.erase(it);
    }
    switch (decision.kind) {
      case Admitted::Kind::Start: {
        auto slot = std::make_shared<AdmittedSlot>(shared_from_this(), decision.id);
        if (!newcomer || !start_) {
          // Nothing to serve: the slot's release gives the permit back.
          if (newcomer) close_socket(newcomer->socket);
          return;
        }
        live_[decision.id] = slot;
        start_(std::move(slot), std::move(newcomer->socket), newcomer->deadline);
        return;
      }
      case Admitted::Kind::Wait: {
        if (newcomer) waiting_.emplace(decision.id, std::move(*newcomer));
        if (decision.displace_at <= Clock::now()) {
          displace(decision.displaced);
        } else {
          displace_later(decision.displaced, decision.displace_at);
        }
        ++report_.displaced;
        noted();
        return;
      }
      case Admitted::Kind::Refuse:
        // Closed without any SSH exchange, as at any other refusal.
        if (newcomer) close_socket(newcomer->socket);
        ++report_.refused;
        if (decision.refusal == Admitted::Refusal::SourceLimit) ++report_.refused_at_source;
        noted();
        return;
    }
  }

  // Asks a live connection to give way. A slot already let go has its end
  // on its way here: the permit passes on then.
  void displace(ConnectionId id) {
    if (const auto it = live_.find(id); it != live_.end()) {
      if (auto slot = it->second.lock()) slot->displace();
    }
  }

  // The same at `at`; one timer serves every connection so marked, the
  // earliest first.
  void displace_later(ConnectionId id, Clock::time_point at) {
    const bool earliest = later_.empty() || at < later_.begin()->first;
    later_.emplace(at, id);
    if (!earliest) return;
    later_timer_.expires_at(at);
    later_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->displace_due();
    });
  }

  void displace_due() {
    const auto now = Clock::now();
    while (!later_.empty() && later_.begin()->first <= now) {
      const ConnectionId id = later_.begin()->second;
      later_.erase(later_.begin());
      displace(id);
    }
    if (later_.empty()) return;
    later_timer_.expires_at(later_.begin()->first);
    later_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->displace_due();
    });
  }

  // One warning at once, then at most one per interval with what happened
  // in it.
  void noted() {
    // The warning of this interval is due already.
    if (timer_armed_) return;
    const auto now = Clock::now();
    if (!last_warning_ || now - *last_warning_ >= kLimitWarningInterval) {
      warn();
      return;
    }
    timer_armed_ = true;
    timer_.expires_at(*last_warning_ + kLimitWarningInterval);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->timer_armed_ = false;
      if (!ec && self->report_.any()) self->warn();
    });
  }

  void warn() {
    const auto counts = admission_.counts();
    const auto& limits = admission_.limits();
    QOR_WARN(kLogTarget, "SSH connection limit reached", {"refused", report_.refused},
             {"refused_at_source_limit", report_.refused_at_source},
             {"displaced", report_.displaced}, {"authenticated", counts.authenticated},
             {"unauthenticated", counts.unauthenticated + counts.waiting},
             {"closing", counts.closing}, {"max_connections", limits.total},
             {"unauthenticated_limit", limits.unauthenticated}, {"source_limit", limits.per_source},
             {"busiest_source", counts.busiest_source},
             {"busiest_source_unauthenticated", counts.busiest_count});
    report_ = {};
    last_warning_ = Clock::now();
  }

  Owner owner_;
  Admission admission_;
  Start start_;
  std::unordered_map<ConnectionId, Newcomer> waiting_;
  std::unordered_map<ConnectionId, std::weak_ptr<AdmittedSlot>> live_;
  Report report_;
  std::optional<Clock::time_point> last_warning_;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
  // Connections to ask to give way once they have been held for their
  // second, by when.
  std::multimap<Clock::time_point, ConnectionId> later_;
  asio::steady_timer later_timer_;
};

AdmittedSlot::~AdmittedSlot() {
  asio::post(gate_->owner(), [gate = gate_, id = id_] { gate->on_ended(id); });
}

void AdmittedSlot::authenticated() {
  asio::post(gate_->owner(), [gate = gate_, id = id_] { gate->on_authenticated(id); });
}

// One connection's task. The permit goes back when the task has ended; a
// failure is logged here, as a warning of the listener's.
asio::awaitable<void> own_connection(detail::ConnectionArgs args,
                                     std::shared_ptr<AdmittedSlot> slot) {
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
  (void)slot;
}

// Accepts until cancelled or an accept fails for good (that error); a peer
// that the ingress refuses is closed at once, every other arrival goes to
// the gate.
asio::awaitable<boost::system::error_code> accept_into(
    tcp::acceptor& acceptor, const async::AcceptOptions& options,
    std::shared_ptr<const server::Ingress> ingress, std::shared_ptr<Gate> gate,
    std::chrono::seconds auth_timeout) {
  for (;;) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return boost::system::error_code(asio::error::operation_aborted);
    }
    auto accepted = co_await async::accept_next(acceptor, options);
    if (!accepted) co_return accepted.error();
    const auto deadline = base::saturating_after(Clock::now(), auth_timeout);
    const std::string source = source_of(accepted->peer);
    auto ip = config::IpAddress::parse(source);
    if (!ingress || !ip || !ingress->peer_allowed(*ip) || !ingress->ready()) {
      boost::system::error_code ignored;
      accepted->socket.close(ignored);
      continue;
    }
    gate->arrive(std::move(accepted->socket), source, deadline);
  }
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
  // Accepting, the admission and every connection's login and end are
  // handled on one strand of the listener's own.
  const auto executor = co_await asio::this_coro::executor;
  Owner owner = asio::make_strand(executor);
  auto serving = serve_owned(std::move(listener), std::move(shutdown), owner);
  auto served = co_await async::on_strand(owner, std::move(serving));
  co_return served;
}

asio::awaitable<std::expected<void, Error>> SshListener::serve_owned(
    SshListener listener, async::WatchReceiver<bool> shutdown, Owner owner) {
  using Out = std::expected<void, Error>;
  const auto executor = co_await asio::this_coro::executor;
  auto gate = std::make_shared<Gate>(
      owner, AdmissionLimits::for_max_connections(listener.settings_->max_connections));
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

  // Admission: the peer and the ingress's readiness here, then the gate's
  // limits; a refused connection is closed without any SSH data. An accept
  // that fails for a momentary lack of resources (the open-file limit
  // among them) is logged and tried again after a pause, as on the other
  // listeners: a burst of clients must not end the listener and with it
  // the ingress. Any other failed accept ends the listener.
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
  // Runs on the owner, called by the gate; the gate drops it before this
  // frame ends, whichever way it ends.
  struct CloseAtEnd {
    std::shared_ptr<Gate> gate;
    ~CloseAtEnd() { gate->close(); }
  } close_at_end{gate};
  gate->open([&listener, &shutdown, &connections, executor](std::shared_ptr<AdmittedSlot> slot,
                                                            tcp::socket socket,
                                                            Clock::time_point deadline) {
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
    args.deadline = deadline;
    args.session_task = listener.session_task_;
    args.executor = executor;
    args.slot = slot;
    connections.spawn(asio::make_strand(executor),
                      own_connection(std::move(args), std::move(slot)));
  });
  // Accepting ends at any change of the shutdown value (or its sender's
  // end), or at the first failed accept.
  std::optional<Error> failure;
  // The caller's abort while accepting, or what else the wait threw: given
  // on once everything below has ended.
  std::exception_ptr thrown;
  try {
    auto accepting = accept_into(listener.acceptor_, options, listener.ingress_, gate,
                                 listener.settings_->auth_timeout);
    auto woken = co_await async::first_of(shutdown.changed(), std::move(accepting));
    if (woken.index() == 1) {
      failure = Error::io(transport::system_error_text(std::get<1>(woken)));
    }
  } catch (...) {
    thrown = std::current_exception();
  }

  boost::system::error_code ignored;
  listener.acceptor_.close(ignored);
  gate->close();
  // Shutdown: every connection closes its session at the change and ends
  // once its session task has. The caller's abort cuts this wait short.
  if (!failure && !thrown) {
    try {
      co_await connections.join();
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  // However the listener ended (shutdown, a failed accept, the caller's
  // abort), it returns only once every connection task and every thread has
  // ended: they hold the ingress, which its owner releases after this, on
  // its own thread, and a thread left running would release it (and what
  // the ingress holds: pools whose connections live on other loops) on its
  // own, whenever it ends, perhaps after those loops are gone. From here
  // the caller's cancellation is not seen: the threads are asked to stop,
  // which ends each connection with its session.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  listener.threads_->close();
  co_await connections.join();
  co_await listener.threads_->join();
  if (thrown && !async::aborted_wait(thrown)) std::rethrow_exception(thrown);
  if (failure) co_return Out(std::unexpect, std::move(*failure));
  co_return Out();
}

}  // namespace qor::ingress::ssh
