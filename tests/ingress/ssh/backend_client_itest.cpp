// The backend SSH client against a real sshd on loopback: host-key pins
// (comment-blind, certificate-refusing, checked before any authentication),
// the login, the terminal with the user's TERM and size, and the events a
// shell's end produces, in order; a route change that cuts a running
// terminal; a context shut down under a session still in its set-up.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libssh/server.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/event.hpp"
#include "ingress/ssh/backend_client.hpp"
#include "ingress/ssh/threads.hpp"
#include "net/stream/forwarding.hpp"
#include "testing/command/descriptors.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/ssh/sshd_fixture.hpp"
#include "tests/ingress/ssh/threads_peer.hpp"

namespace qor::ingress::ssh {
namespace {

namespace asio = boost::asio;
using test::KeyPair;
using test::Sshd;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = BackendEvent::Kind;

Key public_key(const std::string& line) { return Key::parse_public_line(line).value_or(Key()); }

Key private_key(const std::string& path) { return Key::load_private_file(path).value_or(Key()); }

// What one terminal session produced.
struct Transcript {
  std::string failure;  // empty when it opened
  BackendFailure::Kind failure_kind{};
  std::string output;
  std::vector<Kind> kinds;  // every event but data
  std::uint32_t exit_status = 999;
};

// A TCP stream that rides on a route, as a relay stream to an environment
// does: `route` is its route cancellation.
class RoutedTcp final : public net::stream::ForwardingStream {
 public:
  RoutedTcp(std::unique_ptr<net::stream::ByteStream> tcp, std::shared_ptr<async::Event> route)
      : ForwardingStream(std::move(tcp)), route_(std::move(route)) {}
  std::shared_ptr<async::Event> route_cancelled() const override { return route_; }

