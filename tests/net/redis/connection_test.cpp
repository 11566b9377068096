#include "net/redis/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <filesystem>

#include "net/redis/script.hpp"
#include "net/redis/slot.hpp"
#include "testing/command/child.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/net/redis/replies.hpp"
#include "tests/net/redis/slot_peer.hpp"

namespace qor::net::redis {
namespace {

namespace asio = boost::asio;
using qor::testing::run_coroutine;

// A command as a vector, built without a braced list (see "Coroutine rules"
// in docs/development.md).
template <class... Parts>
std::vector<std::string> cmd(Parts&&... parts) {
  std::vector<std::string> v;
  (v.emplace_back(std::forward<Parts>(parts)), ...);
  return v;
}

ConnectionInfo test_info() {
  auto info = ConnectionInfo::parse(qor::testing::redis_url());
  EXPECT_TRUE(info.has_value());
  return info.value_or(ConnectionInfo{});
}

// Opens a connection to the test Redis or fails the test.
asio::awaitable<std::shared_ptr<Connection>> must_open(ConnectionInfo info) {
  auto conn = co_await Connection::open(info);
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().display());
  co_return conn.value_or(nullptr);
}

TEST(RedisConnection, CommandsAndReplyShapes) {
  const auto info = test_info();
  run_coroutine<int>([&]() -> asio::awaitable<int> {
    auto conn = co_await must_open(info);
    if (!conn) co_return 0;
    const std::string key = "qor:test:conn:shapes";
    auto set = co_await conn->command(cmd("SET", key, std::string("bin\0ary", 7)));
    EXPECT_EQ(set.value(), Reply::status("OK"));
    auto get = co_await conn->command(cmd("GET", key));
    EXPECT_EQ(get.value(), Reply::string(std::string("bin\0ary", 7)));
    auto missing = co_await conn->command(cmd("GET", key + ":missing"));
    EXPECT_EQ(missing.value().type, Reply::Type::Nil);
    auto incr = co_await conn->command(cmd("INCRBY", key + ":n", "5"));
    EXPECT_EQ(incr.value().type, Reply::Type::Integer);
    auto eval =
        co_await conn->command(cmd("EVAL", "return {KEYS[1], ARGV[1], false, 7}", "1", "k", "a"));
    EXPECT_TRUE(eval.has_value() && eval->elements.size() == 4u);
    if (eval && eval->elements.size() == 4u) {
      EXPECT_EQ(eval->elements[0], Reply::string("k"));
      EXPECT_EQ(eval->elements[2].type, Reply::Type::Nil);
      EXPECT_EQ(eval->elements[3], integer_reply(7));
    }
    // An error reply fails the command and keeps the connection usable.
    auto wrong = co_await conn->command(cmd("HGET", key, "f"));
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_EQ(wrong.error().kind(), RedisError::Kind::Server);
      EXPECT_TRUE(wrong.error().message().starts_with("WRONGTYPE")) << wrong.error().message();
    }
    auto after = co_await conn->command(cmd("PING"));
    EXPECT_EQ(after.value(), Reply::status("PONG"));
    co_await conn->command(cmd("DEL", key, key + ":n"));
    co_return 0;
  });
}

TEST(RedisConnection, ConcurrentCommandsGetTheirOwnReplies) {
  const auto info = test_info();
  constexpr int kCalls = 300;
  const int matched = run_coroutine<int>(
      [&]() -> asio::awaitable<int> {
        auto conn = co_await must_open(info);
        if (!conn) co_return 0;
        auto ex = co_await asio::this_coro::executor;
        auto count = std::make_shared<std::atomic<int>>(0);
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < kCalls; ++i) {
          asio::co_spawn(
              ex, qor::testing::framed([conn, i, count, done]() -> asio::awaitable<void> {
                auto r = co_await conn->command(cmd("ECHO", fmt::format("value-{}", i)),
                                                qor::testing::scaled(std::chrono::seconds(20)));
                if (r && r->str == fmt::format("value-{}", i)) ++*count;
                ++*done;
              }),
              asio::detached);
        }
        asio::steady_timer wait(ex);
        while (*done < kCalls) {
          wait.expires_after(std::chrono::milliseconds(5));
          co_await wait.async_wait(asio::use_awaitable);
        }
        co_return count->load();
      },
      4);
  EXPECT_EQ(matched, kCalls);
}

