// The SSH server session of one connection. The SSH library's session object
// is not thread-safe, so one thread owns it for the whole connection: it
// runs the key exchange, answers authentication and channel requests (the
// handler), polls the socket, and carries out the work that other tasks hand
// it (writes toward the client, disconnects). The connection task watches it
// from the ingress's executor.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "async/task_group.hpp"
#include "ingress/ssh/connection_task.hpp"
#include "ingress/ssh/core.hpp"
#include "ingress/ssh/listener.hpp"
#include "ingress/ssh/threads.hpp"
#include "observability/log.hpp"

namespace asio = boost::asio;

namespace qor::ingress::ssh {

namespace {

constexpr const char* kClosing = "SSH connection closing";
constexpr const char* kTooMany = "Too many authentication attempts";
// The session thread's poll interval: an upper bound on how long a wake-up
// may go unseen, not a pace.
constexpr int kPollMs = 200;
// Largest piece handed to the library per write call.
constexpr std::size_t kWriteChunk = 32 * 1024;

using Done = std::expected<void, Error>;

Error session_closed() { return Error::protocol("session closed"); }

}  // namespace

namespace detail {

// ---------------------------------------------------------------------------
// SessionCore

SessionCore::SessionCore() { wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

SessionCore::~SessionCore() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void SessionCore::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void SessionCore::drain_wake() {
  std::uint64_t value = 0;
  while (::read(wake_fd_, &value, sizeof value) > 0) {
  }
}

bool SessionCore::submit(Step step) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    commands_.push_back(std::move(step));
  }
  wake();
  return true;
}

void SessionCore::run_commands(ssh_session_struct* session) {
  for (;;) {
    Step step;
    {
      std::lock_guard lock(mutex_);
      if (commands_.empty()) return;
      step = commands_.front();
    }
    if (!step(session)) return;
    std::lock_guard lock(mutex_);
    commands_.pop_front();
  }
}

void SessionCore::close_commands() {
  std::deque<Step> rest;
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    rest.swap(commands_);
  }
  for (auto& step : rest) (void)step(nullptr);
}

void SessionCore::push_event(ChannelEvent event) {
  WaiterPtr<std::optional<ChannelEvent>> reader;
  {
    std::lock_guard lock(mutex_);
    if (events_ended_) return;
    if (reader_ && reader_->claim()) {
      reader = std::move(reader_);
      reader_.reset();
    } else {
      reader_.reset();
      events_.push_back(std::move(event));
      return;
    }
  }
  reader->deliver(std::move(event));
}

void SessionCore::end_events() {
  WaiterPtr<std::optional<ChannelEvent>> reader;
  {
    std::lock_guard lock(mutex_);
    if (events_ended_) return;
    events_ended_ = true;
    if (events_.empty() && reader_ && reader_->claim()) reader = std::move(reader_);
    reader_.reset();
  }
  if (reader) reader->deliver(std::nullopt);
}

std::size_t SessionCore::event_backlog() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void SessionCore::next_event(WaiterPtr<std::optional<ChannelEvent>> waiter) {
  std::optional<ChannelEvent> event;
  bool ended = false;
  bool was_full = false;
  {
    std::lock_guard lock(mutex_);
    if (!events_.empty()) {
      if (!waiter->claim()) return;
      was_full = events_.size() >= kChannelEventCapacity;
      event = std::move(events_.front());
      events_.pop_front();
    } else if (events_ended_) {
      if (!waiter->claim()) return;
      ended = true;
    } else {
      reader_ = std::move(waiter);
      return;
    }
  }
  // A slot freed in a full backlog: the session thread may read again.
  if (was_full) wake();
  if (ended) {
    waiter->deliver(std::nullopt);
  } else {
    waiter->deliver(std::move(event));
  }
}

bool SessionCore::try_next_event(std::optional<ChannelEvent>& out) {
  bool was_full = false;
  {
    std::lock_guard lock(mutex_);
    if (!events_.empty()) {
      was_full = events_.size() >= kChannelEventCapacity;
      out = std::move(events_.front());
      events_.pop_front();
    } else if (events_ended_) {
      out.reset();
    } else {
      return false;
    }
  }
  if (was_full) wake();
  return true;
}