 private:
  std::shared_ptr<async::Event> route_;
};

// The shell's output that makes a terminal on a route see its route change.
constexpr std::string_view kRouteChangeMark = "route-goes-now";

// Opens a terminal over TCP to the sshd, types `input` and collects the
// events until the backend ends. With `route`, the stream rides on it, and
// it is set once the output shows kRouteChangeMark.
Transcript run_terminal_at(int port, BackendParams params, const std::string& input,
                           std::shared_ptr<async::Event> route = nullptr) {
  asio::io_context io;
  auto run = [&]() -> asio::awaitable<Transcript> {
    Transcript t;
    auto tcp = co_await net::stream::connect_tcp("127.0.0.1", std::to_string(port),
                                                 qor::testing::scaled(std::chrono::seconds(10)));
    if (!tcp) {
      t.failure = "tcp: " + tcp.error().display();
      co_return t;
    }
    std::unique_ptr<net::stream::ByteStream> stream = std::move(*tcp);
    if (route) stream = std::make_unique<RoutedTcp>(std::move(stream), route);
    auto opened = co_await BackendSession::open(std::move(stream), std::move(params));
    if (!opened) {
      t.failure = opened.error().text.empty() ? "failed" : opened.error().text;
      t.failure_kind = opened.error().kind;
      co_return t;
    }
    auto& backend = **opened;
    auto sent = co_await backend.send(BackendCommand::data(input));
    if (!sent) t.failure = "send: " + sent.error().text;
    for (;;) {
      auto event = co_await backend.next_event();
      if (!event) break;
      if (event->kind == Kind::Data) {
        t.output += event->bytes;
        if (route && t.output.find(kRouteChangeMark) != std::string::npos) route->set();
        continue;
      }
      t.kinds.push_back(event->kind);
      if (event->kind == Kind::ExitStatus) t.exit_status = event->code;
      if (event->kind == Kind::Close) break;
    }
    backend.disconnect("terminal closed");
    co_return t;
  };
  auto future = asio::co_spawn(io, qor::testing::framed(run), asio::use_future);
  io.run_for(qor::testing::scaled(std::chrono::seconds(60)));
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready
             ? future.get()
             : Transcript{.failure = "timed out"};
}

Transcript run_terminal(const Sshd& sshd, BackendParams params, const std::string& input) {
  return run_terminal_at(sshd.port(), std::move(params), input);
}

class BackendClient : public ::testing::Test {
 protected:
  BackendParams params(const Sshd& sshd, const KeyPair& login, std::vector<std::string> pins) {
    BackendParams p;
    p.user = test::current_user();
    p.key = private_key(login.private_path);
    for (const auto& line : pins) p.pins.push_back(public_key(line));
    p.term = "xterm-qor";
    p.columns = 100;
    p.rows = 30;
    p.setup_timeout = qor::testing::scaled(std::chrono::seconds(30));
    (void)sshd;
    return p;
  }
};

// The pin's comment plays no part; TERM and the size reach the shell; the
// shell's end arrives as EOF and exit status, then close.
TEST_F(BackendClient, PinnedTerminalRunsAShellToItsExitStatus) {
  Sshd sshd;
  auto login = sshd.make_key("login", "ed25519");
  sshd.authorize(login);
  ASSERT_TRUE(sshd.start()) << sshd.log();
  std::string pin = sshd.host_key().public_line;
  pin = pin.substr(0, pin.rfind(' ')) + " another-comment";

  auto t = run_terminal(sshd, params(sshd, login, {pin}), "echo T=$TERM; stty size; exit 3\n");
  ASSERT_EQ(t.failure, "") << sshd.log();
  EXPECT_THAT(t.output, HasSubstr("T=xterm-qor"));
  EXPECT_THAT(t.output, HasSubstr("30 100"));
  EXPECT_EQ(t.exit_status, 3u);
  // sshd sends the exit status and EOF in either order, both before close.
  ASSERT_EQ(t.kinds.size(), 3u);
  EXPECT_THAT(std::vector<Kind>(t.kinds.begin(), t.kinds.begin() + 2),
              ::testing::UnorderedElementsAre(Kind::Eof, Kind::ExitStatus));
  EXPECT_EQ(t.kinds.back(), Kind::Close);
}

// An unpinned host key, a pin of another algorithm, and a host certificate
// whose key is pinned: "Unknown server key", and no authentication request
// ever reaches the server.
TEST_F(BackendClient, UnpinnedHostKeysAreRefusedBeforeAnyAuthentication) {
  Sshd sshd;
  auto login = sshd.make_key("login", "ed25519");
  sshd.authorize(login);
  auto other = sshd.make_key("other", "ed25519");
  auto rsa = sshd.make_key("other_rsa", "rsa");
  // A host certificate for the pinned host key, signed by a throw-away CA.
  auto ca = sshd.make_key("ca", "ed25519");
  qor::testing::run_command("ssh-keygen -q -s " + ca.private_path + " -I host -h " +
                            sshd.host_key().public_path + " >/dev/null 2>&1");
  sshd.configure("HostCertificate " + sshd.host_key().private_path + "-cert.pub");
  ASSERT_TRUE(sshd.start()) << sshd.log();

  struct Case {
    const char* name;
    std::vector<std::string> pins;
  };
  const std::vector<Case> cases = {
      {"another key", {other.public_line}},
      {"another algorithm", {rsa.public_line}},
  };
  for (const auto& c : cases) {
    auto t = run_terminal(sshd, params(sshd, login, c.pins), "exit\n");
    EXPECT_EQ(t.failure, "Unknown server key") << c.name;
    EXPECT_EQ(t.failure_kind, BackendFailure::Kind::Protocol) << c.name;
  }
  // libssh prefers the certificate algorithm when the server offers one? It
  // does not by default; the certificate case is checked on the verifier.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(sshd.log(), Not(HasSubstr("userauth")));
  EXPECT_THAT(sshd.log(), Not(HasSubstr("Accepted")));
}

TEST_F(BackendClient, VerifierRefusesCertificatesAndMatchesByKeyMaterial) {
  test::ScratchDir scratch;
  auto host = test::make_key(scratch, "host", "ed25519");
  auto other = test::make_key(scratch, "other", "ed25519");
  auto ca = test::make_key(scratch, "ca", "ed25519");
  qor::testing::run_command("ssh-keygen -q -s " + ca.private_path + " -I host -h " +
                            host.public_path + " >/dev/null 2>&1");
  ssh_key cert = nullptr;
  ASSERT_EQ(ssh_pki_import_cert_file((host.private_path + "-cert.pub").c_str(), &cert), SSH_OK);
  auto cert_handle = Key::adopt(cert);
  const std::string bare = host.public_line.substr(0, host.public_line.rfind(' '));

  BackendVerifier verifier({public_key(other.public_line), public_key(bare)});
  EXPECT_TRUE(verifier.accepts(public_key(host.public_line).get()));
  EXPECT_FALSE(verifier.accepts(public_key(ca.public_line).get()));
  EXPECT_FALSE(verifier.accepts(cert_handle.get()));
  EXPECT_FALSE(verifier.accepts(nullptr));
}

// An RSA host key negotiated as rsa-sha2-256 matches its "ssh-rsa" pin; an
// RSA login key signs with a SHA-2 algorithm the server announced.
TEST_F(BackendClient, RsaBackendWithRsaSha2_256HostKey) {
  Sshd sshd("rsa");
  auto login = sshd.make_key("login", "rsa");
  sshd.authorize(login);
  sshd.configure("HostKeyAlgorithms rsa-sha2-256");
  ASSERT_TRUE(sshd.start()) << sshd.log();

  auto t = run_terminal(sshd, params(sshd, login, {sshd.host_key().public_line}), "exit 4\n");
  ASSERT_EQ(t.failure, "") << sshd.log();
  EXPECT_EQ(t.exit_status, 4u);
  EXPECT_THAT(sshd.log(), HasSubstr("Accepted publickey"));
  EXPECT_THAT(sshd.log(), Not(HasSubstr("ssh-rsa not in PubkeyAcceptedAlgorithms")));
}

// An SSH server that announces "ssh-rsa" as its only public-key signature
// algorithm (no SHA-2 RSA signature), which OpenSSH's sshd cannot be made
// to do: the SSH library's own server, answering one login, one session
// channel, its terminal and shell, then the shell's output, exit status 7,
// EOF and close.
class SshRsaOnlyServer {
 public:
  explicit SshRsaOnlyServer(const std::string& host_key_path) {
    bind_ = ssh_bind_new();
    const int no = 0;
    const int any_port = 0;
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &no);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_HOSTKEY, host_key_path.c_str());
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_BINDPORT, &any_port);
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PUBKEY_ACCEPTED_KEY_TYPES, "ssh-rsa");
    if (ssh_bind_listen(bind_) != SSH_OK) return;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(ssh_bind_get_fd(bind_), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SshRsaOnlyServer() {
    if (thread_.joinable()) thread_.join();
    ssh_bind_free(bind_);
  }
  int port() const { return port_; }
  bool logged_in() const { return logged_in_; }

 private:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  void serve() {
    ssh_session session = ssh_new();
    if (ssh_bind_accept(bind_, session) != SSH_OK || ssh_handle_key_exchange(session) != SSH_OK) {
      ssh_free(session);
      return;
    }
    ssh_channel channel = nullptr;
    while (ssh_message message = ssh_message_get(session)) {
      const int type = ssh_message_type(message);
      const int subtype = ssh_message_subtype(message);
      bool answered = true;
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PUBLICKEY) {
        if (ssh_message_auth_publickey_state(message) == SSH_PUBLICKEY_STATE_NONE) {
          ssh_message_auth_reply_pk_ok_simple(message);
        } else if (ssh_message_auth_publickey_state(message) == SSH_PUBLICKEY_STATE_VALID) {
          logged_in_ = true;
          ssh_message_auth_reply_success(message, 0);
        } else {
          answered = false;
        }
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
        channel = ssh_message_channel_request_open_reply_accept(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_PTY) {
        ssh_message_channel_request_reply_success(message);
      } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SHELL && channel) {
        ssh_message_channel_request_reply_success(message);
        ssh_channel_write(channel, "ok\r\n", 4);
        ssh_channel_request_send_exit_status(channel, 7);
        ssh_channel_send_eof(channel);
        ssh_channel_close(channel);
      } else {
        answered = false;
      }
      if (!answered) {
        ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PUBLICKEY);
        ssh_message_reply_default(message);
      }
      ssh_message_free(message);
    }
    ssh_disconnect(session);
    ssh_free(session);
  }
