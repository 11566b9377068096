#include "discovery/discovery.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/redis/connection.hpp"
#include "testing/coroutine/framed.hpp"
#include "testing/redis/redis_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/discovery/discovery_peer.hpp"

namespace qor::discovery {
namespace {

namespace asio = boost::asio;
namespace redis = qor::net::redis;
using core::Error;
using qor::testing::run_coroutine;

template <class... Parts>
std::vector<std::string> cmd(Parts&&... parts) {
  std::vector<std::string> v;
  (v.emplace_back(std::forward<Parts>(parts)), ...);
  return v;
}

// A namespace of its own for each case, so parallel runs do not meet.
std::string unique_namespace(std::string_view tag) {
  static std::atomic<int> n{0};
  return fmt::format("t{}-{}-{}", ::getpid(), tag, n++);
}

// Direct access to the test Redis for writing records.
class Fixture {
 public:
  Fixture() : url_(qor::testing::redis_url()) {}
  const std::string& url() const { return url_; }

  // Runs `body` with an admin connection on a fresh io_context.
  void run(std::function<asio::awaitable<void>(redis::Connection&)> body) {
    const auto url = url_;
    run_coroutine<int>([&]() -> asio::awaitable<int> {
      auto info = redis::ConnectionInfo::parse(url);
      EXPECT_TRUE(info.has_value());
      if (!info) co_return 0;
      auto admin = co_await redis::Connection::open(*info);
      EXPECT_TRUE(admin.has_value());
      if (!admin) co_return 0;
      co_await body(**admin);
      co_return 0;
    });
  }

 private:
  std::string url_;
};

asio::awaitable<void> publish(redis::Connection& admin, const std::string& ns,
                              std::optional<std::string> record,
                              std::optional<std::string> header) {
  auto k = keys(ns).value();
  co_await admin.command(cmd("DEL", k.first, k.second));
  if (record) co_await admin.command(cmd("SET", k.first, *record));
  if (header) co_await admin.command(cmd("HSET", k.second, "header", *header));
}

TEST(DiscoveryKeys, NamespaceRule) {
  using Keys = std::pair<std::string, std::string>;
  EXPECT_EQ(keys("prod").value(), Keys("qor:{prod}:coordinator:v1", "qor:{prod}:control:v1"));
  for (const std::string& ok :
       std::vector<std::string>{"a", "prod_eu-1", std::string(128, 'x'), "ABC123"}) {
    EXPECT_TRUE(keys(ok).has_value()) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'x'), "prod.eu",
                                                         "prod eu", "a:b", "{a}", "caf\xc3\xa9"}) {
    auto r = keys(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), Error::invalid("invalid Redis namespace"));
  }
}

TEST(DiscoveryMake, ChecksInOrder) {
  using std::chrono::seconds;
  struct Case {
    std::string url, ns;
    base::Duration timeout;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"not a url", "bad ns", base::Duration(), "invalid Redis namespace"},
      {"not a url", "prod", base::Duration(), "discovery timeout must be positive"},
      {"redis://127.0.0.1:6379", "prod", base::Duration(0, 0),
       "discovery timeout must be positive"},
      {"http://127.0.0.1:6379", "prod", seconds(1), "invalid discovery Redis endpoint"},
      {"127.0.0.1:6379", "prod", seconds(1), "invalid discovery Redis endpoint"},
      // The client speaks no TLS: a TLS URL could never connect.
      {"rediss://127.0.0.1:6379", "prod", seconds(1), "invalid discovery Redis endpoint"},
      {"rediss://user:secret@127.0.0.1:6380/0", "prod", seconds(1),
       "invalid discovery Redis endpoint"},
      {"redis://127.0.0.1:6379/0", "prod", base::Duration(0, 1), std::nullopt},
      {"redis://127.0.0.1:1", "prod", seconds(1), std::nullopt},  // nothing is opened yet
  };
  for (const auto& c : cases) {
    auto d = RedisDiscovery::make(c.url, c.ns, c.timeout);
    if (c.error) {
      ASSERT_FALSE(d.has_value()) << c.url << " " << c.ns;
      EXPECT_EQ(d.error(), Error::invalid(*c.error)) << c.url << " " << c.ns;
    } else {
      ASSERT_TRUE(d.has_value()) << c.url;
      EXPECT_EQ(RedisDiscoveryPeer::connections_opened(*d), 0u);
    }
  }
}

