// The SSH listener served on loopback, reached by the OpenSSH client (and by
// the SSH library's own client where a test must open a second channel or
// send requests in an order OpenSSH never uses): authentication against the
// grants, the deadline until authentication, the connection limit and what
// clients that never log in may hold of it (one source, many sources,
// reconnecting, beside clients that have logged in), the closing on
// shutdown, and the one session channel with its requests.

#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "async/event.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/assembly/accept.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/ssh/listener.hpp"
#include "ingress/ssh/threads.hpp"
#include "testing/command/descriptors.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/harness.hpp"
#include "tests/ingress/common/no_credentials.hpp"
#include "tests/ingress/ssh/ssh_fixture.hpp"
#include "tests/ingress/ssh/threads_peer.hpp"

namespace qor::ingress::ssh::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using apiserver::testing::process::Client;

// What the session tasks of a listener saw.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::vector<SessionTarget> targets;
  std::atomic<bool> shell{false};

  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

std::string describe(const SessionTarget& target) {
  if (const auto* i = std::get_if<InstanceTarget>(&target.form)) {
    return fmt::format("instance {} {} {}", i->instance_id, i->tenant, i->port);
  }
  const auto& b = std::get<BindingSessionTarget>(target.form);
  return fmt::format("binding {} {} {}", b.scope.tenant, b.scope.template_name, b.scope.version);
}

// Answers the shell with the target and ends (hold = false), or records
// every event and echoes data until the channel ends (hold = true).
asio::awaitable<void> record_session(std::shared_ptr<Recorder> rec, bool hold, SessionStart start) {
  {
    std::lock_guard lock(rec->mutex);
    rec->targets.push_back(start.target);
  }
  const auto& writer = start.channel.writer;
  for (;;) {
    auto event = co_await start.channel.events.next();
    if (!event) {
      rec->add("end");
      co_return;
    }
    if (auto* pty = std::get_if<event::TerminalRequest>(&*event)) {
      rec->add(fmt::format("pty {} {}x{}", pty->pty.term, pty->pty.col_width, pty->pty.row_height));
    } else if (std::get_if<event::ShellRequest>(&*event)) {
      rec->add("shell");
      rec->shell = true;
      if (!hold) {
        std::string line = describe(start.target) + "\r\n";
        (void)co_await writer.write(std::move(line));
        (void)co_await writer.exit_status(0);
        (void)co_await writer.eof();
        (void)co_await writer.close();
        co_return;
      }
    } else if (auto* data = std::get_if<event::Data>(&*event)) {
      rec->add("data " + data->bytes);
      std::string echo = "echo:" + data->bytes;
      (void)co_await writer.write(std::move(echo));
    } else if (auto* exec = std::get_if<event::ExecRequest>(&*event)) {
      rec->add("exec " + exec->command);
    } else if (auto* env = std::get_if<event::EnvRequest>(&*event)) {
      rec->add("env " + env->name);
    } else if (auto* wc = std::get_if<event::WindowChange>(&*event)) {
      rec->add(fmt::format("window-change {}x{}", wc->col_width, wc->row_height));
    } else if (auto* sig = std::get_if<event::Signal>(&*event)) {
      rec->add("signal " + sig->name);
    } else if (std::get_if<event::Eof>(&*event)) {
      rec->add("eof");
    } else if (std::get_if<event::Close>(&*event)) {
      rec->add("close");
    }
  }
}

// Records the shell request ("shell") and the channel's end ("end"), then
// holds the session task until `gate` is set: a task that takes its time to
// end, deaf to the cancellation the session's end sends it.
asio::awaitable<void> gated_session(std::shared_ptr<Recorder> rec,
                                    std::shared_ptr<async::Event> gate, SessionStart start) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  for (;;) {
    auto event = co_await start.channel.events.next();
    if (!event) break;
    if (std::holds_alternative<event::ShellRequest>(*event)) rec->add("shell");
  }
  rec->add("end");
  co_await async::wait_for(gate);
}

SessionTaskFn recording_task(std::shared_ptr<Recorder> rec, bool hold) {
  return [rec, hold](SessionStart start) { return record_session(rec, hold, std::move(start)); };
}

// At the shell request: an exit signal with a language tag, EOF and close
// from our side first; then records a close event ("close") and the
// stream's end ("end").
asio::awaitable<void> closing_session(std::shared_ptr<Recorder> rec, SessionStart start) {
  const auto& writer = start.channel.writer;
  for (;;) {
    auto event = co_await start.channel.events.next();
    if (!event) {
      rec->add("end");
      co_return;
    }
    if (std::holds_alternative<event::ShellRequest>(*event)) break;
  }
  (void)co_await writer.exit_signal("TERM", true, "stopped", "en");
  (void)co_await writer.eof();
  (void)co_await writer.close();
  rec->shell = true;
  for (;;) {
    auto event = co_await start.channel.events.next();
    if (!event) {
      rec->add("end");
      co_return;
    }
    if (std::holds_alternative<event::Close>(*event)) rec->add("close");
  }
}

class SshListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host = make_key(scratch, "host");
    backend = make_key(scratch, "backend");
    pin = make_key(scratch, "pin");
    granted = make_key(scratch, "granted");
    agent_key = make_key(scratch, "agent", "rsa");
    stranger = make_key(scratch, "stranger");
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  void TearDown() override {
    if (stop) stop->send(true);
    if (served.valid()) (void)served.wait_for(qor::testing::scaled(60s));
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
  }

  json config(std::uint64_t auth_timeout = 15, std::uint64_t max_connections = 256) const {
    return json{{"bind", "127.0.0.1:0"},
                {"host_key", host.private_path},
                {"backend_key", backend.private_path},
                {"backend_user", "gateway"},
                {"backend_host_keys", {pin.public_line}},
                {"inline_authorized_keys",
                 {{{"public_key", granted.public_line}, {"tenant_id", "tenant-a"}}}},
                {"agent_authorized_keys",
                 {{{"public_key", agent_key.public_line}, {"tenant_id", "tenant-g"}}}},
                {"auth_timeout_seconds", auth_timeout * qor::testing::timeout_factor()},
                {"max_connections", max_connections}};
  }

  // Binds and serves; the port.
  int start(const json& cfg, bool hold = false) {
    auto parsed = parse_config(cfg.dump());
    EXPECT_TRUE(parsed.has_value());
    auto api = std::make_shared<agent::AgentApi>(nullptr, std::chrono::seconds(60));
    auto bound = std::move(
        *asio::co_spawn(
             ioc,
             qor::testing::framed(
                 [&]() -> asio::awaitable<std::optional<std::expected<SshListener, Error>>> {
                   // Named before the co_await: see "Coroutine rules" in
                   // docs/development.md.
                   SessionTaskFn session = task ? *task : recording_task(recorder, hold);
                   auto ingress = ready_ingress();
                   served_ingress = ingress;
                   co_return co_await SshListener::bind(std::move(*parsed), std::move(ingress), api,
                                                        std::move(session));
                 }),
             asio::use_future)
             .get());
    EXPECT_TRUE(bound.has_value()) << bound.error().display();
    if (!bound) return 0;
    session_threads = bound->threads();
    const int port = bound->local_endpoint().port();
    auto [sender, receiver] = async::WatchSender<bool>::make(ioc.get_executor(), false);
    stop.emplace(std::move(sender));
    serve_strand.emplace(asio::make_strand(ioc));
    abort_signal = std::make_shared<asio::cancellation_signal>();
    served =
        asio::co_spawn(*serve_strand, SshListener::serve(std::move(*bound), std::move(receiver)),
                       asio::bind_cancellation_slot(abort_signal->slot(), asio::use_future));
    return port;
  }

  // Cancels the serve task, as the ingress's drain aborts its listeners.
  void abort() {
    asio::post(*serve_strand,
               [signal = abort_signal] { signal->emit(asio::cancellation_type::terminal); });
  }

  // An ingress that admits every loopback client: its routes are loaded and
  // it does not drain.
  static std::shared_ptr<const server::Ingress> ready_ingress() {
    auto store = std::make_shared<routing::RouteStore>();
    store->replace(routing::RouteCache{});
    auto ingress = std::make_shared<server::Ingress>(
        routing::IngressRouteResolver(store), store,
        auth::IngressAuthenticator::with_verifier(std::make_shared<test_support::NoCredentials>()),
        50090, 8765, "127.0.0.1:1", std::vector<config::StaticRoute>{});
    ingress->with_client_acl({*config::IpNetwork::parse("127.0.0.0/8")}, false);
    return ingress;
  }

  bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return done();
  }

  // How often the recorder saw `what`.
  std::ptrdiff_t seen_count(const std::string& what) const {
    const auto seen = recorder->seen();
    return std::count(seen.begin(), seen.end(), what);
  }

  // `n` clients each asking for an interactive shell on env-1, on threads.
  std::vector<std::future<qor::testing::CommandResult>> open_shells(int port, int n) {
    std::vector<std::future<qor::testing::CommandResult>> clients;
    for (int i = 0; i < n; ++i) {
      clients.push_back(std::async(std::launch::async, [this, port] {
        return run_ssh(port, "vq:instance:env-1", granted, "-tt", "");
      }));
    }
    return clients;
  }

  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
  Scratch scratch;
  KeyPair host, backend, pin, granted, agent_key, stranger;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Replaces the recording session task when set before start().
  std::optional<SessionTaskFn> task;
  std::shared_ptr<ThreadGroup> session_threads;
  std::optional<async::WatchSender<bool>> stop;
  std::future<std::expected<void, Error>> served;
  // The ingress the last start() gave the listener, and what aborts its
  // serve task.
  std::weak_ptr<const server::Ingress> served_ingress;
  std::optional<asio::strand<asio::io_context::executor_type>> serve_strand;
  std::shared_ptr<asio::cancellation_signal> abort_signal;
};