TEST(RedisConnection, AuthenticationAndDatabaseSelection) {
  const auto base = test_info();
  run_coroutine<int>([&]() -> asio::awaitable<int> {
    auto admin = co_await must_open(base);
    if (!admin) co_return 0;
    auto acl = co_await admin->command(
        cmd("ACL", "SETUSER", "qor-test-user", "on", ">s3cret", "~*", "+@all"));
    EXPECT_TRUE(acl.has_value()) << (acl ? "" : acl.error().display());

    auto info =
        ConnectionInfo::parse(fmt::format("redis://qor-test-user:s3cret@{}/5", base.address()));
    EXPECT_TRUE(info.has_value());
    auto user = co_await must_open(*info);
    if (!user) co_return 0;
    auto whoami = co_await user->command(cmd("ACL", "WHOAMI"));
    EXPECT_EQ(whoami.value(), Reply::string("qor-test-user"));
    co_await user->command(cmd("SET", "qor:test:db5", "here"));
    auto in_db0 = co_await admin->command(cmd("EXISTS", "qor:test:db5"));
    EXPECT_EQ(in_db0.value(), integer_reply(0));
    co_await user->command(cmd("DEL", "qor:test:db5"));

    auto wrong =
        ConnectionInfo::parse(fmt::format("redis://qor-test-user:nope@{}", base.address()));
    auto refused = co_await Connection::open(*wrong);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_EQ(refused.error().kind(), RedisError::Kind::Connect);
      EXPECT_EQ(refused.error().display().find("nope"), std::string::npos);
    }
    co_await admin->command(cmd("ACL", "DELUSER", "qor-test-user"));
    co_return 0;
  });
}

TEST(RedisConnection, KilledConnectionFailsAndReports) {
  const auto info = test_info();
  run_coroutine<int>([&]() -> asio::awaitable<int> {
    auto conn = co_await must_open(info);
    auto admin = co_await must_open(info);
    if (!conn || !admin) co_return 0;
    auto id = co_await conn->command(cmd("CLIENT", "ID"));
    auto killed =
        co_await admin->command(cmd("CLIENT", "KILL", "ID", std::to_string(id.value().integer)));
    EXPECT_EQ(killed.value(), integer_reply(1));
    // The next command, or at the latest the one after it, sees the closed socket.
    auto first =
        co_await conn->command(cmd("PING"), qor::testing::scaled(std::chrono::seconds(10)));
    if (first)
      first = co_await conn->command(cmd("PING"), qor::testing::scaled(std::chrono::seconds(10)));
    EXPECT_FALSE(first.has_value());
    EXPECT_FALSE(conn->is_open());
    co_return 0;
  });
}

// A server that accepts connections and never answers.
struct SilentServer {
  explicit SilentServer(asio::any_io_executor ex)
      : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}) {}
  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held.push_back(std::move(socket));
    }
  }
  std::string url() const {
    return fmt::format("redis://127.0.0.1:{}", acceptor.local_endpoint().port());
  }
  asio::ip::tcp::acceptor acceptor;
  std::vector<asio::ip::tcp::socket> held;
};

TEST(RedisConnection, SilentServerTimesOut) {
  run_coroutine<int>(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto server = std::make_shared<SilentServer>(ex);
        asio::co_spawn(ex, server->run(), asio::detached);
        auto conn = co_await Connection::open(*ConnectionInfo::parse(server->url()));
        EXPECT_TRUE(conn.has_value());
        if (conn) {
          auto r = co_await (*conn)->command(cmd("PING"), std::chrono::milliseconds(200));
          EXPECT_FALSE(r.has_value());
          if (!r) {
            EXPECT_EQ(r.error().kind(), RedisError::Kind::Timeout);
          }
        }
        // With a password the handshake itself waits for the AUTH reply.
        auto with_auth = ConnectionInfo::parse(server->url() + "/1");
        ConnectionOptions short_connect;
        short_connect.connect_timeout = std::chrono::milliseconds(200);
        auto opened = co_await Connection::open(*with_auth, short_connect);
        EXPECT_FALSE(opened.has_value());
        if (!opened) {
          EXPECT_EQ(opened.error().kind(), RedisError::Kind::Timeout);
        }
        server->acceptor.close();
        server->held.clear();
        co_return 0;
      },
      1);
}

// A redis-server of its own on a Unix socket (no TCP port), stopped at the end.
class UnixSocketRedis {
 public:
  UnixSocketRedis() {
    char tmpl[] = "/tmp/qor-redis-unix.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ + "/redis.sock";
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      qor::testing::leave_the_test_behind(test);
      ::execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", socket_.c_str(),
               "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--logfile",
               (dir_ + "/redis.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~UnixSocketRedis() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST(RedisConnection, UnixSocketWithDatabase) {
  UnixSocketRedis server;
  run_coroutine<int>([&]() -> asio::awaitable<int> {
    auto info = ConnectionInfo::parse("unix://" + server.socket() + "?db=3");
    EXPECT_TRUE(info.has_value());
    // The server needs a moment to create its socket.
    Result<std::shared_ptr<Connection>> conn =
        std::unexpected(RedisError(RedisError::Kind::Connect, ""));
    asio::steady_timer wait(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < qor::testing::scaled(200) && !conn; ++attempt) {
      conn = co_await Connection::open(*info);
      if (!conn) {
        wait.expires_after(std::chrono::milliseconds(50));
        co_await wait.async_wait(asio::use_awaitable);
      }
    }
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return 0;
    co_await (*conn)->command(cmd("SET", "k", "in-db-3"));
    auto db = co_await (*conn)->command(cmd("CLIENT", "INFO"));
    EXPECT_TRUE(db.has_value() && db->str.find(" db=3 ") != std::string::npos) << db->str;
    auto got = co_await (*conn)->command(cmd("GET", "k"));
    EXPECT_EQ(got.value(), Reply::string("in-db-3"));
    co_return 0;
  });
}

TEST(RedisConnection, RefusedPortFailsToConnect) {
  run_coroutine<int>([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::uint16_t port;
    {
      asio::ip::tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    auto r = co_await Connection::open(
        *ConnectionInfo::parse(fmt::format("redis://127.0.0.1:{}", port)));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), RedisError::Kind::Connect);
    }
    co_return 0;
  });
}