TEST(CoordinatorEndpointValidate, AddressRules) {
  struct Case {
    std::uint32_t schema;
    std::uint64_t epoch;
    std::string address;
    std::optional<std::string> error;
  };
  const std::string versioned = "versioned HTTP(S) Coordinator endpoint required";
  const Case cases[] = {
      {1, 7, "http://10.0.0.5:7443", std::nullopt},
      {1, 7, "http://10.0.0.5:7443/", std::nullopt},
      {1, 7, "HTTPS://coordinator.internal:443", std::nullopt},
      {1, 7, "http://[::1]:7443", std::nullopt},
      {2, 7, "http://10.0.0.5:7443", versioned},
      {1, 0, "http://10.0.0.5:7443", versioned},
      {1, 7, "http://10.0.0.5", versioned},
      {1, 7, "http://10.0.0.5:", versioned},
      {1, 7, "https://10.0.0.5:0", versioned},
      {1, 7, "http://10.0.0.5:7443/coordinator", versioned},
      {1, 7, "http://10.0.0.5:7443?x=1", versioned},
      {1, 7, "http://user@10.0.0.5:7443", versioned},
      {1, 7, "grpc://10.0.0.5:7443", versioned},
      {1, 7, "10.0.0.5:7443", versioned},
      {1, 7, "", "invalid Coordinator endpoint"},
      {2, 0, "http://[bad", "invalid Coordinator endpoint"},
      {1, 7, "http://10.0.0.5:99999", "invalid Coordinator endpoint"},
      {1, 7, "not a uri at all", "invalid Coordinator endpoint"},
  };
  for (const auto& c : cases) {
    auto r = CoordinatorEndpoint{c.schema, c.epoch, c.address}.validate();
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.address;
      EXPECT_EQ(r.error(), Error::invalid(*c.error)) << c.address;
    } else {
      EXPECT_TRUE(r.has_value()) << c.address << ": " << r.error().display();
    }
  }
}

// Publishes a record and a header in Redis, runs one lookup and returns it.
core::Result<CoordinatorEndpoint> lookup_once(Fixture& fx, std::optional<std::string> record,
                                              std::optional<std::string> header) {
  const auto ns = unique_namespace("shape");
  core::Result<CoordinatorEndpoint> result = std::unexpected(Error::not_found());
  fx.run([&](redis::Connection& admin) -> asio::awaitable<void> {
    auto discovery =
        RedisDiscovery::make(fx.url(), ns, qor::testing::scaled(std::chrono::seconds(10))).value();
    co_await publish(admin, ns, record, header);
    result = co_await discovery.lookup();
    auto k = keys(ns).value();
    co_await admin.command(cmd("DEL", k.first, k.second));
  });
  return result;
}

