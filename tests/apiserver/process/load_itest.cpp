// The qor-apiserver binary under a steady request load (bounded client
// loops on persistent connections): SIGTERM drains it without failing a
// request that was in flight, and a restart of the control plane is
// answered with retryable errors ("UNAVAILABLE", or "INTERNAL" for a call
// the stopping plane cancelled) while it is away and served in full once it
// is back, without a broken answer at any point.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/devplane/devplane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/process/process_harness.hpp"

namespace {

using namespace qor::apiserver::testing::process;

const std::string kAdmin(64, 'a');

json config_for(const std::string& plane_address) {
  return {{"listen", "127.0.0.1:0"},
          {"loopback_http", true},
          {"coordinator_address", "http://" + plane_address},
          {"internal_security", "network"},
          {"rpc_timeout_seconds", 5},
          {"cache_entries", 100},
          {"auth_cache_ttl_seconds", 600},
          {"ingress_mode", "standalone"}};
}

// How one request on a connection ended.
struct Outcome {
  enum Kind { Answered, ClosedBeforeAnswer, Broken, TimedOut } kind = TimedOut;
  int status = 0;
  std::string response;
};

// A persistent connection that tells an answer cut short (some bytes, then
// the end) from a connection the server closed before answering.
class Connection {
 public:
  explicit Connection(int port) : client_(std::make_unique<Client>(port)) {}
  bool connected() const { return client_->connected(); }

  Outcome exchange(const std::string& request, Clock::duration limit = 30s) {
    Outcome out;
    if (!client_->send(request)) {
      out.kind = Outcome::ClosedBeforeAnswer;
      return out;
    }
    return read(limit);
  }

  Outcome read(Clock::duration limit = 30s) {
    Outcome out;
    std::string data;
    const auto until = Clock::now() + qor::testing::scaled(limit);
    while (Clock::now() < until) {
      const auto head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16));
        if (data.size() >= head_end + 4 + length) {
          out.kind = Outcome::Answered;
          out.response = data.substr(0, head_end + 4 + length);
          out.status = std::stoi(out.response.substr(9, 3));
          return out;
        }
      }
      pollfd p{client_->fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      const auto n = recv(client_->fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        out.kind = data.empty() ? Outcome::ClosedBeforeAnswer : Outcome::Broken;
        out.response = data;
        return out;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    out.response = data;
    return out;
  }

 private:
  std::unique_ptr<Client> client_;
};

// Request loops on `clients` persistent connections until `stop` (or the
// count bound); a connection the server closed is replaced by a new one
// while the server accepts. Collects the statuses and every broken or
// timed-out answer.
class Load {
 public:
  Load(int port, std::string request, int clients, int max_per_client = 200000)
      : port_(port), request_(std::move(request)) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, max_per_client] { loop(max_per_client); });
    }
  }
  ~Load() { finish(); }

  void finish() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::size_t answered() const { return answered_; }
  std::map<int, std::size_t> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<std::string> failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  // The answers with `status`, in arrival order (at most 20 kept).
  std::vector<std::string> samples(int status) const {
    std::lock_guard lock(mutex_);
    auto it = samples_.find(status);
    return it == samples_.end() ? std::vector<std::string>{} : it->second;
  }
  // Statuses in arrival order.
  std::vector<int> sequence() const {
    std::lock_guard lock(mutex_);
    return sequence_;
  }

 private:
  void loop(int max) {
    std::unique_ptr<Connection> conn;
    for (int i = 0; i < max && !stop_; ++i) {
      if (!conn) {
        conn = std::make_unique<Connection>(port_);
        if (!conn->connected()) {
          // Not accepting any more (draining or gone): try again shortly.
          conn.reset();
          std::this_thread::sleep_for(20ms);
          continue;
        }
      }
      auto out = conn->exchange(request_);
      std::lock_guard lock(mutex_);
      switch (out.kind) {
        case Outcome::Answered: {
          ++answered_;
          ++statuses_[out.status];
          if (sequence_.size() < 1000000) sequence_.push_back(out.status);
          auto& kept = samples_[out.status];
          if (kept.size() < 20) kept.push_back(out.response);
          if (out.response.find("Connection: close") != std::string::npos) conn.reset();
          break;
        }
        case Outcome::ClosedBeforeAnswer:
          // An idle connection the server closed as the request went out:
          // nothing of the request was served; a client sends it again.
          conn.reset();
          break;
        case Outcome::Broken:
          failures_.push_back("answer cut short: " + out.response.substr(0, 200));
          conn.reset();
          break;
        case Outcome::TimedOut:
          failures_.push_back("no answer within 30 s: " + out.response.substr(0, 200));
          conn.reset();
          break;
      }
    }
  }

  int port_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  mutable std::mutex mutex_;
  std::map<int, std::size_t> statuses_;
  std::map<int, std::vector<std::string>> samples_;
  std::vector<int> sequence_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

void wait_answered(const Load& load, std::size_t at_least, Clock::duration limit = 60s) {
  const auto until = Clock::now() + qor::testing::scaled(limit);
  while (load.answered() < at_least && Clock::now() < until) std::this_thread::sleep_for(20ms);
}

