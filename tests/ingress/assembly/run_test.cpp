// The run loop of an assembled ingress on real listeners: it serves until
// asked to stop or until a listener ends, and its drain waits for open
// streams no longer than the drain timeout.

#include "ingress/assembly/run.hpp"

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "fixture.hpp"
#include "ingress/assembly/accept.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using Clock = std::chrono::steady_clock;
asio::awaitable<void> accept_once(asio::ip::tcp::acceptor& listener) {
  co_await accept_with_backoff(listener, "ingress-test");
}

// The owner's side of a shutdown request.
struct Shutdown {
  void send() const { event->set(); }
  std::shared_ptr<async::Event> event = std::make_shared<async::Event>();
};

class RunTest : public AssemblyFixture {
 protected:
  IngressService assemble(std::chrono::seconds drain_timeout) {
    // A free port can be taken by a parallel test between the probe and the
    // bind: such a bind is tried again on other ports.
    for (int attempt = 1;; ++attempt) {
      auto config = ingress_config();
      config.drain_timeout = drain_timeout;
      ports = {config.tls_bind.port, config.plain_bind.port, config.health_bind.port};
      auto bound = bind(std::move(config), control_config());
      if (bound) return std::move(*bound);
      const std::string error = bound.error().display();
      if (attempt == 5 || error.find("Address already in use") == std::string::npos) {
        ADD_FAILURE() << error;
        std::abort();
      }
    }
  }

  std::future<std::expected<void, IngressError>> start(IngressService service,
                                                       const Shutdown& shutdown) {
    return asio::co_spawn(ioc, serve(std::move(service), shutdown.event), asio::use_future);
  }

  static std::expected<void, IngressError> result_of(
      std::future<std::expected<void, IngressError>>& f) {
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "serve did not return";
      std::abort();
    }
    return f.get();
  }

  std::vector<std::uint16_t> ports;
};