TEST_F(SshListenerTest, GrantedKeysAuthenticateForTheirRouteKindOthersAreDenied) {
  const int port = start(config());
  ASSERT_NE(port, 0);
  const std::string template_user = "qor:target:urn%3Aqor%3Atemplate%3Atpl%3Av1";
  struct Case {
    const char* name;
    std::string user;
    const KeyPair* key;
    std::string expect;  // in the client's output
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"granted inline key", "vq:instance:env-1", &granted, "instance env-1 tenant-a 22", 0},
      {"port and trace options", "vq:instance:env-1:port=2222:trace=abc", &granted,
       "instance env-1 tenant-a 2222", 0},
      {"agent key, template target", template_user, &agent_key, "binding tenant-g tpl v1", 0},
      {"ungranted key", "vq:instance:env-1", &stranger, "Permission denied (publickey)", 255},
      {"inline key on a target route", template_user, &granted, "Permission denied (publickey)",
       255},
      {"agent key on an instance route", "vq:instance:env-1", &agent_key,
       "Permission denied (publickey)", 255},
      {"malformed user name", "env-1", &granted, "Permission denied (publickey)", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = run_ssh(port, c.user, *c.key);
    EXPECT_NE(ran.output.find(c.expect), std::string::npos) << ran.output;
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.output;
  }
  // A session of the trace option carries it as its id; the others a UUID.
  std::lock_guard lock(recorder->mutex);
  ASSERT_EQ(recorder->targets.size(), 3u);
  EXPECT_EQ(recorder->targets[1].session_id(), "abc");
  EXPECT_EQ(recorder->targets[0].session_id().size(), 36u);
}

TEST_F(SshListenerTest, AnInstanceNamedInTheTargetFormEndsTheConnectionAfterTheSignature) {
  const int port = start(config());
  auto ran = run_ssh(port, "qor:target:urn%3Aqor%3Ainstance%3Aenv-1", agent_key);
  EXPECT_EQ(ran.exit_code, 255) << ran.output;
  EXPECT_EQ(ran.output.find("Permission denied"), std::string::npos) << ran.output;
  EXPECT_TRUE(recorder->targets.empty());
}

TEST_F(SshListenerTest, ASilentClientIsClosedAfterTheAuthTimeoutWithoutADisconnect) {
  const int port = start(config(2));
  Client silent(port);
  ASSERT_TRUE(silent.connected());
  bool closed = false;
  const std::string got = silent.read_until_close(60s, closed);
  EXPECT_TRUE(closed);
  // The identification line and nothing after it.
  EXPECT_TRUE(got.starts_with("SSH-2.0-")) << got;
  EXPECT_EQ(got.find("\r\n"), got.size() - 2) << got;
}

