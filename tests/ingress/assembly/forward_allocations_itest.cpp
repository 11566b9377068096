// Allocations per forwarded request, counted in qor-apiserver as the tests
// start it: its embedded ingress forwards over a kept connection pool
// through the development plane's node relay to an environment's port.

#include <signal.h>

#include <fstream>
#include <iostream>
#include <vector>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using apiserver::testing::process::Client;

// Creates an environment whose port 8080 is listed (reached without a
// credential on the plain listener, as the forwarding benchmark's is) and
// waits until that port answers there; its id.
std::string create_listed(int api, std::uint16_t plain, const std::string& auth) {
  const std::string created = shell(fmt::format(
      "curl -sS --max-time {} {} -H 'content-type: application/json' "
      "-d '{{\"name\":\"counted\",\"image\":\"registry.example/app:1\",\"ports\":[\"8080\"]}}' "
      "http://127.0.0.1:{}/api/environment/v1/environments"
      " | sed -n 's/.*\"data\":\"\\([A-Za-z0-9+\\/=]*\\)\".*/\\1/p' | base64 -d",
      qor::testing::scaled(60), auth, api));
  auto result = json::parse(created, nullptr, false);
  EXPECT_TRUE(result.is_object()) << created;
  const std::string id = result.is_object() ? result.value("environmentId", "") : "";
  if (id.empty()) return id;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (shell(fmt::format("curl -s --max-time {} http://127.0.0.1:{}/{}/8080/",
                          qor::testing::scaled(10), plain, id)) == "environment " + id + "\n")
      return id;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "environment " << id << " never answered on the plain listener";
  return id;
}

// Allocations per forwarded request, counted in the process itself: the
// server runs under the counting allocator of the benchmarks (every malloc,
// calloc, realloc and aligned allocation; SIGUSR2 writes the count so far),
// and many requests go through the plain listener over kept connections to
// an environment's port, after a warm-up that fills the server's pools and
// caches. What the process allocates while idle over as long a time is taken
// off, so that a slower machine's longer run does not count its timers'
// work against the requests.
TEST_F(EmbeddedIngressTest, AForwardedRequestMakesAtMostFortyAllocations) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own allocator serves the process: the counts are the dev build's";
#endif
  const std::string counts = scratch.dir() + "/allocations";
  auto opts = options();
  opts.env["LD_PRELOAD"] = QOR_MALLOC_COUNT_LIBRARY;
  opts.env["MALLOC_COUNT_FILE"] = counts;
  Server server(scratch, opts);
  const int api = server.port();
  ASSERT_GT(api, 0) << server.err();
  ASSERT_TRUE(eventually_ready());
  const std::string auth = fmt::format("-H 'Authorization: Bearer {}'", kKey);
  const std::string id = create_listed(api, plain, auth);
  ASSERT_FALSE(id.empty());

  // The count so far: SIGUSR2 appends it to the file as one line.
  auto count_now = [&] {
    const std::size_t lines_before = [&] {
      std::ifstream in(counts);
      std::size_t n = 0;
      for (std::string line; std::getline(in, line);) ++n;
      return n;
    }();
    server.signal(SIGUSR2);
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(10s);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(counts);
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (lines.size() > lines_before) return std::stoull(lines.back());
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server wrote no allocation count";
    return 0ULL;
  };

  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(plain));
    ASSERT_TRUE(clients.back()->connected());
  }
  const std::string request = fmt::format("GET /{}/8080/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", id);
  const std::string expected_body = "environment " + id + "\n";
  // Rounds of one request on every connection at once; false on any answer
  // that is not the environment's.
  auto rounds = [&](int n) {
    for (int r = 0; r < n; ++r) {
      for (auto& c : clients) {
        if (!c->send(request)) return false;
      }
      for (auto& c : clients) {
        const std::string answer = c->read_response();
        if (answer.rfind("HTTP/1.1 200", 0) != 0 || !answer.ends_with(expected_body)) {
          ADD_FAILURE() << "answer: " << answer.substr(0, 300);
          return false;
        }
      }
    }
    return true;
  };
  ASSERT_TRUE(rounds(250));

  // What the idle process allocates in a second.
  const auto idle_from = count_now();
  const auto idle_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const auto idle_to = count_now();
  const double idle_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();

  constexpr int kRounds = 1000;
  const auto from = count_now();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rounds(kRounds));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto to = count_now();

  const double idle = static_cast<double>(idle_to - idle_from) / idle_seconds * seconds;
  const double requests = static_cast<double>(kRounds) * kConnections;
  const double per_request = (static_cast<double>(to - from) - idle) / requests;
  EXPECT_LE(per_request, 40.0) << (to - from) << " allocations for " << requests
                               << " requests, of which about " << idle << " while idle";
  std::cout << "allocations per forwarded request: " << per_request << "\n";
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