#pragma GCC diagnostic pop

  ssh_bind bind_ = nullptr;
  int port_ = 0;
  std::atomic<bool> logged_in_{false};
  std::thread thread_;
};

// Toward a server that announces no SHA-2 RSA signature, an RSA login key
// signs as "ssh-rsa" (the library's default list of signature algorithms
// leaves it out, and the login would be refused).
TEST_F(BackendClient, RsaLoginSignsAsSshRsaWhenNoSha2SignatureIsAnnounced) {
  Sshd keys("rsa");  // a scratch folder and ssh-keygen
  auto host = keys.make_key("standin_host", "rsa");
  auto login = keys.make_key("login", "rsa");
  SshRsaOnlyServer server(host.private_path);
  ASSERT_NE(server.port(), 0);
  auto t = run_terminal_at(server.port(), params(keys, login, {host.public_line}), "");
  ASSERT_EQ(t.failure, "");
  EXPECT_TRUE(server.logged_in());
  EXPECT_THAT(t.output, HasSubstr("ok"));
  EXPECT_EQ(t.exit_status, 7u);
}

using qor::testing::open_descriptors;

// Sessions that end by the shell's exit (and a backend disconnect) give back
// every descriptor they took, and their threads belong to the group that
// joins them.
TEST_F(BackendClient, SessionsGiveBackTheirDescriptorsAndTheirGroupJoinsTheirThreads) {
  Sshd sshd;
  auto login = sshd.make_key("login", "ed25519");
  sshd.authorize(login);
  sshd.configure("MaxStartups 100");
  ASSERT_TRUE(sshd.start()) << sshd.log();
  auto threads = std::make_shared<ThreadGroup>();
  auto warm = run_terminal(sshd, params(sshd, login, {sshd.host_key().public_line}), "exit 0\n");
  ASSERT_EQ(warm.failure, "");
  const std::size_t before = open_descriptors();
  constexpr int kSessions = 5;
  int ended = 0;
  for (int i = 0; i < kSessions; ++i) {
    auto p = params(sshd, login, {sshd.host_key().public_line});
    p.threads = threads;
    auto t = run_terminal(sshd, std::move(p), "exit 2\n");
    if (t.failure.empty() && t.exit_status == 2u) ++ended;
  }
  EXPECT_EQ(ended, kSessions);
  const auto until =
      std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(60));
  while (threads->running() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  threads->reap();
  EXPECT_EQ(ThreadGroupPeer::held(*threads), 0u);
  EXPECT_EQ(open_descriptors(), before);
}