TEST_F(SshListenerTest, AClientThatDoesNotAuthenticateInTimeIsDisconnected) {
  const int port = start(config(3));
  // The key exchange completes, then nothing is offered while the deadline
  // runs; the client waits in a command that holds the connection open.
  ssh_session s = ssh_new();
  ASSERT_NE(s, nullptr);
  const int verbosity = 0;
  ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ASSERT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
  // The listener ends the connection at its deadline: wait for its end of
  // stream without reading (at most a minute, however loaded the machine).
  pollfd hangup{.fd = ssh_get_fd(s), .events = POLLRDHUP, .revents = 0};
  ASSERT_EQ(::poll(&hangup, 1, qor::testing::scaled(60'000)), 1) << "still open after a minute";
  EXPECT_NE(hangup.revents & (POLLRDHUP | POLLHUP), 0);
  // The listener's disconnect message came before its end of stream: read
  // it without writing first. A request written to the closed connection
  // draws a reset, which throws away what was still unread, so whether the
  // message was seen would depend on how quickly the client read it.
  ssh_event event = ssh_event_new();
  ASSERT_NE(event, nullptr);
  ASSERT_EQ(ssh_event_add_session(event, s), SSH_OK);
  for (int i = 0; i < qor::testing::scaled(100) && ssh_is_connected(s) != 0; ++i) {
    if (ssh_event_dopoll(event, 100) == SSH_ERROR) break;
  }
  ssh_event_remove_session(event, s);
  ssh_event_free(event);
  EXPECT_NE(std::string(ssh_get_error(s)).find("SSH connection closing"), std::string::npos)
      << ssh_get_error(s);
  // The next request meets a closed session.
  EXPECT_NE(ssh_userauth_none(s, "vq:instance:env-1"), SSH_AUTH_SUCCESS);
  ssh_free(s);
}

TEST_F(SshListenerTest, MaxConnectionsOneClosesASecondConnectionAtOnce) {
  const int port = start(config(60, 1));
  Client first(port);
  ASSERT_TRUE(first.connected());
  bool closed = false;
  EXPECT_TRUE(first.read_until_close(2s, closed).starts_with("SSH-2.0-"));
  EXPECT_FALSE(closed);
  {
    Client second(port);
    ASSERT_TRUE(second.connected());
    const std::string got = second.read_until_close(30s, closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
  }
  // The permit returns when the first connection ends.
  ::shutdown(first.fd(), SHUT_RDWR);
  EXPECT_TRUE(wait_until([&] {
    Client next(port);
    bool ended = false;
    return next.read_until_close(1s, ended).starts_with("SSH-2.0-");
  }));
}

TEST_F(SshListenerTest, ShutdownDisconnectsEverySessionAndStopsTheListener) {
  const int port = start(config(), true);
  auto client = std::async(std::launch::async,
                           [&] { return run_ssh(port, "vq:instance:env-1", granted, "-tt", ""); });
  ASSERT_TRUE(wait_until([&] { return recorder->shell.load(); }));
  stop->send(true);
  ASSERT_EQ(served.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
  auto result = served.get();
  EXPECT_TRUE(result.has_value()) << result.error().display();
  // The drain joined every session thread: none is left, running or not.
  ASSERT_NE(session_threads, nullptr);
  EXPECT_EQ(ThreadGroupPeer::held(*session_threads), 0u);
  auto ran = client.get();
  EXPECT_NE(ran.output.find("SSH connection closing"), std::string::npos) << ran.output;
  Client after(port);
  EXPECT_FALSE(after.connected());
}

// An aborted listener (the ingress's drain cancels what is left of its
// listeners) still returns only once every connection task and session
// thread has ended, whether the abort comes during the drain of a shutdown
// or without one: nothing of the listener's is left holding the ingress,
// which its owner then releases last. Repeated, with live sessions whose
// tasks may outlast the abort.
TEST_F(SshListenerTest, AnAbortedListenerEndsOnlyOnceItsConnectionsAndThreadsHave) {
  constexpr int kSessions = 3;
  struct Case {
    const char* name;
    bool shutdown_first;  // the abort cuts a shutdown's drain short
    bool gated;           // the session tasks end only when released
  };
  const Case cases[] = {
      {"abort during the drain, tasks that outlast it", true, true},
      {"abort during the drain", true, false},
      {"abort without a shutdown", false, false},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      recorder = std::make_shared<Recorder>();
      auto gate = std::make_shared<async::Event>();
      if (c.gated) {
        task = [rec = recorder, gate](SessionStart start) {
          return gated_session(rec, gate, std::move(start));
        };
      } else {
        task.reset();
      }
      const int port = start(config(), true);
      ASSERT_NE(port, 0);
      const auto count = [&](const std::string& what) { return seen_count(what); };
      auto clients = open_shells(port, kSessions);
      ASSERT_TRUE(wait_until([&] { return count("shell") == kSessions; }));
      if (c.shutdown_first) stop->send(true);
      if (c.gated) {
        ASSERT_TRUE(wait_until([&] { return count("end") == kSessions; }));
      }
      abort();
      if (c.gated) {
        // The connections wait for their tasks, and the listener for them.
        EXPECT_NE(served.wait_for(200ms), std::future_status::ready);
        EXPECT_FALSE(served_ingress.expired());
        gate->set();
      }
      ASSERT_EQ(served.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
      try {
        (void)served.get();
      } catch (const boost::system::system_error&) {
        // The abort may end the wait with its cancellation: no fault here.
      }
      EXPECT_EQ(ThreadGroupPeer::held(*session_threads), 0u);
      EXPECT_EQ(session_threads->running(), 0u);
      EXPECT_TRUE(served_ingress.expired());
      for (auto& client : clients) {
        auto ran = client.get();
        EXPECT_NE(ran.output.find("SSH connection closing"), std::string::npos) << ran.output;
      }
      stop.reset();
    }
  }
}

// The drain of a shutdown waits for every session task and ends when the
// last one does: rounds of sessions whose tasks outlive their channels.
TEST_F(SshListenerTest, TheDrainEndsWhenTheLastSessionTaskEnds) {
  constexpr int kSessions = 3;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    recorder = std::make_shared<Recorder>();
    auto gate = std::make_shared<async::Event>();
    task = [rec = recorder, gate](SessionStart start) {
      return gated_session(rec, gate, std::move(start));
    };
    const int port = start(config());
    ASSERT_NE(port, 0);
    const auto count = [&](const std::string& what) { return seen_count(what); };
    auto clients = open_shells(port, kSessions);
    ASSERT_TRUE(wait_until([&] { return count("shell") == kSessions; }));
    stop->send(true);
    // Every channel has ended; the tasks still run, and so does the drain.
    ASSERT_TRUE(wait_until([&] { return count("end") == kSessions; }));
    EXPECT_NE(served.wait_for(100ms), std::future_status::ready);
    gate->set();
    ASSERT_EQ(served.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    auto result = served.get();
    EXPECT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(ThreadGroupPeer::held(*session_threads), 0u);
    for (auto& client : clients) {
      auto ran = client.get();
      EXPECT_NE(ran.output.find("SSH connection closing"), std::string::npos) << ran.output;
    }
    stop.reset();
  }
}

TEST_F(SshListenerTest, ForwardingIsRefused) {
  const int port = start(config());
  // -W opens a direct-tcpip channel at once.
  auto local = run_ssh(port, "vq:instance:env-1", granted, "-W 127.0.0.1:9");
  EXPECT_NE(local.output.find("administratively prohibited"), std::string::npos) << local.output;
  EXPECT_EQ(local.exit_code, 255);
  auto remote = run_ssh(port, "vq:instance:env-1", granted,
                        "-N -o ExitOnForwardFailure=yes -R 0:127.0.0.1:9");
  EXPECT_NE(remote.output.find("remote port forwarding failed"), std::string::npos)
      << remote.output;
  EXPECT_EQ(remote.exit_code, 255);
}

TEST_F(SshListenerTest, ASecondSessionOfTheOpenSshClientIsRefused) {
  const int port = start(config(), true);
  // The client's connection sharing opens the second session channel on the
  // first one's connection.
  const std::string shared = fmt::format("-o ControlPath='{}/control'", scratch.dir());
  auto first = std::async(std::launch::async, [&] {
    return run_ssh(port, "vq:instance:env-1", granted, "-tt -o ControlMaster=yes " + shared, "");
  });
  ASSERT_TRUE(wait_until([&] { return recorder->shell.load(); }));
  // Port 1: the client falls back to a connection of its own when the shared
  // one refuses the session, and that one must fail.
  auto second = run_ssh(1, "vq:instance:env-1", granted, "-tt -o ControlMaster=no " + shared);
  EXPECT_NE(second.output.find("Session open refused by peer"), std::string::npos) << second.output;
  EXPECT_EQ(second.exit_code, 255) << second.output;
  stop->send(true);
  auto ran = first.get();
  EXPECT_NE(ran.output.find("SSH connection closing"), std::string::npos) << ran.output;
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(recorder->targets.size(), 1u);
}

// The SSH library's client, logged in with `key`.
struct LibClient {
  ssh_session s = nullptr;
  LibClient(int port, const std::string& user) {
    s = ssh_new();
    const int verbosity = 0;
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  }
  ~LibClient() {
    ssh_disconnect(s);
    ssh_free(s);
  }
  bool login(const KeyPair& key) {
    if (ssh_connect(s) != SSH_OK) return false;
    ssh_key k = nullptr;
    if (ssh_pki_import_privkey_file(key.private_path.c_str(), nullptr, nullptr, nullptr, &k) !=
        SSH_OK) {
      return false;
    }
    const int rc = ssh_userauth_publickey(s, nullptr, k);
    ssh_key_free(k);
    return rc == SSH_AUTH_SUCCESS;
  }
};

TEST_F(SshListenerTest, OneSessionChannelWithOneTerminalAndOneShell) {
  const int port = start(config(2), true);
  LibClient c(port, "vq:instance:env-1");
  ASSERT_TRUE(c.login(granted)) << ssh_get_error(c.s);
  // Past the auth timeout, an authenticated connection stays.
  std::this_thread::sleep_for(qor::testing::scaled(4s));
  ssh_channel one = ssh_channel_new(c.s);
  ASSERT_EQ(ssh_channel_open_session(one), SSH_OK) << ssh_get_error(c.s);
  ssh_channel two = ssh_channel_new(c.s);
  EXPECT_EQ(ssh_channel_open_session(two), SSH_ERROR);
  EXPECT_NE(std::string(ssh_get_error(c.s)).find("(1)"), std::string::npos) << ssh_get_error(c.s);
  ssh_channel_free(two);

  EXPECT_EQ(ssh_channel_request_shell(one), SSH_ERROR);  // before any terminal
  EXPECT_EQ(ssh_channel_request_exec(one, "id"), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_env(one, "LANG", "C"), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_pty_size(one, "xterm", 80, 24), SSH_OK);
  EXPECT_EQ(ssh_channel_request_pty_size(one, "vt100", 10, 10), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_shell(one), SSH_OK);
  EXPECT_EQ(ssh_channel_request_shell(one), SSH_ERROR);
  EXPECT_EQ(ssh_channel_request_pty_size(one, "vt100", 10, 10), SSH_ERROR);
  EXPECT_EQ(ssh_channel_change_pty_size(one, 100, 40), SSH_OK);
  EXPECT_EQ(ssh_channel_write(one, "abc", 3), 3);
  char buf[64] = {};
  int got = 0;
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
  while (got < 8 && std::chrono::steady_clock::now() < until) {
    const int n = ssh_channel_read_timeout(one, buf + got, sizeof buf - 1 - got, 0, 1000);
    if (n < 0) break;
    got += n;
  }
  EXPECT_EQ(std::string(buf, got), "echo:abc");
  ssh_channel_close(one);
  ssh_channel_free(one);
  ASSERT_TRUE(wait_until([&] {
    auto seen = recorder->seen();
    return !seen.empty() && seen.back() == "end";
  }));
  // Refused requests reach the session task too, in order with the data.
  EXPECT_EQ(recorder->seen(),
            (std::vector<std::string>{"shell", "exec id", "env LANG", "pty xterm 80x24",
                                      "pty vt100 10x10", "shell", "shell", "pty vt100 10x10",
                                      "window-change 100x40", "data abc", "eof", "close", "end"}));
  // After the first channel closed, a new session is still refused.
  ssh_channel three = ssh_channel_new(c.s);
  EXPECT_EQ(ssh_channel_open_session(three), SSH_ERROR);
  ssh_channel_free(three);
}

TEST_F(SshListenerTest, OtherMethodsAreRefusedAndTheAttemptLimitEndsTheConnection) {
  const int port = start(config(120));
  ssh_key offered = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_file((stranger.private_path + ".pub").c_str(), &offered), SSH_OK);
  // The eleventh request, whatever its method, is not examined and gets no
  // answer (no failure, no key-acceptable reply): the connection ends with
  // the disconnect.
  const std::vector<std::pair<std::string, std::function<int(ssh_session)>>> elevenths = {
      {"password", [](ssh_session s) { return ssh_userauth_password(s, nullptr, "secret"); }},
      {"public-key offer",
       [offered](ssh_session s) { return ssh_userauth_try_publickey(s, nullptr, offered); }},
  };
  for (const auto& [name, request] : elevenths) {
    SCOPED_TRACE(name);
    LibClient c(port, "vq:instance:env-1");
    ASSERT_EQ(ssh_connect(c.s), SSH_OK);
    std::vector<int> answers;
    answers.push_back(ssh_userauth_none(c.s, nullptr));
    EXPECT_EQ(ssh_userauth_list(c.s, nullptr), SSH_AUTH_METHOD_PUBLICKEY);
    while (answers.size() < 10 && answers.back() == SSH_AUTH_DENIED) {
      answers.push_back(ssh_userauth_password(c.s, nullptr, "secret"));
    }
    EXPECT_EQ(answers, std::vector<int>(10, SSH_AUTH_DENIED)) << ssh_get_error(c.s);
    // The client library's blocking call does not return when a disconnect
    // ends the connection under it (it polls the closed socket without end),
    // so the request is sent without blocking and the client is polled until
    // the connection is gone.
    ssh_set_blocking(c.s, 0);
    int eleventh = request(c.s);
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(60s);
    while (eleventh == SSH_AUTH_AGAIN && ssh_is_connected(c.s) != 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      eleventh = request(c.s);
    }
    EXPECT_NE(eleventh, SSH_AUTH_DENIED);
    EXPECT_NE(eleventh, SSH_AUTH_SUCCESS);
    EXPECT_EQ(ssh_is_connected(c.s), 0);
    EXPECT_NE(std::string(ssh_get_error(c.s)).find("Too many authentication attempts"),
              std::string::npos)
        << ssh_get_error(c.s);
  }
  ssh_key_free(offered);
}

// What the client saw of an exit signal.
struct SeenSignal {
  std::string name, message, language;
  bool core = false;
  int count = 0;
};

TEST_F(SshListenerTest, OurCloseComesFirstTheClientsAnswerIsNoEventAndTheExitSignalKeepsItsTag) {
  task = [rec = recorder](SessionStart begun) { return closing_session(rec, std::move(begun)); };
  const int port = start(config());
  SeenSignal seen;
  {
    LibClient c(port, "vq:instance:env-1");
    ASSERT_TRUE(c.login(granted)) << ssh_get_error(c.s);
    ssh_channel one = ssh_channel_new(c.s);
    ssh_channel_callbacks_struct callbacks{};
    callbacks.userdata = &seen;
    callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal,
                                                int core, const char* message, const char* lang,
                                                void* userdata) {
      auto* s = static_cast<SeenSignal*>(userdata);
      s->name = signal ? signal : "";
      s->core = core != 0;
      s->message = message ? message : "";
      s->language = lang ? lang : "";
      ++s->count;
    };
    ssh_callbacks_init(&callbacks);
    ssh_set_channel_callbacks(one, &callbacks);
    ASSERT_EQ(ssh_channel_open_session(one), SSH_OK) << ssh_get_error(c.s);
    ASSERT_EQ(ssh_channel_request_pty_size(one, "xterm", 80, 24), SSH_OK);
    ASSERT_EQ(ssh_channel_request_shell(one), SSH_OK);
    char buf[64];
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
    while (ssh_channel_is_closed(one) == 0 && std::chrono::steady_clock::now() < until) {
      if (ssh_channel_read_timeout(one, buf, sizeof buf, 0, 200) < 0) break;
    }
    ASSERT_TRUE(recorder->shell.load());
    // The client's own close answers ours; then the client goes.
    ssh_channel_close(one);
    ssh_channel_free(one);
  }
  ASSERT_TRUE(wait_until([&] {
    auto events = recorder->seen();
    return !events.empty() && events.back() == "end";
  }));
  EXPECT_EQ(recorder->seen(), std::vector<std::string>{"end"});
  EXPECT_EQ(seen.count, 1);
  EXPECT_EQ(seen.name, "TERM");
  EXPECT_TRUE(seen.core);
  EXPECT_EQ(seen.message, "stopped");
  EXPECT_EQ(seen.language, "en");
}

// ---------------------------------------------------------------------------
// Clients that never log in

// A TCP connection to the listener from `source` (a loopback address), or
// -1.
int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connections that send the first bytes of an identification line and no
// more, as a client that trickles it: what each received and whether the
// listener closed it.
struct Crowd {
  struct Conn {
    int fd = -1;
    std::string got;
    bool closed = false;
  };
  std::vector<Conn> conns;

  Crowd() = default;
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  ~Crowd() { close_all(); }

  void add(int port, const std::string& source, int n) {
    for (int i = 0; i < n; ++i) {
      Conn c;
      c.fd = connect_from(source, port);
      EXPECT_GE(c.fd, 0) << source;
      if (c.fd < 0) continue;
      (void)::send(c.fd, "S", 1, MSG_NOSIGNAL);
      conns.push_back(std::move(c));
    }
  }
  // Reads what has arrived, waiting up to `ms` for something.
  void pump(int ms) {
    std::vector<pollfd> fds;
    std::vector<Conn*> of;
    for (auto& c : conns) {
      if (c.closed) continue;
      fds.push_back(pollfd{c.fd, POLLIN, 0});
      of.push_back(&c);
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), ms) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      char buf[512];
      const auto n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        of[i]->got.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        of[i]->closed = true;
      }
    }
  }
  // Until every connection is either served (the listener's identification
  // line arrived) or closed.
  bool settle() {
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
    while (std::chrono::steady_clock::now() < until) {
      const bool settled = std::all_of(conns.begin(), conns.end(), [](const Conn& c) {
        return c.closed || c.got.find("\r\n") != std::string::npos;
      });
      if (settled) return true;
      pump(50);
    }
    return false;
  }
  // Open, with the identification line.
  int served() const {
    return static_cast<int>(std::count_if(conns.begin(), conns.end(), [](const Conn& c) {
      return !c.closed && c.got.starts_with("SSH-2.0-");
    }));
  }
  // Closed before any byte of SSH.
  int refused() const {
    return static_cast<int>(std::count_if(conns.begin(), conns.end(),
                                          [](const Conn& c) { return c.closed && c.got.empty(); }));
  }
  void close_all() {
    for (auto& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
    conns.clear();
  }
};

// Clients of `sources` that keep `each` connections open from every one of
// them and reconnect as soon as one is closed, on a thread of their own
// until stopped: how often they were refused (closed before any byte of
// SSH) and how often served and then closed (displaced, or at the
// deadline).
class Flood {
 public:
  Flood(int port, std::vector<std::string> sources, int each)
      : port_(port), sources_(std::move(sources)), each_(each) {
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int opened() const { return opened_.load(); }
  int refused() const { return refused_.load(); }
  int closed_after_service() const { return dropped_.load(); }

 private:
  void run() {
    std::vector<Crowd> crowds(sources_.size());
    while (!stopping_) {
      for (std::size_t i = 0; i < sources_.size(); ++i) {
        auto& crowd = crowds[i];
        for (auto it = crowd.conns.begin(); it != crowd.conns.end();) {
          if (!it->closed) {
            ++it;
            continue;
          }
          if (it->got.empty()) {
            ++refused_;
          } else {
            ++dropped_;
          }
          ::close(it->fd);
          it = crowd.conns.erase(it);
        }
        const int missing = each_ - static_cast<int>(crowd.conns.size());
        if (missing > 0) {
          crowd.add(port_, sources_[i], missing);
          opened_ += missing;
        }
        crowd.pump(5);
      }
    }
    // What was still on its way is counted too.
    for (auto& crowd : crowds) {
      (void)crowd.settle();
      refused_ += crowd.refused();
    }
  }

  int port_;
  std::vector<std::string> sources_;
  int each_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> opened_{0}, refused_{0}, dropped_{0};
  std::thread thread_;
};

// The sum of a number field over log records.
std::uint64_t field_sum(const std::vector<std::string>& lines, const std::string& field) {
  std::uint64_t sum = 0;
  const std::regex pattern("\"" + field + "\":([0-9]+)");
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, pattern)) sum += std::stoull(m[1]);
  }
  return sum;
}

