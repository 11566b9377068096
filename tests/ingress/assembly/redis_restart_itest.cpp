// The agent API of qor-apiserver's embedded ingress on a Redis of its own,
// under a steady request load (bounded curl loops): while that Redis is
// stopped every answer is 503 with the agent error kind "unavailable", and
// once it is back on the same port the API serves in full again, without
// the process restarting or an answer going missing.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/command/child.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using namespace std::chrono_literals;

// A redis-server on loopback without persistence, started and stopped by
// the test on one fixed port.
class OwnRedis {
 public:
  explicit OwnRedis(std::string dir) : dir_(std::move(dir)), port_(free_port()) {}
  ~OwnRedis() { stop(); }

  bool start() {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      qor::testing::leave_the_test_behind(test);
      const std::string port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(),
               "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--logfile",
               (dir_ + "/redis.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
    while (std::chrono::steady_clock::now() < until) {
      if (shell(fmt::format("redis-cli -h 127.0.0.1 -p {} ping 2>/dev/null", port_))
              .starts_with("PONG")) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string url() const { return fmt::format("redis://127.0.0.1:{}", port_); }

 private:
  std::string dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

class RedisRestartTest : public EmbeddedIngressTest {};

TEST_F(RedisRestartTest, TheAgentApiIsUnavailableWhileItsRedisIsAwayAndServesAfter) {
  OwnRedis redis(scratch.dir());
  ASSERT_TRUE(redis.start());
  const std::string agent =
      scratch.write("agent.json", json{{"timeout_seconds", 10},
                                       {"embedded",
                                        {{"redis_url", redis.url()},
                                         {"namespace", unique("restart-agent")},
                                         {"sandbox_network",
                                          {{"sandbox_cidrs", {"10.88.0.0/16"}},
                                           {"internal_cidrs", json::array()},
                                           {"public_egress", true},
                                           {"egress_allow", json::array()}}}}}}
                                      .dump());
  Server server(scratch, options(agent));
  ASSERT_GT(server.port(), 0) << server.err();
  ASSERT_TRUE(server.wait_for_event("Data Plane Ingress serving")) << server.err();

  // Reading a template version that does not exist asks the store each time.
  const std::string url =
      fmt::format("https://127.0.0.1:{}/api/agent/v2/templates/web/versions/v1", tls);
  const std::string out_dir = scratch.dir();
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> answers;  // in arrival order
  std::atomic<bool> stop{false};
  auto loop = [&](int id) {
    const std::string body = fmt::format("{}/answer-{}", out_dir, id);
    for (int i = 0; i < 5000 && !stop; ++i) {
      const std::string code = shell(fmt::format(
          "curl -sk --max-time {} -o {} -w '%{{http_code}}' -H 'Authorization: Bearer {}' '{}'",
          qor::testing::scaled(30), body, kKey, url));
      int status = 0;
      try {
        status = std::stoi(code);
      } catch (...) {
      }
      std::lock_guard lock(mutex);
      answers.emplace_back(status, apiserver::testing::process::slurp(body));
    }
  };
  auto count = [&](auto pred) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& a : answers) n += pred(a.first) ? 1 : 0;
    return n;
  };
  // The ingress serves before its coordinator connection is up, and until
  // then a key cannot be checked: the answers counted begin once the store
  // has answered one read.
  bool ready = false;
  const auto ready_by = std::chrono::steady_clock::now() + qor::testing::scaled(60s);
  while (!ready && std::chrono::steady_clock::now() < ready_by) {
    ready = shell(fmt::format("curl -sk --max-time {} -o /dev/null -w '%{{http_code}}' -H "
                              "'Authorization: Bearer {}' '{}'",
                              qor::testing::scaled(30), kKey, url)) == "404";
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << "the agent API never read the store";
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(loop, i);

  auto wait_for = [&](auto pred, std::size_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(limit);
    while (count(pred) < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return count(pred) >= n;
  };
  const bool served = wait_for([](int s) { return s == 404; }, 20, 60s);
  redis.stop();
  const bool refused = served && wait_for([](int s) { return s == 503; }, 10, 60s);
  std::size_t before_restart = 0;
  {
    std::lock_guard lock(mutex);
    before_restart = answers.size();
  }
  const bool restarted = redis.start();
  // Full service again: 20 answers in a row that read the store.
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(90s);
  while (restarted && !back && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    std::size_t streak = 0;
    for (std::size_t i = before_restart; i < answers.size(); ++i) {
      streak = answers[i].first == 404 ? streak + 1 : 0;
    }
    back = streak >= 20;
  }
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(served) << "the agent API did not answer before the restart";
  EXPECT_TRUE(refused) << "no answer while Redis was away";
  ASSERT_TRUE(restarted);
  EXPECT_TRUE(back) << "the agent API did not come back after Redis did";
  for (const auto& [status, body] : answers) {
    ASSERT_TRUE(status == 404 || status == 503) << status << " " << body;
    const auto value = json::parse(body, nullptr, false);
    ASSERT_TRUE(value.is_object()) << body;
    EXPECT_EQ(value["code"], status) << body;
    EXPECT_EQ(value["error"]["kind"], status == 404 ? "not_found" : "unavailable") << body;
  }
  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