void SessionCore::notify() {
  WaiterPtr<bool> waiter;
  {
    std::lock_guard lock(mutex_);
    if (notice_waiter_ && notice_waiter_->claim()) {
      waiter = std::move(notice_waiter_);
      notice_waiter_.reset();
    } else {
      notice_waiter_.reset();
      notice_pending_ = true;
      return;
    }
  }
  waiter->deliver(true);
}

void SessionCore::wait_notice(WaiterPtr<bool> waiter) {
  {
    std::lock_guard lock(mutex_);
    if (!notice_pending_) {
      notice_waiter_ = std::move(waiter);
      return;
    }
    notice_pending_ = false;
  }
  waiter->complete(true);
}

void SessionCore::request_disconnect(std::string description) {
  {
    std::lock_guard lock(mutex_);
    if (!disconnect_) disconnect_ = std::move(description);
  }
  wake();
}

std::optional<std::string> SessionCore::take_disconnect() {
  std::lock_guard lock(mutex_);
  auto out = std::move(disconnect_);
  disconnect_.reset();
  return out;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The public faces of the core

namespace {

using MakeStep = std::function<detail::SessionCore::Step(detail::WaiterPtr<Done>)>;

// Queues the step that `make_step` builds as a command and awaits the Done
// it reports. The only coroutine of these faces.
asio::awaitable<Done> command(std::shared_ptr<detail::SessionCore> core, MakeStep make_step) {
  if (!core) {
    Done closed = std::unexpected(session_closed());
    co_return closed;
  }
  auto start = [core, make_step = std::move(make_step)](detail::WaiterPtr<Done> waiter) {
    if (!core->submit(make_step(waiter))) waiter->complete(std::unexpected(session_closed()));
  };
  Done cancelled = std::unexpected(Error::protocol("operation cancelled"));
  auto operation = detail::await_waiter<Done>(std::move(start), std::move(cancelled));
  Done result = co_await std::move(operation);
  co_return result;
}

// A write of `bytes` as channel data (or standard error), in pieces as the
// client's window allows.
asio::awaitable<Done> channel_write(std::shared_ptr<detail::SessionCore> core, std::string bytes,
                                    bool stderr_stream) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto offset = std::make_shared<std::size_t>(0);
  MakeStep make = [core, data, offset, stderr_stream](detail::WaiterPtr<Done> waiter) {
    return detail::SessionCore::Step(
        [core, data, offset, stderr_stream, waiter](ssh_session_struct* s) -> bool {
          if (s == nullptr) return waiter->complete(std::unexpected(session_closed())), true;
          if (core->channel == nullptr || core->channel_closed) {
            waiter->complete(std::unexpected(Error::protocol("channel closed")));
            return true;
          }
          while (*offset < data->size()) {
            const std::uint32_t window = ssh_channel_window_size(core->channel);
            if (window == 0) return false;
            const std::size_t piece =
                std::min<std::size_t>({data->size() - *offset, kWriteChunk, window});
            const int n = stderr_stream
                              ? ssh_channel_write_stderr(core->channel, data->data() + *offset,
                                                         static_cast<std::uint32_t>(piece))
                              : ssh_channel_write(core->channel, data->data() + *offset,
                                                  static_cast<std::uint32_t>(piece));
            if (n == SSH_ERROR) {
              waiter->complete(std::unexpected(Error::protocol(ssh_get_error(s))));
              return true;
            }
            if (n == 0) return false;
            *offset += static_cast<std::size_t>(n);
          }
          waiter->complete({});
          return true;
        });
  };
  return command(std::move(core), std::move(make));
}

// A one-step channel operation.
asio::awaitable<Done> channel_op(std::shared_ptr<detail::SessionCore> core,
                                 std::function<int(ssh_channel)> op) {
  MakeStep make = [core, op](detail::WaiterPtr<Done> waiter) {
    return detail::SessionCore::Step([core, op, waiter](ssh_session_struct* s) -> bool {
      if (s == nullptr) return waiter->complete(std::unexpected(session_closed())), true;
      if (core->channel == nullptr || core->channel_closed) {
        waiter->complete(std::unexpected(Error::protocol("channel closed")));
        return true;
      }
      if (op(core->channel) == SSH_ERROR) {
        waiter->complete(std::unexpected(Error::protocol(ssh_get_error(s))));
      } else {
        waiter->complete({});
      }
      return true;
    });
  };
  return command(std::move(core), std::move(make));
}

asio::awaitable<std::optional<ChannelEvent>> next_event(std::shared_ptr<detail::SessionCore> core) {
  if (!core) {
    std::optional<ChannelEvent> none;
    co_return none;
  }
  auto start = [core](detail::WaiterPtr<std::optional<ChannelEvent>> waiter) {
    core->next_event(std::move(waiter));
  };
  std::optional<ChannelEvent> cancelled;
  auto operation =
      detail::await_waiter<std::optional<ChannelEvent>>(std::move(start), std::move(cancelled));
  std::optional<ChannelEvent> event = co_await std::move(operation);
  co_return event;
}

}  // namespace