// With max_connections 16: 8 permits for clients that have not logged in,
// 4 of them for one source.
constexpr std::uint64_t kSmallListener = 16;

TEST_F(SshListenerTest, OneSourceHoldsOnlyItsShareWhileOthersLogIn) {
  test_support::LogCapture logs;
  ASSERT_EQ(logs.start("info"), "");
  const int port = start(config(15, kSmallListener));
  ASSERT_NE(port, 0);
  const auto started = std::chrono::steady_clock::now();
  const std::size_t descriptors = qor::testing::open_descriptors();
  {
    // One past the source's bound: four are served, the fifth is closed
    // without a byte; and so is every further one.
    Crowd crowd;
    crowd.add(port, "127.0.0.2", 5);
    ASSERT_TRUE(crowd.settle());
    EXPECT_EQ(crowd.served(), 4);
    EXPECT_EQ(crowd.refused(), 1);
    crowd.add(port, "127.0.0.2", 40);
    ASSERT_TRUE(crowd.settle());
    EXPECT_EQ(crowd.served(), 4);
    EXPECT_EQ(crowd.refused(), 41);
    // The same source reconnecting without pause, beside it: clients of
    // another source log in, one after another.
    Flood flood(port, {"127.0.0.2"}, 8);
    ASSERT_TRUE(wait_until([&] { return flood.refused() > 50; }));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto ran = run_ssh(port, "vq:instance:env-1", granted);
      EXPECT_NE(ran.output.find("instance env-1 tenant-a 22"), std::string::npos) << ran.output;
      EXPECT_EQ(ran.exit_code, 0) << ran.output;
    }
    flood.stop();
    EXPECT_EQ(crowd.served(), 4);
    const int refused = crowd.refused() + flood.refused();
    crowd.close_all();
    // Every refusal is counted in a warning; the listener's end reports the
    // last ones.
    stop->send(true);
    ASSERT_EQ(served.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    const auto warnings = logs.sink->lines_with("SSH connection limit reached");
    ASSERT_FALSE(warnings.empty());
    for (const char* part :
         {R"("level":"WARN")", R"("refused":1,)", R"("refused_at_source_limit":1,)",
          R"("displaced":0,)", R"("unauthenticated":4,)", R"("max_connections":16,)",
          R"("unauthenticated_limit":8,)", R"("source_limit":4,)",
          R"("busiest_source":"127.0.0.2")", R"("busiest_source_unauthenticated":4)"}) {
      EXPECT_NE(warnings.front().find(part), std::string::npos)
          << part << " in " << warnings.front();
    }
    EXPECT_EQ(field_sum(warnings, "refused"), static_cast<std::uint64_t>(refused));
    EXPECT_EQ(field_sum(warnings, "refused_at_source_limit"), static_cast<std::uint64_t>(refused));
    // One at once, then at most one per 10 s, and the last at the end.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_LE(warnings.size(), static_cast<std::size_t>(2 + seconds / 10)) << warnings.size();
  }
  // Every descriptor of the storm is back.
  EXPECT_TRUE(wait_until([&] { return qor::testing::open_descriptors() <= descriptors; }))
      << qor::testing::open_descriptors() << " open, " << descriptors << " before";
}