// Opens a terminal whose thread belongs to `threads`, then joins the group
// while the session is still held (as the listener's drain does), and says
// what the group still holds after the join.
asio::awaitable<std::string> join_while_open(int port, BackendParams params,
                                             std::shared_ptr<ThreadGroup> threads) {
  std::string out;
  auto tcp = co_await net::stream::connect_tcp("127.0.0.1", std::to_string(port),
                                               qor::testing::scaled(std::chrono::seconds(10)));
  if (!tcp) {
    out = "tcp: " + tcp.error().display();
    co_return out;
  }
  params.threads = threads;
  auto opened = co_await BackendSession::open(std::move(*tcp), std::move(params));
  if (!opened) {
    out = "open: " + opened.error().text;
    co_return out;
  }
  co_await threads->join();
  out = "threads=" + std::to_string(ThreadGroupPeer::held(*threads)) +
        " pumps=" + std::to_string(ThreadGroupPeer::tasks(*threads));
  co_return out;
}

// The group's join ends the byte pumps of terminals whose sessions are still
// open, after their threads: nothing of a terminal outlives the drain.
TEST_F(BackendClient, TheGroupsJoinEndsThePumpsOfTerminalsStillOpen) {
  Sshd sshd;
  auto login = sshd.make_key("login", "ed25519");
  sshd.authorize(login);
  ASSERT_TRUE(sshd.start()) << sshd.log();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    asio::io_context io;
    auto threads = std::make_shared<ThreadGroup>();
    auto joined = asio::co_spawn(
        io,
        join_while_open(sshd.port(), params(sshd, login, {sshd.host_key().public_line}), threads),
        asio::use_future);
    io.run_for(qor::testing::scaled(std::chrono::seconds(60)));
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(joined.get(), "threads=0 pumps=0");
  }
}