// A configured timeout beyond the clock's range means no practical limit;
// summed with the current instant unchecked it wrapped into the past and
// the wait it bounds failed at once.
TEST(RedisConnection, TimeoutsBeyondTheClocksRangeDoNotExpireAtOnce) {
  const auto info = test_info();
  const Script script(fmt::format("return 'far {}'", ::getpid()));
  run_coroutine<int>([&]() -> asio::awaitable<int> {
    ConnectionOptions options;
    options.connect_timeout = std::chrono::milliseconds::max();
    auto conn = co_await Connection::open(info, options);
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().display());
    if (!conn) co_return 0;
    const std::vector<std::string> none;
    auto ran =
        co_await (*conn)->command(script.eval_command(none, none), std::chrono::nanoseconds::max());
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().display());
    if (ran) {
      EXPECT_EQ(*ran, Reply::string(fmt::format("far {}", ::getpid())));
    }
    co_return 0;
  });
}

TEST(ConnectionSlot, OpensOnceForConcurrentCallersAndHonoursGenerations) {
  const auto info = test_info();
  run_coroutine<int>(
      [&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        auto slot = std::make_shared<ConnectionSlot>(info);
        const auto deadline =
            std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(20));
        auto got = std::make_shared<std::vector<ConnectionSlot::Handle>>();
        auto done = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < 8; ++i) {
          asio::co_spawn(
              ex, qor::testing::framed([slot, deadline, got, done]() -> asio::awaitable<void> {
                auto h = co_await slot->acquire(deadline);
                EXPECT_TRUE(h.has_value());
                if (h) got->push_back(*h);
                ++*done;
              }),
              asio::detached);
        }
        asio::steady_timer wait(ex);
        while (*done < 8) {
          wait.expires_after(std::chrono::milliseconds(5));
          co_await wait.async_wait(asio::use_awaitable);
        }
        EXPECT_EQ(ConnectionSlotPeer::reconnects(*slot), 1u);
        for (const auto& h : *got) EXPECT_EQ(h.connection, got->front().connection);

        auto second = co_await slot->acquire(deadline);
        slot->invalidate(1);  // drops generation 1
        EXPECT_FALSE(ConnectionSlotPeer::has_connection(*slot));
        auto third = co_await slot->acquire(deadline);
        EXPECT_EQ(third->generation, 2u);
        slot->invalidate(1);  // a late failure on the old connection leaves the new one
        EXPECT_TRUE(ConnectionSlotPeer::has_connection(*slot));
        slot->reset();
        EXPECT_FALSE(ConnectionSlotPeer::has_connection(*slot));
        got->clear();
        co_return 0;
      },
      1);
}

}  // namespace
}  // namespace qor::net::redis

namespace qor::net::redis {
namespace {

// The causes an operator reads for failed openings, from real failures: a
// password the server refuses (the test Redis has none configured, so any
// AUTH fails), a port nobody listens on, and an error reply that asks for
// a password.
TEST(RedisConnection, FailedOpeningsNameTheirCause) {
  auto wrong_password = test_info();
  wrong_password.password = transport::Secret("not-the-password");
  auto closed_port = test_info();
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port.host = "127.0.0.1";
    closed_port.port = probe.local_endpoint().port();
  }  // closed again: nothing listens there now
  const std::pair<ConnectionInfo, std::string_view> cases[] = {
      {wrong_password, "authentication refused"}, {closed_port, "peer unreachable"}};
  for (const auto& [info, expected] : cases) {
    const auto opened = run_coroutine<Result<std::shared_ptr<Connection>>>(
        [&]() -> asio::awaitable<Result<std::shared_ptr<Connection>>> {
          co_return co_await Connection::open(info);
        });
    ASSERT_FALSE(opened.has_value()) << expected;
    EXPECT_EQ(cause(opened.error()), expected) << opened.error().display();
  }
  EXPECT_EQ(cause(RedisError(RedisError::Kind::Server, "NOAUTH Authentication required.")),
            "authentication refused");
  EXPECT_EQ(cause(RedisError(RedisError::Kind::Server, "ERR unknown command")), "error reply");
}

}  // namespace
}  // namespace qor::net::redis