TEST_F(SshListenerTest, AFloodFromManySourcesNeverKeepsOutAClientThatLogsIn) {
  test_support::LogCapture logs;
  ASSERT_EQ(logs.start("info"), "");
  const int port = start(config(15, kSmallListener));
  ASSERT_NE(port, 0);
  const std::size_t descriptors = qor::testing::open_descriptors();
  {
    // Half the permits are held by clients that have logged in.
    std::vector<std::unique_ptr<LibClient>> logged_in;
    for (int i = 0; i < 8; ++i) {
      logged_in.push_back(std::make_unique<LibClient>(port, "vq:instance:env-1"));
      ASSERT_TRUE(logged_in.back()->login(granted)) << ssh_get_error(logged_in.back()->s);
    }
    // Three sources ask for the other half and more, and reconnect whenever
    // they are closed: every permit is held all the time.
    Flood flood(port, {"127.0.0.10", "127.0.0.11", "127.0.0.12"}, 4);
    ASSERT_TRUE(wait_until([&] { return flood.refused() > 100; }));
    // A client of another source logs in each time, from two sources.
    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.30"}) {
      SCOPED_TRACE(source);
      auto ran = run_ssh(port, "vq:instance:env-1", granted, fmt::format("-tt -b {}", source));
      EXPECT_NE(ran.output.find("instance env-1 tenant-a 22"), std::string::npos) << ran.output;
      EXPECT_EQ(ran.exit_code, 0) << ran.output;
    }
    const int displaced = flood.closed_after_service();
    flood.stop();
    EXPECT_GT(displaced, 0);
    // Those who had logged in were never touched: each opens its terminal.
    for (auto& client : logged_in) {
      ASSERT_NE(ssh_is_connected(client->s), 0);
      ssh_channel channel = ssh_channel_new(client->s);
      ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK) << ssh_get_error(client->s);
      ASSERT_EQ(ssh_channel_request_pty_size(channel, "xterm", 80, 24), SSH_OK);
      ASSERT_EQ(ssh_channel_request_shell(channel), SSH_OK);
      std::string line;
      char buf[128];
      const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
      while (line.find("\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        const int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 200);
        if (n < 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(line, "instance env-1 tenant-a 22\r\n");
      ssh_channel_close(channel);
      ssh_channel_free(channel);
    }
    logged_in.clear();
    stop->send(true);
    ASSERT_EQ(served.wait_for(qor::testing::scaled(60s)), std::future_status::ready);
    const auto warnings = logs.sink->lines_with("SSH connection limit reached");
    ASSERT_FALSE(warnings.empty());
    EXPECT_GT(field_sum(warnings, "displaced"), 0u);
    EXPECT_NE(warnings.front().find(R"("authenticated":8,)"), std::string::npos)
        << warnings.front();
  }
  EXPECT_TRUE(wait_until([&] { return qor::testing::open_descriptors() <= descriptors; }))
      << qor::testing::open_descriptors() << " open, " << descriptors << " before";
}

}  // namespace
}  // namespace qor::ingress::ssh::testing