TEST(ApiServerUnderLoad, SigtermDrainsWithoutFailingARequestInFlight) {
  qor::testing::DevPlaneOptions options;
  options.keys[kAdmin] = qor::testing::ApiKeyIdentity{"t1", true, 0};
  qor::testing::DevPlane plane(options);
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();
  Scratch scratch;
  Server server(scratch, {{"--config", scratch.write("c.json", config_for(plane.address()).dump())},
                          {{"QOR_LOG_FORMAT", "json"}}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  const std::string get =
      "GET /api/environment/v1/capabilities HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      kAdmin + "\r\n\r\n";
  // Requests whose body is still arriving when the signal comes: the head
  // and half of the body now, the rest after the signal.
  const std::string post_head = "POST /x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kAdmin +
                                "\r\nContent-Length: 7\r\n\r\n";
  // The key is verified (and cached) before the load starts.
  {
    Connection warm(port);
    ASSERT_EQ(warm.exchange(get).status, 200);
  }
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(slow.back()->connected());
  }

  Load load(port, get, 8);
  wait_answered(load, 2000);
  ASSERT_GE(load.answered(), 2000u) << "the load did not get going";
  for (auto& c : slow) ASSERT_EQ(c->exchange(post_head + "{\"a\"", 300ms).kind, Outcome::TimedOut);
  const auto before = load.answered();

  server.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  std::vector<Outcome> slow_answers;
  for (auto& c : slow) slow_answers.push_back(c->exchange(":1}"));
  ASSERT_EQ(server.wait_exit(90s), 0) << server.err();
  load.finish();

  // Every request in flight at the signal got its whole answer.
  for (const auto& out : slow_answers) {
    EXPECT_EQ(out.kind, Outcome::Answered) << out.response;
    EXPECT_EQ(out.status, 404) << out.response;
  }
  EXPECT_TRUE(load.failures().empty()) << load.failures().front();
  const auto statuses = load.statuses();
  EXPECT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses.count(200), 1u);
  EXPECT_GT(load.answered(), before);
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(server.count_events("API connection task failed"), 0u);
}

TEST(ApiServerUnderLoad, AControlPlaneRestartIsRetryableInBetweenAndServedInFullAfter) {
  qor::testing::DevPlaneOptions options;
  options.keys[kAdmin] = qor::testing::ApiKeyIdentity{"t1", true, 0};
  auto plane = std::make_unique<qor::testing::DevPlane>(options);
  auto started = plane->start();
  ASSERT_TRUE(started) << started.error();
  const std::string address = plane->address();
  Scratch scratch;
  Server server(scratch, {{"--config", scratch.write("c.json", config_for(address).dump())},
                          {{"QOR_LOG_FORMAT", "json"}}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  // Listing keys asks the control plane on every request.
  const std::string list =
      "GET /api/admin/v1/keys HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      kAdmin + "\r\n\r\n";
  {
    Connection warm(port);
    ASSERT_EQ(warm.exchange(list).status, 200);
  }
  Load load(port, list, 4);
  wait_answered(load, 200);
  ASSERT_GE(load.answered(), 200u);

  plane->stop();
  plane.reset();
  // Down for a while under the load.
  std::this_thread::sleep_for(3s);
  const auto down = load.statuses();
  options.listen = address;
  plane = std::make_unique<qor::testing::DevPlane>(options);
  started = plane->start();
  ASSERT_TRUE(started) << started.error();

  // Back in full: a run of 200 answers only.
  const auto until = Clock::now() + qor::testing::scaled(90s);
  std::size_t streak = 0;
  std::size_t seen = load.sequence().size();
  while (streak < 200 && Clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    const auto seq = load.sequence();
    for (; seen < seq.size(); ++seen) streak = seq[seen] == 200 ? streak + 1 : 0;
  }
  load.finish();
  EXPECT_GE(streak, 200u) << "not back to full service after the restart";

  EXPECT_TRUE(load.failures().empty()) << load.failures().front();
  ASSERT_GT(down.count(503), 0u) << "no request met the control plane away";
  // In between: 503 "UNAVAILABLE" while nothing answers, and 500
  // "INTERNAL" for a call the stopping plane cancelled; both say to retry
  // after a back-off and that nothing was started.
  for (const auto& [status, count] : load.statuses()) {
    EXPECT_TRUE(status == 200 || status == 503 || status == 500)
        << status << ": " << load.samples(status).front();
  }
  for (const int status : {500, 503}) {
    for (const auto& answer : load.samples(status)) {
      const auto body = json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
      ASSERT_TRUE(body.is_object()) << answer;
      EXPECT_EQ(body["code"], status) << answer;
      EXPECT_EQ(body["error"]["code"], status == 503 ? "UNAVAILABLE" : "INTERNAL") << answer;
      EXPECT_EQ(body["error"]["retry"], "after_backoff") << answer;
      EXPECT_EQ(body["error"]["outcome"], "not_started") << answer;
    }
  }

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
