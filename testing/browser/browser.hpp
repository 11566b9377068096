#pragma once
// Headless-browser harness for tests: serves one HTML page with inline
// JavaScript on loopback, opens it in headless Chromium, and hands back what
// the page reports. The page reports by POSTing its result (any text, usually
// JSON) to "/result" on the server that served it:
//
//   TEST(Browser, Example) {
//     QOR_REQUIRE_BROWSER();
//     auto result = qor::testing::browser::run_page(R"(<script>
//       const ws = new WebSocket("ws://127.0.0.1:1234/");   // any loopback peer
//       ws.onmessage = (e) => qorReport({echo: e.data});
//       ws.onopen = () => ws.send("hello");
//     </script>)");
//     ASSERT_TRUE(result) << result.error();
//     auto json = nlohmann::json::parse(*result);
//   }
//
// Every page gets a tiny prelude that defines `qorReport(value)` (POSTs
// JSON.stringify(value) to "/result") and reports uncaught errors and
// unhandled rejections as {"error": "..."}; write the page's own code after
// it. run_page waits a bounded time, then kills the browser (its whole process
// group, by the id it was started with) and removes its profile directory, on
// every path. A page that never reports, or a browser that exits first, gives
// an error text with the tail of the browser's log.
//
// TLS peers (wss://, https://) are trusted by their certificate only: list
// the server certificate files in PageOptions::trusted_certificates and the
// browser accepts exactly those keys, whoever signed them; every other
// certificate error still fails the connection.
//
// QOR_REQUIRE_BROWSER() fails the test when Chromium is missing, so CI cannot
// pass without really running it; QOR_ALLOW_MISSING_BROWSER=1 turns that into
// a skip for machines without it. QOR_CHROMIUM names another binary.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::testing::browser {

struct PageOptions {
  // How long the page may take to report, browser start-up included, on a
  // quiet machine (scaled by the test timeout factor).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // More files the page server answers with, by exact path ("/app.js").
  std::map<std::string, std::string> files;
  // PEM certificate files of TLS servers the page may reach on loopback.
  std::vector<std::string> trusted_certificates;
  // More command-line switches for Chromium.
  std::vector<std::string> extra_args;
  // The page server's port on 127.0.0.1 (so that the page's origin can be
  // configured before it runs); 0 picks a free one.
  std::uint16_t port = 0;
};

// The Chromium binary: $QOR_CHROMIUM, else the first of /usr/bin/chromium and
// friends that exists and is executable.
[[nodiscard]] std::optional<std::string> find_chromium();

// QOR_ALLOW_MISSING_BROWSER=1.
[[nodiscard]] bool missing_browser_allowed();

// Serves `html` (with the prelude first) at "/" on 127.0.0.1, opens it in
// headless Chromium and returns the body the page POSTed to "/result", or a
// text saying what went wrong.
[[nodiscard]] std::expected<std::string, std::string> run_page(const std::string& html,
                                                               const PageOptions& options = {});

}  // namespace qor::testing::browser

// In a GoogleTest body: fails (or, with QOR_ALLOW_MISSING_BROWSER=1, skips)
// when no Chromium is installed.
#define QOR_REQUIRE_BROWSER()                                                      \
  do {                                                                             \
    if (!::qor::testing::browser::find_chromium()) {                               \
      if (::qor::testing::browser::missing_browser_allowed())                      \
        GTEST_SKIP() << "chromium is not installed (QOR_ALLOW_MISSING_BROWSER=1)"; \
      FAIL() << "chromium is not installed: run scripts/setup, or set "            \
                "QOR_ALLOW_MISSING_BROWSER=1 to skip browser tests";               \
    }                                                                              \
  } while (false)
