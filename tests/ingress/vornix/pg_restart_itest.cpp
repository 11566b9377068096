// The business accounts of the real qor-apiserver process on a PostgreSQL
// cluster of their own, under a steady load of session checks and logins
// (bounded loops): while the cluster is down, and for the pooled connections
// it broke, every answer is 503 "AUTH_UNAVAILABLE"; once it is back on the
// same port the accounts serve in full again (the session made before the
// restart still counts, new logins work), without the process restarting.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/own_servers.hpp"
#include "tests/ingress/vornix/session_process_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnavailable = R"({"code":"AUTH_UNAVAILABLE","error":"AUTH_UNAVAILABLE"})";

class PostgresRestartTest : public SessionProcessFixture {
 protected:
  void SetUp() override {
    SessionProcessFixture::SetUp();
    ASSERT_TRUE(pg.init());
    ASSERT_TRUE(pg.start()) << pg.log();
    // Every authorization code names its own firm user, so each login of
    // the load registers a new account.
    start_peers(pg.dsn(), [](const std::string& body) {
      const auto at = body.find("code=");
      const std::string code =
          at == std::string::npos ? "none" : body.substr(at + 5, body.find('&', at) - at - 5);
      return "firm-" + code;
    });
  }

  Server::Options session_options() const {
    return SessionProcessFixture::session_options(session_json("tenant-a", {"agent.example"}),
                                                  pg.dsn());
  }

  std::string login(const std::string& code) const {
    return http(plain, "POST", "/api/v1/auth/brixel/login",
                {"Host: agent.example", "Content-Type: application/json"},
                json{{"authorizationCode", code}, {"agreementVersion", "2024-01"}}.dump());
  }

  OwnPostgres pg;
};

TEST_F(PostgresRestartTest, AccountsAreUnavailableWhileTheirDatabaseIsAwayAndServeAfter) {
  Server server(scratch, session_options());
  ASSERT_TRUE(eventually_ready()) << server.err();
  auto first = login("before");
  ASSERT_EQ(code_of(first), "200") << first << server.err();
  const std::string token = json::parse(body_of(first)).at("token");
  const std::vector<std::string> quota_headers = {"Host: agent.example",
                                                  "Authorization: Bearer " + token};

  struct Answer {
    bool login;
    std::string code, body;
  };
  std::mutex mutex;
  std::vector<Answer> answers;  // in arrival order
  std::atomic<bool> stop{false};
  // Two loops read the quota of the session made before (a session check
  // and an account read each time), one logs new users in (a transaction).
  auto loop = [&](int id) {
    for (int i = 0; i < 3000 && !stop; ++i) {
      const bool is_login = id == 0;
      const std::string answer = is_login ? login(fmt::format("load-{}", i))
                                          : http(plain, "GET", "/api/v1/auth/quota", quota_headers);
      std::lock_guard lock(mutex);
      answers.push_back({is_login, code_of(answer), body_of(answer)});
    }
  };
  auto count = [&](const std::string& code) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& a : answers) n += a.code == code ? 1 : 0;
    return n;
  };
  auto wait_for = [&](const std::string& code, std::size_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(limit);
    while (count(code) < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    return count(code) >= n;
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back(loop, i);

  const bool served = wait_for("200", 30, 90s);
  pg.stop();
  const bool refused = served && wait_for("503", 10, 90s);
  std::size_t before_restart = 0;
  {
    std::lock_guard lock(mutex);
    before_restart = answers.size();
  }
  const bool restarted = pg.start();
  // Full service again: 20 answers in a row, logins and session checks, all
  // served, with both kinds among them.
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(120s);
  while (restarted && !back && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mutex);
    std::size_t streak = 0, logins = 0;
    for (std::size_t i = before_restart; i < answers.size(); ++i) {
      const bool ok = answers[i].code == "200";
      streak = ok ? streak + 1 : 0;
      logins = ok ? logins + (answers[i].login ? 1 : 0) : 0;
    }
    back = streak >= 20 && logins > 0 && logins < streak;
  }
  stop = true;
  for (auto& t : threads) t.join();

  EXPECT_TRUE(served) << "the accounts did not answer before the restart";
  EXPECT_TRUE(refused) << "no answer while PostgreSQL was away";
  ASSERT_TRUE(restarted) << pg.log();
  EXPECT_TRUE(back) << "the accounts did not come back after PostgreSQL did";
  std::size_t unavailable = 0;
  for (const auto& a : answers) {
    if (a.code == "503") {
      ++unavailable;
      EXPECT_EQ(a.body, kUnavailable);
      continue;
    }
    ASSERT_EQ(a.code, "200") << (a.login ? "login: " : "quota: ") << a.body;
    const json value = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(value.is_object()) << a.body;
    if (a.login) {
      EXPECT_EQ(value.at("tokenType"), "Bearer") << a.body;
    } else {
      EXPECT_EQ(value.at("ok"), true) << a.body;
    }
  }
  EXPECT_GE(unavailable, 10u);
  std::printf("%zu answers, %zu of them 503 while PostgreSQL was away or just back\n",
              answers.size(), unavailable);

  // The restart lost nothing: the first session still counts, and a session
  // made after it works too.
  auto answer = http(plain, "GET", "/api/v1/auth/quota", quota_headers);
  EXPECT_EQ(code_of(answer), "200") << answer;
  auto later = login("after");
  ASSERT_EQ(code_of(later), "200") << later;
  answer =
      http(plain, "GET", "/api/v1/auth/quota",
           {"Host: agent.example",
            "Authorization: Bearer " + json::parse(body_of(later)).at("token").get<std::string>()});
  EXPECT_EQ(code_of(answer), "200") << answer;

  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