// A route change of the stream ends the terminal while its shell still runs
// (the stream is cut as if its transport broke): no exit status arrives.
TEST_F(BackendClient, ARouteChangeEndsTheTerminalWhileItsShellRuns) {
  Sshd sshd;
  auto login = sshd.make_key("login", "ed25519");
  sshd.authorize(login);
  ASSERT_TRUE(sshd.start()) << sshd.log();
  auto route = std::make_shared<async::Event>();
  // The echo of the typed line does not show the mark; the shell's output does.
  auto t = run_terminal_at(sshd.port(), params(sshd, login, {sshd.host_key().public_line}),
                           "echo route-goes\"\"-now; sleep 600; exit 4\n", route);
  EXPECT_EQ(t.failure, "") << sshd.log();
  EXPECT_TRUE(route->is_set()) << t.output;
  EXPECT_EQ(t.exit_status, 999u);
  EXPECT_THAT(t.kinds, Not(::testing::Contains(Kind::ExitStatus)));
}

TEST_F(BackendClient, RefusedLoginIsForbidden) {
  Sshd sshd;
  auto login = sshd.make_key("login", "ed25519");
  auto stranger = sshd.make_key("stranger", "ed25519");
  sshd.authorize(login);
  ASSERT_TRUE(sshd.start()) << sshd.log();
  auto t = run_terminal(sshd, params(sshd, stranger, {sshd.host_key().public_line}), "exit\n");
  EXPECT_EQ(t.failure_kind, BackendFailure::Kind::Forbidden) << t.failure;
  EXPECT_NE(t.failure, "");
}

// Opens a backend session over TCP to `port` and holds `token` for as long
// as its frame lives.
asio::awaitable<void> open_holding(std::uint16_t port, BackendParams params,
                                   std::shared_ptr<int> token) {
  auto tcp = co_await net::stream::connect_tcp("127.0.0.1", std::to_string(port),
                                               qor::testing::scaled(std::chrono::seconds(10)));
  if (!tcp) co_return;
  auto opened = co_await BackendSession::open(std::move(*tcp), std::move(params));
  (void)opened;
  (void)token;
}

// The context is destroyed while a session's thread still waits inside the
// library for the backend's version line. The destruction returns (the
// thread was stopped, and let go of the context's channels before they
// went), the coroutine that was opening the session is gone, and so is the
// byte pump with the backend connection it held: the backend sees its
// connection end. Under AddressSanitizer nothing leaks and nothing is used
// after it was freed.
TEST(BackendSessionThread, ShuttingTheContextDownEndsAThreadStillInItsSetUp) {
  using tcp = asio::ip::tcp;
  asio::io_context backend_io;
  tcp::acceptor acceptor(backend_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto io = std::make_unique<asio::io_context>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> frame = token;
  BackendParams params;
  params.user = "nobody";
  params.setup_timeout = qor::testing::scaled(std::chrono::seconds(120));
  asio::co_spawn(
      *io, open_holding(acceptor.local_endpoint().port(), std::move(params), std::move(token)),
      asio::detached);
  std::thread runner([&io] { io->run(); });

  // The silent backend takes the client's version line: the session's thread
  // is inside its set-up, waiting for the backend's.
  tcp::socket backend(backend_io);
  std::string version;
  acceptor.async_accept(backend, [&](boost::system::error_code ec) {
    if (!ec)
      asio::async_read_until(backend, asio::dynamic_buffer(version), "\n",
                             [](boost::system::error_code, std::size_t) {});
  });
  backend_io.run_for(qor::testing::scaled(std::chrono::seconds(60)));
  EXPECT_THAT(version, ::testing::StartsWith("SSH-2.0-"));

  io->stop();
  runner.join();
  io.reset();
  EXPECT_TRUE(frame.expired());

  // Nothing of the session still holds the backend connection.
  std::string rest;
  std::optional<boost::system::error_code> end;
  std::size_t more = 0;
  backend_io.restart();
  asio::async_read(backend, asio::dynamic_buffer(rest),
                   [&](boost::system::error_code ec, std::size_t n) {
                     end = ec;
                     more = n;
                   });
  backend_io.run_for(qor::testing::scaled(std::chrono::seconds(60)));
  ASSERT_TRUE(end.has_value()) << "the backend connection is still open";
  EXPECT_EQ(*end, asio::error::eof) << end->message();
  EXPECT_EQ(more, 0u);
}

}  // namespace
}  // namespace qor::ingress::ssh