void SessionHandle::disconnect(std::string description) const {
  if (core_) core_->request_disconnect(std::move(description));
}

asio::awaitable<Done> ChannelWriter::write(std::string bytes) const {
  return channel_write(core_, std::move(bytes), false);
}

asio::awaitable<Done> ChannelWriter::write_stderr(std::string bytes) const {
  return channel_write(core_, std::move(bytes), true);
}

asio::awaitable<Done> ChannelWriter::exit_status(std::uint32_t status) const {
  return channel_op(core_, [status](ssh_channel c) {
    return ssh_channel_request_send_exit_status(c, static_cast<int>(status));
  });
}

asio::awaitable<Done> ChannelWriter::exit_signal(std::string signal, bool core_dumped,
                                                 std::string message, std::string language) const {
  return channel_op(core_, [signal, core_dumped, message, language](ssh_channel c) {
    return ssh_channel_request_send_exit_signal(c, signal.c_str(), core_dumped ? 1 : 0,
                                                message.c_str(), language.c_str());
  });
}

asio::awaitable<Done> ChannelWriter::eof() const {
  // ssh_channel_is_eof reports the client's EOF, not ours: once the client
  // has sent its EOF ours must still go out. libssh itself refuses to send a
  // second EOF of ours, and that refusal is no failure here.
  auto core = core_;
  return channel_op(core_, [core](ssh_channel c) {
    if (core->eof_sent) return SSH_OK;
    const int rc = ssh_channel_send_eof(c);
    if (rc != SSH_ERROR) core->eof_sent = true;
    return rc;
  });
}

asio::awaitable<Done> ChannelWriter::close() const {
  auto core = core_;
  MakeStep make = [core](detail::WaiterPtr<Done> waiter) {
    return detail::SessionCore::Step([core, waiter](ssh_session_struct* s) -> bool {
      if (s == nullptr) return waiter->complete(std::unexpected(session_closed())), true;
      if (core->channel != nullptr && !core->channel_closed) {
        core->channel_closed = true;
        (void)ssh_channel_close(core->channel);
      }
      waiter->complete({});
      return true;
    });
  };
  return command(std::move(core), std::move(make));
}

asio::awaitable<std::optional<ChannelEvent>> EventStream::next() const { return next_event(core_); }

bool EventStream::try_next(std::optional<ChannelEvent>& out) const {
  if (!core_) {
    out.reset();
    return true;
  }
  return core_->try_next_event(out);
}

// ---------------------------------------------------------------------------
// The session thread and its handler