TEST(RedisDiscoveryLookup, RecordAndHeaderShapesInCheckOrder) {
  Fixture fx;
  const std::string good = R"({"schema":1,"epoch":7,"address":"http://10.0.0.5:7443"})";
  struct Case {
    const char* name;
    std::optional<std::string> record, header;
    std::optional<Error> error;  // nullopt: the good record comes back
  };
  const Error bad_record = Error::unavailable("invalid Coordinator discovery record");
  const Error bad_epoch = Error::unavailable("invalid discovery epoch");
  const Error versioned = Error::invalid("versioned HTTP(S) Coordinator endpoint required");
  const Case cases[] = {
      {"happy path", good, R"({"epoch":7})", std::nullopt},
      {"header with a further member", good, R"({"generation":3,"epoch":7,"x":{"y":[1]}})",
       std::nullopt},
      {"array forms", R"([1,7,"http://10.0.0.5:7443"])", "[7]", std::nullopt},
      {"record surrounded by white space", " \n" + good + "\r\n\t", R"({"epoch":7})", std::nullopt},
      {"epoch mismatch", good, R"({"epoch":8})", Error::not_found()},
      {"record missing", std::nullopt, R"({"epoch":7})", Error::not_found()},
      {"header missing", good, std::nullopt, Error::not_found()},
      {"record extra key", R"({"schema":1,"epoch":7,"address":"http://a:1","x":1})",
       R"({"epoch":7})", bad_record},
      {"record repeated key", R"({"schema":1,"epoch":7,"epoch":7,"address":"http://a:1"})",
       R"({"epoch":7})", bad_record},
      {"record missing key", R"({"schema":1,"address":"http://a:1"})", R"({"epoch":7})",
       bad_record},
      {"epoch as string", R"({"schema":1,"epoch":"7","address":"http://a:1"})", R"({"epoch":7})",
       bad_record},
      {"negative schema", R"({"schema":-1,"epoch":7,"address":"http://a:1"})", R"({"epoch":7})",
       bad_record},
      {"fractional epoch", R"({"schema":1,"epoch":7.0,"address":"http://a:1"})", R"({"epoch":7})",
       bad_record},
      {"schema above u32", R"({"schema":4294967296,"epoch":7,"address":"http://a:1"})",
       R"({"epoch":7})", bad_record},
      {"record then text", good + " x", R"({"epoch":7})", bad_record},
      {"array of two", R"([1,7])", R"({"epoch":7})", bad_record},
      {"record not JSON", "coordinator", R"({"epoch":7})", bad_record},
      {"record read before header: both bad", "{", "{", bad_record},
      {"schema 2 with a good address", R"({"schema":2,"epoch":7,"address":"http://10.0.0.5:7443"})",
       R"({"epoch":7})", versioned},
      {"schema 2 with an unparsable address", R"({"schema":2,"epoch":7,"address":""})",
       R"({"epoch":7})", Error::invalid("invalid Coordinator endpoint")},
      {"record validated before the header is read",
       R"({"schema":1,"epoch":0,"address":"http://a:1"})", "not json", versioned},
      {"header without epoch", good, R"({"generation":7})", bad_epoch},
      {"header epoch as string", good, R"({"epoch":"7"})", bad_epoch},
      {"header not JSON", good, "seven", bad_epoch},
      {"header then text", good, R"({"epoch":7} {})", bad_epoch},
      {"header array of two", good, "[7,8]", bad_epoch},
  };
  for (const auto& c : cases) {
    auto r = lookup_once(fx, c.record, c.header);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().diagnostic();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().diagnostic();
      EXPECT_EQ(r->epoch, 7u);
      EXPECT_EQ(r->address, "http://10.0.0.5:7443");
    }
  }
}

TEST(RedisDiscoveryLookup, ConcurrentLookupsShareOneConnection) {
  Fixture fx;
  const auto ns = unique_namespace("shared");
  std::atomic<int> ok{0};
  std::uint64_t opened = 0;
  fx.run([&](redis::Connection& admin) -> asio::awaitable<void> {
    auto discovery =
        RedisDiscovery::make(fx.url(), ns, qor::testing::scaled(std::chrono::seconds(10))).value();
    co_await publish(admin, ns, R"({"schema":1,"epoch":3,"address":"https://c:9443/"})",
                     R"({"epoch":3})");
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
      asio::co_spawn(ex, qor::testing::framed([&]() -> asio::awaitable<void> {
                       auto r = co_await discovery.lookup();
                       if (r && r->address == "https://c:9443/") ++ok;
                       ++done;
                     }),
                     asio::detached);
    }
    asio::steady_timer wait(ex);
    while (done < 20) {
      wait.expires_after(std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    opened = RedisDiscoveryPeer::connections_opened(discovery);
  });
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(opened, 1u);
}

TEST(RedisDiscoveryLookup, WrongTypeFailsThenTheNextLookupReconnects) {
  Fixture fx;
  const auto ns = unique_namespace("wrongtype");
  fx.run([&](redis::Connection& admin) -> asio::awaitable<void> {
    auto discovery =
        RedisDiscovery::make(fx.url(), ns, qor::testing::scaled(std::chrono::seconds(10))).value();
    const auto k = keys(ns).value();
    co_await publish(admin, ns, std::nullopt, R"({"epoch":5})");
    co_await admin.command(
        cmd("HSET", k.first, "field", "value"));  // a hash where a string belongs
    auto failed = co_await discovery.lookup();
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_EQ(failed.error(), Error::unavailable("Coordinator discovery unavailable"));
    }
    EXPECT_EQ(RedisDiscoveryPeer::connections_opened(discovery), 1u);

    co_await publish(admin, ns, R"({"schema":1,"epoch":5,"address":"http://c:1"})",
                     R"({"epoch":5})");
    auto recovered = co_await discovery.lookup();
    EXPECT_TRUE(recovered.has_value());
    EXPECT_EQ(RedisDiscoveryPeer::connections_opened(discovery), 2u);

    // A malformed record keeps the connection.
    co_await publish(admin, ns, "{", R"({"epoch":5})");
    auto malformed = co_await discovery.lookup();
    EXPECT_FALSE(malformed.has_value());
    co_await publish(admin, ns, R"({"schema":1,"epoch":5,"address":"http://c:1"})",
                     R"({"epoch":5})");
    auto mended = co_await discovery.lookup();
    EXPECT_TRUE(mended.has_value());
    EXPECT_EQ(RedisDiscoveryPeer::connections_opened(discovery), 2u);
    co_await admin.command(cmd("DEL", k.first, k.second));
  });
}

TEST(RedisDiscoveryLookup, KilledConnectionIsReplaced) {
  Fixture fx;
  const auto ns = unique_namespace("kill");
  const std::string user = fmt::format("qor-discovery-{}", ::getpid());
  fx.run([&](redis::Connection& admin) -> asio::awaitable<void> {
    auto acl = co_await admin.command(cmd("ACL", "SETUSER", user, "on", ">pw", "~*", "+@all"));
    EXPECT_TRUE(acl.has_value());
    auto info = redis::ConnectionInfo::parse(fx.url()).value();
    auto discovery = RedisDiscovery::make(fmt::format("redis://{}:pw@{}", user, info.address()), ns,
                                          qor::testing::scaled(std::chrono::seconds(10)));
    EXPECT_TRUE(discovery.has_value());
    if (!discovery) co_return;
    co_await publish(admin, ns, R"({"schema":1,"epoch":9,"address":"http://c:1"})",
                     R"({"epoch":9})");
    auto found = co_await discovery->lookup();
    EXPECT_TRUE(found.has_value());

    auto killed = co_await admin.command(cmd("CLIENT", "KILL", "USER", user));
    EXPECT_EQ(killed.value().integer, 1);
    // The lookup after the kill either notices the closed socket first and
    // reconnects, or fails once with the unavailable text; then it reconnects.
    auto after = co_await discovery->lookup();
    if (!after) {
      EXPECT_EQ(after.error(), Error::unavailable("Coordinator discovery unavailable"));
      after = co_await discovery->lookup();
    }
    EXPECT_TRUE(after.has_value());
    EXPECT_EQ(RedisDiscoveryPeer::connections_opened(*discovery), 2u);
    auto k = keys(ns).value();
    co_await admin.command(cmd("DEL", k.first, k.second));
    co_await admin.command(cmd("ACL", "DELUSER", user));
  });
}

TEST(RedisDiscoveryLookup, SilentServerGivesTheUnavailableText) {
  // A server that accepts and never answers: the lookup ends at its timeout
  // (or the per-command bound inside it, whichever comes first).
  for (auto timeout : {std::chrono::milliseconds(300), std::chrono::milliseconds(3000)}) {
    run_coroutine<int>(
        [&]() -> asio::awaitable<int> {
          auto ex = co_await asio::this_coro::executor;
          asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
          std::vector<asio::ip::tcp::socket> held;
          asio::co_spawn(ex, qor::testing::framed([&]() -> asio::awaitable<void> {
                           for (;;) {
                             auto [ec, s] = co_await acceptor.async_accept(
                                 asio::as_tuple(asio::use_awaitable));
                             if (ec) co_return;
                             held.push_back(std::move(s));
                           }
                         }),
                         asio::detached);
          auto discovery = RedisDiscovery::make(
              fmt::format("redis://127.0.0.1:{}", acceptor.local_endpoint().port()), "silent",
              timeout);
          const auto start = std::chrono::steady_clock::now();
          for (int attempt = 0; attempt < 2; ++attempt) {
            auto r = co_await discovery->lookup();
            EXPECT_FALSE(r.has_value());
            if (!r) {
              EXPECT_EQ(r.error(), Error::unavailable("Coordinator discovery unavailable"));
            }
          }
          // Each attempt opened its own connection: the failure dropped the first.
          EXPECT_EQ(held.size(), 2u);
          EXPECT_EQ(RedisDiscoveryPeer::connections_opened(*discovery), 2u);
          // Generous: two lookups, each bounded by the timeout.
          EXPECT_LT(std::chrono::steady_clock::now() - start,
                    qor::testing::scaled(std::chrono::seconds(60)));
          acceptor.close();
          held.clear();
          co_return 0;
        },
        1);
  }
}

TEST(RedisDiscoveryLookup, UnreachableRedisFailsAndRetriesNextTime) {
  std::uint16_t port;
  {
    asio::io_context ioc;
    asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }
  auto discovery = RedisDiscovery::make(fmt::format("redis://127.0.0.1:{}", port), "gone",
                                        std::chrono::seconds(2))
                       .value();
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = run_coroutine<core::Result<CoordinatorEndpoint>>(
        [&]() -> asio::awaitable<core::Result<CoordinatorEndpoint>> {
          co_return co_await discovery.lookup();
        });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::unavailable("Coordinator discovery unavailable"));
  }
  EXPECT_EQ(RedisDiscoveryPeer::connections_opened(discovery), 0u);
}

}  // namespace
}  // namespace qor::discovery
