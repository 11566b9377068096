#include "ingress/ssh/backend_client.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "async/event.hpp"
#include "ingress/ssh/error.hpp"
#include "ingress/ssh/threads.hpp"
#include "net/stream/relay.hpp"
#include "net/stream/socket.hpp"

namespace qor::ingress::ssh {

namespace asio = boost::asio;
using boost::system::error_code;
using net::stream::ByteStream;
using net::stream::RelayStop;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Events queued toward the coroutine side; beyond them the thread holds at
// most what one poll of the socket delivered, then stops reading the backend.
constexpr std::size_t kEventCapacity = 64;
constexpr std::size_t kOutboxLimit = 1 << 20;
// Data that waits behind data in the outbox joins it up to this size: the
// coroutine side then takes fewer, larger pieces.
constexpr std::size_t kOutboxJoin = 256 * 1024;
// How long a backend disconnect may take to reach the environment before the
// stream is cut anyway.
constexpr auto kDisconnectGrace = std::chrono::seconds(5);
// The public-key signature algorithms the backend login may use: libssh's
// own list, and "ssh-rsa" for an RSA key toward a server that announces no
// SHA-2 RSA signatures (libssh then signs as "ssh-rsa", which its default
// list refuses).
constexpr const char* kAcceptedKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// The descriptor handed to libssh with SSH_OPTIONS_FD. libssh closes it when
// a session is freed without a disconnect, but not after ssh_disconnect; it
// is closed here when, after the session is freed, the number still names
// the same socket (a number the library closed and another open reused names
// another file).
class HandedDescriptor {
 public:
  explicit HandedDescriptor(int fd) : fd_(fd) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
      known_ = true;
    }
  }
  int get() const { return fd_; }
  void close_if_still_open() {
    if (fd_ < 0) return;
    struct stat st {};
    if (known_ && ::fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool known_ = false;
};

bool is_certificate(enum ssh_keytypes_e type) {
  switch (type) {
    case SSH_KEYTYPE_DSS_CERT01:
    case SSH_KEYTYPE_RSA_CERT01:
    case SSH_KEYTYPE_ECDSA_P256_CERT01:
    case SSH_KEYTYPE_ECDSA_P384_CERT01:
    case SSH_KEYTYPE_ECDSA_P521_CERT01:
    case SSH_KEYTYPE_ED25519_CERT01:
    case SSH_KEYTYPE_SK_ECDSA_CERT01:
    case SSH_KEYTYPE_SK_ED25519_CERT01:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool BackendVerifier::accepts(ssh_key presented) const {
  if (presented == nullptr) return false;
  if (is_certificate(ssh_key_type(presented))) return false;
  for (const auto& pin : pins_) {
    if (!pin.empty() && ssh_key_type(pin.get()) == ssh_key_type(presented) &&
        ssh_key_cmp(pin.get(), presented, SSH_KEY_CMP_PUBLIC) == 0)
      return true;
  }
  return false;
}

// The byte pump between the environment stream and libssh's socket, and the
// grace timer that cuts it after a disconnect.
struct Pump {
  std::shared_ptr<RelayStop> stop = std::make_shared<RelayStop>();
  // A route change of the environment stream's session stops the pump.
  net::stream::StopWhenSet route;
  std::mutex mutex;
  std::shared_ptr<asio::steady_timer> grace;
  bool ended = false;

  static void cut(RelayStop& stop) {
    stop.stop(net::stream::StreamError{net::stream::StreamError::Kind::ConnectionAborted,
                                       "SSH terminal closed", nullptr});
  }
  void cut() { cut(*stop); }
  // Cuts the pump after `delay` unless it ends before.
  void cut_after(const asio::any_io_executor& ex, std::chrono::steady_clock::duration delay) {
    std::lock_guard lock(mutex);
    if (ended) return;
    grace = std::make_shared<asio::steady_timer>(ex, delay);
    grace->async_wait([stop = stop](const error_code& ec) {
      if (!ec) cut(*stop);
    });
  }
  void finished() {
    std::lock_guard lock(mutex);
    ended = true;
    if (grace) grace->cancel();
  }
};

// The state shared by the coroutine side and the session's thread.
struct BackendSession::Core {
  using Outcome = std::optional<BackendFailure>;
  // An empty event marks the end of the session.
  using EventChannel =
      asio::experimental::concurrent_channel<void(error_code, std::optional<BackendEvent>)>;
  using OutcomeChannel = asio::experimental::concurrent_channel<void(error_code, Outcome)>;

  explicit Core(const asio::any_io_executor& ex)
      : events(ex, kEventCapacity), setup(ex, 1), done(ex, 1) {}
  ~Core() {
    if (wake_fd >= 0) ::close(wake_fd);
    if (hangup_fd >= 0) ::close(hangup_fd);
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  EventChannel events;
  OutcomeChannel setup;  // the result of the set-up, once
  OutcomeChannel done;   // the result of each command, one at a time
  int wake_fd = -1;
  // A second descriptor of the thread's socket, kept for as long as the
  // core: shutting it down ends whatever the library is waiting for on the
  // socket, even after the library has closed its own descriptor.
  int hangup_fd = -1;

  std::mutex mutex;  // guards the fields below
  std::deque<BackendCommand> commands;
  std::optional<std::string> disconnect;
  bool finished = false;

  std::atomic<bool> stop{false};
  std::atomic<bool> outbox_blocked{false};
  std::shared_ptr<Pump> pump;
};

namespace {

using Core = BackendSession::Core;

// The session threads started on one execution context. A thread sends on
// channels that belong to the context's channel service, and its last
// reference to the core destroys them there: the context's shutdown, which
// runs before that service's (this service is made after it), stops each
// thread and waits until all have let go.
class SessionThreads : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit SessionThreads(asio::execution_context& context) : service(context) {}

  // Owns the threads of sessions opened without a group of their own.
  const std::shared_ptr<ThreadGroup>& fallback() const { return fallback_; }

  struct Live {
    std::mutex mutex;
    std::condition_variable none;
    std::vector<std::weak_ptr<Core>> cores;
    std::size_t threads = 0;

    void leave() {
      std::lock_guard lock(mutex);
      --threads;
      none.notify_all();
    }
  };

  std::shared_ptr<Live> enter(const std::shared_ptr<Core>& core) {
    std::lock_guard lock(live_->mutex);
    if (live_->cores.size() >= sweep_at_) {
      std::erase_if(live_->cores, [](const auto& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, 2 * live_->cores.size());
    }
    live_->cores.push_back(core);
    ++live_->threads;
    return live_;
  }

 private:
  void shutdown() override {
    std::unique_lock lock(live_->mutex);
    for (const auto& weak : live_->cores) {
      if (auto core = weak.lock()) {
        core->stop.store(true);
        core->wake();
        ::shutdown(core->hangup_fd, SHUT_RDWR);
      }
    }
    live_->none.wait(lock, [this] { return live_->threads == 0; });
    lock.unlock();
    fallback_.reset();  // joins the threads that have now all ended
  }

  std::shared_ptr<Live> live_ = std::make_shared<Live>();
  std::shared_ptr<ThreadGroup> fallback_ = std::make_shared<ThreadGroup>();
  std::size_t sweep_at_ = 64;
};

// The thread side of one backend session: everything libssh is called with
// lives here and is touched by this thread only.
class Worker {
 public:
  Worker(std::shared_ptr<Core> core, int fd, BackendParams params)
      : core_(std::move(core)), fd_(fd), params_(std::move(params)) {}

  void run() {
    auto failure = set_up();
    if (failure) {
      core_->setup.try_send(error_code{}, std::move(failure));
    } else {
      core_->setup.try_send(error_code{}, Core::Outcome{});
      relay_loop();
    }
    finish();
  }

 private:
  Core::Outcome set_up() {
    session_ = ssh_new();
    if (session_ == nullptr) return BackendFailure::protocol("cannot create SSH session");
    socket_t fd = fd_.get();
    const bool no = false;
    const long timeout = static_cast<long>(params_.setup_timeout.count());
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
    // The backend client runs with the library's own defaults: no
    // configuration files and no known-hosts files of this process's user.
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_USER, params_.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kAcceptedKeyTypes);

    if (ssh_connect(session_) != SSH_OK) return protocol_error();
    // The host key is checked against the pins right after the key exchange
    // and before any authentication request is sent.
    ssh_key server_key = nullptr;
    if (ssh_get_server_publickey(session_, &server_key) != SSH_OK) return protocol_error();
    const bool pinned = BackendVerifier(params_.pins).accepts(server_key);
    ssh_key_free(server_key);
    if (!pinned) return BackendFailure::protocol("Unknown server key");

    // libssh signs with an RSA key as rsa-sha2-512 when the server announced
    // it in "server-sig-algs", else rsa-sha2-256 when announced, else ssh-rsa
    // (accepted by kAcceptedKeyTypes); the announcement arrives before the
    // authentication service is accepted.
    const int auth = ssh_userauth_publickey(session_, nullptr, params_.key.get());
    if (auth == SSH_AUTH_ERROR) return protocol_error();
    if (auth != SSH_AUTH_SUCCESS) return BackendFailure::forbidden();

    channel_ = ssh_channel_new(session_);
    if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK)
      return protocol_error();

    if (ssh_channel_request_pty_size(channel_, params_.term.c_str(),
                                     static_cast<int>(params_.columns),
                                     static_cast<int>(params_.rows)) != SSH_OK) {
      if (ssh_get_error_code(session_) == SSH_REQUEST_DENIED || ssh_channel_is_closed(channel_) ||
          ssh_channel_is_eof(channel_))
        return BackendFailure::target("backend rejected terminal allocation");
      return protocol_error();
    }

    callbacks_.userdata = this;
    callbacks_.channel_data_function = &Worker::on_data;
    callbacks_.channel_eof_function = &Worker::on_eof;
    callbacks_.channel_close_function = &Worker::on_close;
    callbacks_.channel_exit_status_function = &Worker::on_exit_status;
    callbacks_.channel_exit_signal_function = &Worker::on_exit_signal;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);

    // From here on nothing waits inside libssh: the shell's reply is picked
    // up by the loop.
    ssh_set_blocking(session_, 0);
    const int shell = ssh_channel_request_shell(channel_);
    if (shell == SSH_AGAIN) {
      shell_pending_ = true;
    } else if (shell == SSH_ERROR) {
      if (ssh_get_error_code(session_) != SSH_REQUEST_DENIED) return protocol_error();
      push(BackendEvent{.kind = BackendEvent::Kind::ShellRejected});
    }
    return std::nullopt;
  }

  BackendFailure protocol_error() const {
    const char* text = session_ ? ssh_get_error(session_) : nullptr;
    return BackendFailure::protocol(text && *text ? text : "SSH session failed");
  }

  void relay_loop() {
    ssh_event event = ssh_event_new();
    ssh_event_add_session(event, session_);
    ssh_event_add_fd(event, core_->wake_fd, POLLIN, &Worker::on_wake, this);
    bool ended = false;
    while (!core_->stop.load()) {
      if (run_commands()) break;  // disconnected
      if (shell_pending_ && !ended) check_shell();
      flush();
      if (!ended && (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) ended = true;
      if (ended) {
        if (!end_sent_) push_end();
        flush();
        if (outbox_.empty()) break;
      }
      if (ended || outbox_bytes_ > kOutboxLimit) {
        wait_for_wake();
      } else if (ssh_event_dopoll(event, 1000) == SSH_ERROR) {
        ended = true;
      }
    }
    ssh_event_remove_fd(event, core_->wake_fd);
    ssh_event_remove_session(event, session_);
    ssh_event_free(event);
  }

  // Runs the queued commands; true when the session was disconnected.
  bool run_commands() {
    for (;;) {
      if (!current_) {
        std::lock_guard lock(core_->mutex);
        if (core_->disconnect) {
          ssh_session_set_disconnect_message(session_, core_->disconnect->c_str());
          ssh_disconnect(session_);  // frees the channel
          channel_ = nullptr;
          return true;
        }
        if (core_->commands.empty()) return false;
        current_ = std::move(core_->commands.front());
        core_->commands.pop_front();
        offset_ = 0;
      }
      auto outcome = perform(*current_);
      if (!outcome) return false;  // waits for the window or the shell's reply
      current_.reset();
      core_->done.try_send(error_code{}, std::move(*outcome));
    }
  }

  // The outcome of a command, or nothing while it has to wait.
  std::optional<Core::Outcome> perform(const BackendCommand& command) {
    using Kind = BackendCommand::Kind;
    int rc = SSH_OK;
    switch (command.kind) {
      case Kind::Data: {
        while (offset_ < command.bytes.size()) {
          const int n =
              ssh_channel_write(channel_, command.bytes.data() + offset_,
                                static_cast<std::uint32_t>(command.bytes.size() - offset_));
          if (n == SSH_ERROR) return Core::Outcome(protocol_error());
          if (n == 0) return std::nullopt;
          offset_ += static_cast<std::size_t>(n);
        }
        return Core::Outcome{};
      }
      case Kind::Eof:
        rc = ssh_channel_send_eof(channel_);
        break;
      case Kind::Close:
        rc = ssh_channel_close(channel_);
        break;
      // libssh sends a channel request only while no other request of the
      // channel awaits its reply: these wait for the shell's reply.
      case Kind::Signal:
        if (shell_pending_) return std::nullopt;
        rc = ssh_channel_request_send_signal(channel_, command.bytes.c_str());
        break;
      case Kind::WindowChange:
        if (shell_pending_) return std::nullopt;
        rc = ssh_channel_change_pty_size(channel_, static_cast<int>(command.columns),
                                         static_cast<int>(command.rows));
        break;
    }
    if (rc == SSH_ERROR) return Core::Outcome(protocol_error());
    return Core::Outcome{};
  }

  void check_shell() {
    const int rc = ssh_channel_request_shell(channel_);
    if (rc == SSH_AGAIN) return;
    shell_pending_ = false;
    if (rc == SSH_ERROR) push(BackendEvent{.kind = BackendEvent::Kind::ShellRejected});
  }

  void push(BackendEvent event) {
    outbox_bytes_ += event.bytes.size();
    if (event.kind == BackendEvent::Kind::Data && !outbox_.empty() && outbox_.back() &&
        outbox_.back()->kind == BackendEvent::Kind::Data &&
        outbox_.back()->bytes.size() + event.bytes.size() <= kOutboxJoin) {
      outbox_.back()->bytes += event.bytes;
      return;
    }
    outbox_.emplace_back(std::move(event));
  }
  void push_end() {
    end_sent_ = true;
    outbox_.emplace_back(std::nullopt);
  }

  void flush() {
    while (!outbox_.empty()) {
      core_->outbox_blocked.store(true);
      if (!core_->events.try_send(error_code{}, outbox_.front())) return;
      if (outbox_.front()) outbox_bytes_ -= outbox_.front()->bytes.size();
      outbox_.pop_front();
    }
    core_->outbox_blocked.store(false);
  }

  void wait_for_wake() {
    pollfd p{core_->wake_fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) drain_wake();
  }
  void drain_wake() {
    std::uint64_t value = 0;
    [[maybe_unused]] auto n = ::read(core_->wake_fd, &value, sizeof value);
  }

  void finish() {
    bool waiting = current_.has_value();
    {
      std::lock_guard lock(core_->mutex);
      core_->finished = true;
      waiting = waiting || !core_->commands.empty();
    }
    if (waiting) core_->done.try_send(error_code{}, BackendFailure::protocol("SSH session ended"));
    // Freeing the session frees its channel too.
    if (session_ != nullptr) ssh_free(session_);
    session_ = nullptr;
    channel_ = nullptr;
    fd_.close_if_still_open();
    if (!end_sent_) {
      push_end();
      // The receiver may be gone: try, and leave it at that.
      flush();
    }
  }

  static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                     void* self) {
    BackendEvent event;
    event.kind = is_stderr ? BackendEvent::Kind::ExtendedData : BackendEvent::Kind::Data;
    event.code = is_stderr ? 1u : 0u;
    event.bytes.assign(static_cast<const char*>(data), len);
    static_cast<Worker*>(self)->push(std::move(event));
    return static_cast<int>(len);
  }
  static void on_eof(ssh_session, ssh_channel, void* self) {
    static_cast<Worker*>(self)->push(BackendEvent{.kind = BackendEvent::Kind::Eof});
  }
  static void on_close(ssh_session, ssh_channel, void* self) {
    static_cast<Worker*>(self)->push(BackendEvent{.kind = BackendEvent::Kind::Close});
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* self) {
    static_cast<Worker*>(self)->push(BackendEvent{.kind = BackendEvent::Kind::ExitStatus,
                                                  .code = static_cast<std::uint32_t>(status)});
  }
  static void on_exit_signal(ssh_session, ssh_channel, const char* signal, int core,
                             const char* message, const char* language, void* self) {
    BackendEvent event{.kind = BackendEvent::Kind::ExitSignal};
    event.text = signal ? signal : "";
    event.core_dumped = core != 0;
    event.message = message ? message : "";
    event.language = language ? language : "";
    static_cast<Worker*>(self)->push(std::move(event));
  }
  static int on_wake(socket_t, int, void* self) {
    static_cast<Worker*>(self)->drain_wake();
    return 0;
  }

  std::shared_ptr<Core> core_;
  HandedDescriptor fd_;
  BackendParams params_;
  ssh_session session_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_channel_callbacks_struct callbacks_{};
  bool shell_pending_ = false;
  std::optional<BackendCommand> current_;
  std::size_t offset_ = 0;
  std::deque<std::optional<BackendEvent>> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool end_sent_ = false;
};

asio::awaitable<void> run_pump(std::unique_ptr<ByteStream> environment,
                               std::unique_ptr<ByteStream> local, std::shared_ptr<Pump> pump) {
  net::stream::RelayEnd first{*local, {}};
  net::stream::RelayEnd second{*environment, {}};
  auto ended = co_await net::stream::relay(std::move(first), std::move(second), pump->stop);
  (void)ended;
  pump->finished();
}

}  // namespace

BackendSession::BackendSession(std::shared_ptr<Core> core, std::shared_ptr<void> pump)
    : core_(std::move(core)), pump_(std::move(pump)) {}

BackendSession::~BackendSession() {
  bool disconnecting = false;
  {
    std::lock_guard lock(core_->mutex);
    disconnecting = core_->disconnect.has_value() && !core_->finished;
  }
  if (!disconnecting) core_->stop.store(true);
  core_->wake();
  if (disconnecting) {
    // The disconnect goes out through the pump: cut it only after a grace.
    core_->pump->cut_after(core_->events.get_executor(), kDisconnectGrace);
  } else {
    core_->pump->cut();
  }
}

asio::awaitable<std::expected<std::unique_ptr<BackendSession>, BackendFailure>>
BackendSession::open(std::unique_ptr<ByteStream> stream, BackendParams params) {
  static std::once_flag init;
  std::call_once(init, [] { ssh_init(); });
  using Result = std::expected<std::unique_ptr<BackendSession>, BackendFailure>;

  auto ex = co_await asio::this_coro::executor;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    co_return Result(std::unexpected(BackendFailure::protocol("cannot create socket pair")));
  auto core = std::make_shared<Core>(ex);
  core->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->hangup_fd = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
  if (core->wake_fd < 0 || core->hangup_fd < 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    co_return Result(std::unexpected(BackendFailure::protocol("cannot create event descriptor")));
  }

  // The pump's end of the pair is a stream socket like a TCP one: only
  // reads, writes and the half-close are used on it.
  asio::ip::tcp::socket socket(ex);
  error_code ec;
  socket.assign(asio::ip::tcp::v4(), pair[1], ec);
  if (ec) {
    ::close(pair[0]);
    ::close(pair[1]);
    co_return Result(std::unexpected(BackendFailure::protocol(ec.message())));
  }
  core->pump = std::make_shared<Pump>();
  core->pump->route = net::stream::StopWhenSet(
      stream->route_cancelled(), core->pump->stop,
      net::stream::StreamError{net::stream::StreamError::Kind::ConnectionAborted, "route changed",
                               nullptr});
  auto& service = asio::use_service<SessionThreads>(asio::query(ex, asio::execution::context));
  auto threads = params.threads ? params.threads : service.fallback();
  // The pump holds both of its streams and its stop, and ends when either
  // stream ends or the stop fires (a route change, or the session's end
  // through the pump's cut). It belongs with the session's thread: the
  // thread's group owns it, and its join ends it.
  auto pump = run_pump(std::move(stream), net::stream::tcp_stream(std::move(socket)), core->pump);
  if (threads) threads->spawn(ex, std::move(pump));
  params.threads.reset();  // the thread must not hold its own owner
  auto live = service.enter(core);
  // Stopping: the flag, a wake-up, and the socket shut down under whatever
  // libssh is waiting for.
  auto stop = [core] {
    core->stop.store(true);
    core->wake();
    ::shutdown(core->hangup_fd, SHUT_RDWR);
  };
  auto body = [core, fd = pair[0], p = std::move(params), live]() mutable {
    Worker(std::move(core), fd, std::move(p)).run();
    live->leave();
  };
  if (!threads || !threads->start(std::move(body), std::move(stop))) {
    live->leave();
    core->pump->cut();
    ::close(pair[0]);
    co_return Result(std::unexpected(BackendFailure::protocol("SSH ingress is shutting down")));
  }

  auto session = std::make_unique<BackendSession>(core, nullptr);
  auto [received, outcome] = co_await core->setup.async_receive(kTuple);
  if (received) co_return Result(std::unexpected(BackendFailure::protocol("SSH session ended")));
  if (outcome) co_return Result(std::unexpected(std::move(*outcome)));
  co_return Result(std::move(session));
}

asio::awaitable<std::optional<BackendEvent>> BackendSession::next_event() {
  auto [ec, event] = co_await core_->events.async_receive(kTuple);
  if (core_->outbox_blocked.load()) core_->wake();
  if (ec) co_return std::nullopt;
  co_return std::move(event);
}

bool BackendSession::try_next_event(std::optional<BackendEvent>& out) {
  bool taken = false;
  // The handler runs within the call when an event is there.
  (void)core_->events.try_receive([&](error_code ec, std::optional<BackendEvent> event) {
    taken = true;
    if (ec) {
      out.reset();
    } else {
      out = std::move(event);
    }
  });
  if (taken && core_->outbox_blocked.load()) core_->wake();
  return taken;
}

asio::awaitable<std::expected<void, BackendFailure>> BackendSession::send(BackendCommand command) {
  using Result = std::expected<void, BackendFailure>;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->finished)
      co_return Result(std::unexpected(BackendFailure::protocol("SSH session ended")));
    core_->commands.push_back(std::move(command));
  }
  core_->wake();
  auto [ec, outcome] = co_await core_->done.async_receive(kTuple);
  if (ec) co_return Result(std::unexpected(BackendFailure::protocol("SSH session ended")));
  if (outcome) co_return Result(std::unexpected(std::move(*outcome)));
  co_return Result();
}

void BackendSession::disconnect(std::string description) {
  {
    std::lock_guard lock(core_->mutex);
    core_->disconnect = std::move(description);
  }
  core_->wake();
}

}  // namespace qor::ingress::ssh