namespace detail {

namespace {

// The session task of a connection: at most one, on a strand of the
// connection's executor. The session's end cancels it (a task not begun by
// then never runs), and the connection task joins it before it ends.
struct SessionTasks {
  explicit SessionTasks(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  async::TaskGroup group{kLogTarget};
};

struct ThreadState {
  std::shared_ptr<SessionCore> core;
  ssh_session session = nullptr;
  Connection connection;
  SessionTaskFn session_task;
  std::shared_ptr<SessionTasks> tasks;
  ssh_server_callbacks_struct server_callbacks{};
  ssh_channel_callbacks_struct channel_callbacks{};
  bool auth_succeeded = false;
  bool start_session = false;
  bool too_many = false;
  std::optional<Error> fatal;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

ThreadState& state_of(void* userdata) { return *static_cast<ThreadState*>(userdata); }

// A refused authentication request: answered after the rejection delay (none
// while no attempt has been counted yet), and counted.
void refuse_delay(ThreadState& st) {
  if (st.connection.auth_attempts > 0) std::this_thread::sleep_for(kRejectionDelay);
  ++st.connection.auth_attempts;
  // libssh answers whatever the public-key callback returns (a refusal
  // included); without the callback, public-key requests reach the message
  // callback, which can leave a request unanswered. From the limit on, none
  // is examined or answered: the session loop disconnects the client.
  if (st.connection.auth_attempts >= kMaxAuthAttempts) {
    st.server_callbacks.auth_pubkey_function = nullptr;
  }
}

// True when the attempt limit is reached: the request is not examined, and
// the session loop disconnects the client once this poll round is over.
bool attempts_exhausted(ThreadState& st) {
  if (st.connection.auth_attempts < kMaxAuthAttempts) return false;
  st.too_many = true;
  return true;
}

int on_auth_pubkey(ssh_session, const char* user, ssh_key_struct* pubkey, char signature_state,
                   void* userdata) {
  ThreadState& st = state_of(userdata);
  st.last_activity = std::chrono::steady_clock::now();
  if (attempts_exhausted(st)) return SSH_AUTH_DENIED;
  Key key = Key::adopt(ssh_key_dup(pubkey));
  const std::string name = user == nullptr ? std::string() : std::string(user);
  if (signature_state == SSH_PUBLICKEY_STATE_NONE) {
    // The offer check: certificates never authenticate, so they are not
    // offered acceptance either.
    if (!key.empty() && !key.is_certificate() && credential(*st.connection.settings, name, key)) {
      return SSH_AUTH_SUCCESS;
    }
    refuse_delay(st);
    return SSH_AUTH_DENIED;
  }
  if (signature_state != SSH_PUBLICKEY_STATE_VALID || key.empty() || key.is_certificate()) {
    refuse_delay(st);
    return SSH_AUTH_DENIED;
  }
  // The final check.
  st.connection.target.reset();
  auto granted = credential(*st.connection.settings, name, key);
  if (!granted) {
    refuse_delay(st);
    return SSH_AUTH_DENIED;
  }
  auto target = SessionTarget::make(granted->first, granted->second);
  if (!target) {
    // Not a refusal: the session ends with the error, without a reply.
    st.fatal = target.error();
    ssh_silent_disconnect(st.session);
    return SSH_AUTH_DENIED;
  }
  st.connection.target = std::move(*target);
  st.auth_succeeded = true;
  return SSH_AUTH_SUCCESS;
}

int on_channel_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr,
                    void* userdata) {
  ThreadState& st = state_of(userdata);
  st.last_activity = std::chrono::steady_clock::now();
  std::string bytes(static_cast<const char*>(data), len);
  if (is_stderr != 0) {
    st.core->push_event(event::ExtendedData{std::move(bytes), 1});
  } else {
    st.core->push_event(event::Data{std::move(bytes)});
  }
  return static_cast<int>(len);
}

void on_channel_eof(ssh_session, ssh_channel, void* userdata) {
  ThreadState& st = state_of(userdata);
  st.core->push_event(event::Eof{});
}

void on_channel_close(ssh_session, ssh_channel channel, void* userdata) {
  ThreadState& st = state_of(userdata);
  // The client's answer to a close of ours: nothing more to tell the task.
  if (st.core->channel_closed) return;
  st.core->channel_closed = true;
  (void)ssh_channel_close(channel);
  st.core->push_event(event::Close{});
  st.core->end_events();
}

void on_channel_signal(ssh_session, ssh_channel, const char* signal, void* userdata) {
  ThreadState& st = state_of(userdata);
  st.core->push_event(event::Signal{signal == nullptr ? std::string() : std::string(signal)});
}

int on_write_wontblock(ssh_session, ssh_channel, std::uint32_t bytes, void* userdata) {
  ThreadState& st = state_of(userdata);
  // Offered without waiting: dropped when the stream is full.
  if (st.core->event_backlog() < kChannelEventCapacity) {
    st.core->push_event(event::WindowAdjusted{bytes});
  }
  return 0;
}

ssh_channel on_session_open(ssh_session session, void* userdata) {
  ThreadState& st = state_of(userdata);
  st.last_activity = std::chrono::steady_clock::now();
  Connection& c = st.connection;
  if (!c.target || c.session_open) return nullptr;
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) return nullptr;
  ssh_set_channel_callbacks(channel, &st.channel_callbacks);
  c.session_open = true;
  st.core->channel = channel;
  st.start_session = true;
  return channel;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

std::uint32_t as_u32(int value) { return value < 0 ? 0 : static_cast<std::uint32_t>(value); }
std::string text_of(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

// A channel request on the session channel: the event first, then the
// decision. Returns 0 when answered here, 1 for the library's refusal.
int on_channel_request(ThreadState& st, ssh_message msg) {
  Connection& c = st.connection;
  auto& core = *st.core;
  switch (ssh_message_subtype(msg)) {
    case SSH_CHANNEL_REQUEST_PTY: {
      PtyRequest pty;
      pty.term = text_of(ssh_message_channel_request_pty_term(msg));
      pty.col_width = as_u32(ssh_message_channel_request_pty_width(msg));
      pty.row_height = as_u32(ssh_message_channel_request_pty_height(msg));
      pty.pix_width = as_u32(ssh_message_channel_request_pty_pxwidth(msg));
      pty.pix_height = as_u32(ssh_message_channel_request_pty_pxheight(msg));
      core.push_event(event::TerminalRequest{std::move(pty)});
      if (c.pty_granted || c.shell_started) return 1;
      c.pty_granted = true;
      ssh_message_channel_request_reply_success(msg);
      return 0;
    }
    case SSH_CHANNEL_REQUEST_SHELL:
      core.push_event(event::ShellRequest{});
      if (!c.pty_granted || c.shell_started) return 1;
      c.shell_started = true;
      ssh_message_channel_request_reply_success(msg);
      return 0;
    case SSH_CHANNEL_REQUEST_EXEC:
      core.push_event(event::ExecRequest{text_of(ssh_message_channel_request_command(msg))});
      return 1;
    case SSH_CHANNEL_REQUEST_SUBSYSTEM:
      core.push_event(event::SubsystemRequest{text_of(ssh_message_channel_request_subsystem(msg))});
      return 1;
    case SSH_CHANNEL_REQUEST_ENV:
      core.push_event(event::EnvRequest{text_of(ssh_message_channel_request_env_name(msg)),
                                        text_of(ssh_message_channel_request_env_value(msg))});
      return 1;
    case SSH_CHANNEL_REQUEST_X11:
      core.push_event(
          event::X11Request{ssh_message_channel_request_x11_single_connection(msg) != 0,
                            text_of(ssh_message_channel_request_x11_auth_protocol(msg)),
                            text_of(ssh_message_channel_request_x11_auth_cookie(msg)),
                            as_u32(ssh_message_channel_request_x11_screen_number(msg))});
      return 1;
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
      core.push_event(event::WindowChange{as_u32(ssh_message_channel_request_pty_width(msg)),
                                          as_u32(ssh_message_channel_request_pty_height(msg)),
                                          as_u32(ssh_message_channel_request_pty_pxwidth(msg)),
                                          as_u32(ssh_message_channel_request_pty_pxheight(msg))});
      return 0;  // no reply
    default:
      return 1;
  }
}

#pragma GCC diagnostic pop

// Everything the callbacks above do not take: other authentication methods,
// other channel types, channel requests, global and service requests.
int on_message(ssh_session, ssh_message msg, void* userdata) {
  ThreadState& st = state_of(userdata);
  st.last_activity = std::chrono::steady_clock::now();
  switch (ssh_message_type(msg)) {
    case SSH_REQUEST_AUTH:
      if (attempts_exhausted(st)) return 0;
      refuse_delay(st);
      return 1;
    case SSH_REQUEST_CHANNEL: {
      ssh_channel channel = ssh_message_channel_request_channel(msg);
      if (channel == nullptr || channel != st.core->channel) return 1;
      return on_channel_request(st, msg);
    }
    default:
      return 1;
  }
}

void start_session_task(ThreadState& st) {
  st.start_session = false;
  if (!st.connection.target || !st.session_task) return;
  SessionStart start{
      *st.connection.target,   SessionChannel{0, EventStream(st.core), ChannelWriter(st.core)},
      SessionHandle(st.core),  st.connection.ingress,
      st.connection.agent_api, st.connection.settings,
      st.connection.threads};
  auto tasks = st.tasks;
  auto task = st.session_task;
  // The task is made where it runs, not on this thread.
  asio::post(tasks->strand, [tasks, task, start = std::move(start)]() mutable {
    tasks->group.spawn(tasks->strand, task(std::move(start)));
  });
}

int on_wake(socket_t, int, void* userdata) {
  static_cast<SessionCore*>(userdata)->drain_wake();
  return 0;
}

// Ends the session with a disconnect message the client receives. The
// library writes a packet at once only when the socket was reported writable
// since its previous write, and otherwise queues it; its disconnect queues the
// message and closes the socket at once, so a queued message never leaves.
// Whatever is queued goes out first, then one poll round lets the socket
// report writable before the message is sent.
void disconnect(ssh_event event, ssh_session session, const char* description) {
  (void)ssh_blocking_flush(session, kPollMs);
  (void)ssh_event_dopoll(event, kPollMs);
  ssh_session_set_disconnect_message(session, description);
  ssh_disconnect(session);
}

void session_loop(ThreadState& st) {
  auto& core = *st.core;
  ssh_set_blocking(st.session, 0);
  ssh_event event = ssh_event_new();
  if (event == nullptr) {
    st.fatal = Error::protocol("cannot create the session's event loop");
    return;
  }
  ssh_event_add_session(event, st.session);
  ssh_event_add_fd(event, core.wake_fd(), POLLIN, on_wake, &core);
  for (;;) {
    core.run_commands(st.session);
    if (st.auth_succeeded) {
      st.auth_succeeded = false;
      core.authenticated.store(true);
      core.notify();
    }
    if (st.start_session) start_session_task(st);
    if (st.fatal) break;
    if (st.too_many) {
      disconnect(event, st.session, kTooMany);
      break;
    }
    if (auto description = core.take_disconnect()) {
      disconnect(event, st.session, description->c_str());
      break;
    }
    if ((ssh_get_status(st.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) break;
    if (std::chrono::steady_clock::now() - st.last_activity > kInactivityTimeout) {
      disconnect(event, st.session, "Inactivity timeout");
      break;
    }
    if (core.event_backlog() >= kChannelEventCapacity) {
      // The stream is full: only wake-ups are read until the task reads.
      pollfd wake{core.wake_fd(), POLLIN, 0};
      (void)::poll(&wake, 1, kPollMs);
      core.drain_wake();
      continue;
    }
    const int rc = ssh_event_dopoll(event, kPollMs);
    if (rc == SSH_ERROR) {
      if (ssh_get_error_code(st.session) != SSH_NO_ERROR) {
        const char* text = ssh_get_error(st.session);
        if (text != nullptr && *text != '\0') st.fatal = Error::protocol(text);
      }
      break;
    }
    if (rc == SSH_OK) st.last_activity = std::chrono::steady_clock::now();
  }
  ssh_event_remove_fd(event, core.wake_fd());
  ssh_event_remove_session(event, st.session);
  ssh_event_free(event);
}

void session_thread(std::shared_ptr<ThreadState> st) {
  auto& core = *st->core;
  ssh_callbacks_init(&st->server_callbacks);
  st->server_callbacks.userdata = st.get();
  st->server_callbacks.auth_pubkey_function = on_auth_pubkey;
  st->server_callbacks.channel_open_request_session_function = on_session_open;
  ssh_set_server_callbacks(st->session, &st->server_callbacks);
  ssh_callbacks_init(&st->channel_callbacks);
  st->channel_callbacks.userdata = st.get();
  st->channel_callbacks.channel_data_function = on_channel_data;
  st->channel_callbacks.channel_eof_function = on_channel_eof;
  st->channel_callbacks.channel_close_function = on_channel_close;
  st->channel_callbacks.channel_signal_function = on_channel_signal;
  st->channel_callbacks.channel_write_wontblock_function = on_write_wontblock;
  ssh_set_message_callback(st->session, on_message, st.get());
  ssh_set_auth_methods(st->session, SSH_AUTH_METHOD_PUBLICKEY);

  bool started = ssh_handle_key_exchange(st->session) == SSH_OK;
  if (started) {
    core.phase.store(SessionCore::Phase::Running);
    core.notify();
    session_loop(*st);
  }
  core.close_commands();
  core.end_events();
  st->tasks->group.cancel();
  if (st->fatal) core.end_error = st->fatal;
  ssh_free(st->session);
  st->session = nullptr;
  core.channel = nullptr;
  core.phase.store(SessionCore::Phase::Ended);
  core.notify();
}

}  // namespace

// ---------------------------------------------------------------------------
// The connection task

namespace {

// What wakes the connection's loop besides its session: the authentication
// deadline and the listener's stop. Touched on the connection's strand only.
struct Watch {
  std::shared_ptr<SessionCore> core;
  asio::steady_timer timer;
  bool shutdown_seen = false;
  bool deadline_passed = false;
  explicit Watch(asio::any_io_executor ex) : timer(ex) {}
};

asio::awaitable<void> wake_at_deadline(std::shared_ptr<Watch> watch) {
  auto [ec] = co_await watch->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  watch->deadline_passed = true;
  watch->core->notify();
}

asio::awaitable<void> wake_at_shutdown(std::shared_ptr<Watch> watch,
                                       async::WatchReceiver<bool> shutdown) {
  (void)co_await shutdown.changed();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  watch->shutdown_seen = true;
  watch->core->notify();
}

}  // namespace

void ConnectionSlot::displace() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (displaced_) return;
    displaced_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool ConnectionSlot::displaced() const {
  std::lock_guard lock(mutex_);
  return displaced_;
}

void ConnectionSlot::on_displaced(std::function<void()> wake) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    wake_ = wake;
    now = displaced_;
  }
  if (now) wake();
}

asio::awaitable<void> run_connection(ConnectionArgs args) {
  const auto executor = co_await asio::this_coro::executor;
  auto core = std::make_shared<SessionCore>();
  core->socket_fd = ssh_get_fd(args.session);

  auto st = std::make_shared<ThreadState>();
  st->core = core;
  st->session = args.session;
  st->connection = std::move(args.connection);
  st->session_task = std::move(args.session_task);
  st->tasks = std::make_shared<SessionTasks>(args.executor);

  auto watch = std::make_shared<Watch>(executor);
  watch->core = core;
  watch->timer.expires_at(args.deadline);
  // A request to give way wakes the loop below as its deadline would.
  const std::shared_ptr<ConnectionSlot> slot = std::move(args.slot);
  if (slot) slot->on_displaced([core] { core->notify(); });
  bool login_reported = false;

  // The session thread belongs to the listener's thread group, which joins
  // it; asking it to stop is asking the session to disconnect.
  std::shared_ptr<ThreadGroup> threads = st->connection.threads;
  const bool running =
      threads != nullptr &&
      threads->start([st] { session_thread(st); }, [core] { core->request_disconnect(kClosing); });
  if (!running) {
    ssh_free(st->session);
    st->session = nullptr;
    co_return;
  }

  // The deadline and the shutdown signal only wake the loop below, which
  // stops and joins both waits before it returns.
  async::TaskGroup wakers{kLogTarget};
  wakers.spawn(executor, wake_at_deadline(watch));
  wakers.spawn(executor, wake_at_shutdown(watch, std::move(args.shutdown)));

  bool aborted = false;
  bool closing = false;
  for (;;) {
    auto wait_start = [core](WaiterPtr<bool> waiter) { core->wait_notice(std::move(waiter)); };
    auto notice = await_waiter<bool>(std::move(wait_start), false);
    (void)co_await std::move(notice);
    const auto phase = core->phase.load();
    if (phase == SessionCore::Phase::Ended) {
      if (core->end_error && !aborted && !closing) {
        QOR_DEBUG(kLogTarget, "SSH connection closed", {"error", core->end_error->display()});
        core->end_error.reset();
      }
      break;
    }
    const bool authenticated = core->authenticated.load();
    if (authenticated) {
      watch->timer.cancel();
      if (slot && !login_reported) slot->authenticated();
      login_reported = true;
    }
    const bool displaced = slot && slot->displaced();
    const bool expired = (watch->deadline_passed || displaced) && !authenticated;
    if (phase == SessionCore::Phase::Starting) {
      if ((expired || watch->shutdown_seen) && !aborted) {
        // Still in the version exchange or key exchange: the stream is
        // closed without any message.
        aborted = true;
        ::shutdown(core->socket_fd, SHUT_RDWR);
      }
      continue;
    }
    if (!closing && (expired || watch->shutdown_seen)) {
      closing = true;
      core->request_disconnect(kClosing);
    }
  }
  // The session task (cancelled when the session ended) is part of the
  // connection: the connection ends once it has. Its start, posted to the
  // tasks' strand by the session thread before the session ended, has run
  // there once this hop has: it either joined the group or was dropped
  // there, with the ingress it holds, not later on some other thread.
  co_await asio::post(st->tasks->strand, asio::use_awaitable);
  co_await st->tasks->group.join();
  watch->timer.cancel();
  wakers.cancel();
  co_await wakers.join();
}

}  // namespace detail
}  // namespace qor::ingress::ssh