TEST_F(RunTest, ServesUntilShutdownThenDrainsWithinItsTimeout) {
  struct Case {
    const char* name;
    std::chrono::seconds drain_timeout;
    bool stuck_stream;
    // The stream ends once the drain has begun: the drain ends with it.
    bool ends_during_drain;
    std::chrono::milliseconds at_least;
    // Far less than the timeout when the drain must not wait; about the
    // timeout (with room for a loaded machine, but well short of twice it)
    // when it must.
    std::chrono::milliseconds below;
  };
  const std::vector<Case> cases = {
      {"idle ingress", 30s, false, false, 0ms, 10s},
      {"stream that never ends", 5s, true, false, 5s, 8s},
      {"stream that never ends, no drain time", 0s, true, false, 0ms, 4s},
      // A drain timeout far past the wait for serve: the drain must end on
      // the stream's end, not on its timeout.
      {"stream that ends during the drain", 3600s, true, true, 0ms, 3600s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = assemble(c.drain_timeout);
    auto ingress = service.ingress;
    Shutdown shutdown;
    auto served = start(std::move(service), shutdown);

    // The listeners serve: health answers, readiness waits for routes.
    const std::string health = http_get(ports[2], "/healthz");
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;
    const std::string ready = http_get(ports[2], "/readyz");
    EXPECT_EQ(ready.rfind("HTTP/1.1 503", 0), 0u) << ready;

    std::optional<services::SessionGuard> stream;
    if (c.stuck_stream) stream.emplace(ingress->sessions().add(services::ActiveSession{}));

    const auto began = Clock::now();
    shutdown.send();
    if (c.ends_during_drain) {
      const auto until = Clock::now() + kWait;
      while (!ingress->draining() && Clock::now() < until) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(ingress->draining());
      stream.reset();
    }
    auto result = result_of(served);
    const auto took = Clock::now() - began;
    EXPECT_TRUE(result.has_value()) << result.error().display();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_TRUE(ingress->draining());
    EXPECT_FALSE(ingress->ready());
    // Every listener is closed once serve returns.
    for (auto port : ports) EXPECT_FALSE(bound_here(port)) << port;
  }
  EXPECT_EQ(sink->lines_with("Data Plane Ingress serving").size(), cases.size());
}

// A listener of its own that ends as the case says.
ListenerTask ending(
    std::function<asio::awaitable<std::expected<void, IngressError>>(async::WatchReceiver<bool>)>
        body) {
  return body;
}

asio::awaitable<std::expected<void, IngressError>> fails_at_once(async::WatchReceiver<bool>) {
  std::expected<void, IngressError> failed =
      std::unexpected(IngressError("SSH I/O failed: Broken pipe (os error 32)"));
  co_return failed;
}
asio::awaitable<std::expected<void, IngressError>> succeeds_at_once(async::WatchReceiver<bool>) {
  std::expected<void, IngressError> ok;
  co_return ok;
}
asio::awaitable<std::expected<void, IngressError>> throws_at_once(async::WatchReceiver<bool>) {
  throw std::runtime_error("listener fault");
  std::expected<void, IngressError> ok;
  co_return ok;
}
asio::awaitable<std::expected<void, IngressError>> fails_while_draining(
    async::WatchReceiver<bool> stop) {
  while (!stop.value()) {
    const bool alive = co_await stop.changed();  // g++ 12: no `!co_await`
    if (!alive) break;
  }
  std::expected<void, IngressError> failed = std::unexpected(IngressError("late listener failure"));
  co_return failed;
}

TEST_F(RunTest, AListenerThatEndsStopsTheIngressWithItsReason) {
  struct Case {
    const char* name;
    ListenerTask task;
    bool send_shutdown;
    std::string error;  // the result's text contains it
  };
  const std::vector<Case> cases = {
      {"error", ending(fails_at_once), false, "SSH I/O failed: Broken pipe (os error 32)"},
      {"success", ending(succeeds_at_once), false, kListenerStopped},
      {"fault", ending(throws_at_once), false, "listener fault"},
      {"error during the drain", ending(fails_while_draining), true, "late listener failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = assemble(30s);
    service.extra_listeners.push_back(c.task);
    Shutdown shutdown;
    auto served = start(std::move(service), shutdown);
    if (c.send_shutdown) shutdown.send();
    auto result = result_of(served);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().display().find(c.error), std::string::npos)
        << result.error().display();
    for (auto port : ports) EXPECT_FALSE(bound_here(port)) << port;
  }
}

TEST_F(RunTest, AcceptFailuresBackOffFromTenMillisecondsToOneSecond) {
  asio::ip::tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  listener.close();  // every accept now fails at once
  auto stop = std::make_shared<asio::cancellation_signal>();
  auto done = asio::co_spawn(ioc, accept_once(listener),
                             asio::bind_cancellation_slot(stop->slot(), asio::use_future));
  const auto until = Clock::now() + kWait;
  while (sink->lines_with("TCP accept failed; retrying").size() < 10 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  asio::post(ioc, [stop] { stop->emit(asio::cancellation_type::all); });
  done.wait_for(kWait);

  const auto warnings = sink->lines_with("TCP accept failed; retrying");
  ASSERT_GE(warnings.size(), 10u);
  const std::vector<std::uint64_t> expected = {10, 20, 40, 80, 160, 320, 640, 1000, 1000, 1000};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    auto event = nlohmann::json::parse(warnings[i]);
    EXPECT_EQ(event["level"], "WARN");
    EXPECT_EQ(event["fields"]["backoff_ms"], expected[i]) << warnings[i];
    EXPECT_EQ(event["fields"]["listener"], "ingress-test");
    EXPECT_FALSE(event["fields"]["error"].get<std::string>().empty());
  }
}

// The accept loop of a listener ends when the stop value turns true, when its
// sender is gone, or when the loop is cancelled, while clients keep
// connecting: a busy listener cannot starve the stop. A stop value that stays
// false does not end it.
TEST_F(RunTest, AnAcceptLoopEndsAtItsStopWhileClientsKeepConnecting) {
  enum class End { stop_true, sender_gone, cancelled };
  struct Case {
    const char* name;
    End end;
    AcceptLoopEnd expected;
  };
  const Case cases[] = {
      {"stop turns true", End::stop_true, AcceptLoopEnd::stopped},
      {"sender gone", End::sender_gone, AcceptLoopEnd::stopped},
      {"cancelled", End::cancelled, AcceptLoopEnd::cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::ip::tcp::acceptor listener(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = listener.local_endpoint().port();
    auto [sender, receiver] = async::WatchSender<bool>::make(ioc.get_executor(), false);
    std::optional<async::WatchSender<bool>> stop_sender(std::move(sender));
    std::atomic<int> adopted{0};
    const std::function<void(asio::ip::tcp::socket)> adopt = [&adopted](asio::ip::tcp::socket) {
      adopted.fetch_add(1);
    };
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto done =
        asio::co_spawn(ioc, accept_until_stop(receiver, listener, "ingress-test", nullptr, adopt),
                       asio::bind_cancellation_slot(cancel->slot(), asio::use_future));

    // A client that connects and hangs up again and again (bounded) until the
    // loop has ended.
    std::atomic<bool> ended{false};
    std::thread clients([&] {
      for (int i = 0; i < 20'000 && !ended.load(); ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(fd);
      }
    });
    const auto wait_for_adopted = [&](int n) {
      const auto until = Clock::now() + kWait;
      while (adopted.load() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
      return adopted.load() >= n;
    };
    ASSERT_TRUE(wait_for_adopted(20));
    asio::post(ioc, [&stop_sender] { stop_sender->send(false); });
    const int before = adopted.load();
    EXPECT_TRUE(wait_for_adopted(before + 20)) << "a false stop value ended the loop";
    EXPECT_NE(done.wait_for(0ms), std::future_status::ready);

    switch (c.end) {
      case End::stop_true:
        asio::post(ioc, [&stop_sender] { stop_sender->send(true); });
        break;
      case End::sender_gone:
        asio::post(ioc, [&stop_sender] { stop_sender.reset(); });
        break;
      case End::cancelled:
        asio::post(ioc, [cancel] { cancel->emit(asio::cancellation_type::all); });
        break;
    }
    const bool finished = done.wait_for(kWait) == std::future_status::ready;
    ended = true;
    clients.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(done.get(), c.expected);
    // The listener is left open and usable to its owner.
    EXPECT_TRUE(listener.is_open());
  }
}

// The servers these tests start bind the ports they were given only later:
// a port handed out once is not handed out again while its claim is fresh,
// whoever asks (200 random picks of some 22,000 ports would repeat one about
// half the time without the claims).
TEST(FreePort, APortIsNotHandedOutTwice) {
  std::set<std::uint16_t> seen;
  for (int i = 0; i < 200; ++i) {
    const auto port = free_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(seen.insert(port).second) << port;
  }
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
