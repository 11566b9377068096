// The browser harness itself: a real headless Chromium talking WebSocket to a
// Beast echo server on loopback, and the harness's failure paths.

#include "testing/browser/browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/browser/ws_echo.hpp"
#include "testing/certs/certs.hpp"

namespace {

using qor::testing::browser::PageOptions;
using qor::testing::browser::run_page;
using qor::testing::browser::WsEchoServer;

// Processes this test process started that are still there (zombies too).
std::size_t own_children() {
  // The kernel lists children per thread, under /proc/self/task/<thread>/children, so a child
  // started by another thread is found only by walking all the tasks. If the directory cannot be
  // opened, `ec` takes the error, the loop has nothing to walk and the count is 0.
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    // The file holds pids separated by blanks. Extraction fails at its end, which stops the loop;
    // a file that did not open fails at once and adds nothing.
    for (int pid = 0; children >> pid;) ++count;
  }
  return count;
}

// The page script, served as a separate file: sends each case in order over
// one WebSocket and reports what came back, bytes as numbers.
constexpr const char* kEchoScript = R"(
const cases = [
  {kind: "text", data: "hello"},
  {kind: "text", data: "grüße ✓"},
  {kind: "binary", data: [0, 1, 2, 127, 128, 254, 255]},
  {kind: "text", data: "x".repeat(300000)},
  {kind: "binary", data: Array.from({length: 70000}, (_, i) => i % 251)},
];
const ws = new WebSocket(ECHO_URL);
ws.binaryType = "arraybuffer";
const got = [];
ws.onopen = () => {
  for (const c of cases)
    ws.send(c.kind === "text" ? c.data : new Uint8Array(c.data));
};
ws.onmessage = (e) => {
  if (typeof e.data === "string") got.push({kind: "text", data: e.data});
  else got.push({kind: "binary", data: Array.from(new Uint8Array(e.data))});
  if (got.length === cases.length) {
    ws.close(1000);
    qorReport({sent: cases, got});
  }
};
ws.onerror = () => qorReport({error: "websocket error"});
ws.onclose = (e) => { if (got.length < cases.length) qorReport({error: "closed " + e.code}); };
)";

// ECHO_URL must come from the earlier script element: /echo.js reads it as a global as soon as it
// runs, and classic scripts run in page order.
std::string echo_page(const std::string& url) {
  return "<script>const ECHO_URL = \"" + url + "\";</script><script src=\"/echo.js\"></script>";
}

// Compares the page's report with itself: what it says it sent against what it got. A failing
// ASSERT here returns from this helper, not from the calling test.
void expect_echoed(const nlohmann::json& json) {
  // Must come first: a report with "error" has no "got" or "sent", and operator[] on a const json
  // object needs the key to exist. One case is 300000 characters long, so the dump is cut to 400.
  ASSERT_FALSE(json.contains("error")) << json.dump().substr(0, 400);
  ASSERT_EQ(json["got"].size(), json["sent"].size());
  for (std::size_t i = 0; i < json["sent"].size(); ++i) {
    EXPECT_EQ(json["got"][i]["kind"], json["sent"][i]["kind"]) << "message " << i;
    EXPECT_EQ(json["got"][i]["data"], json["sent"][i]["data"]) << "message " << i;
  }
  // The loop would pass if the page had misread its own script and sent the misread text. This
  // pins the second case to the literal in the C++ source, so the script's UTF-8 is checked too.
  EXPECT_EQ(json["got"][1]["data"], "grüße ✓");
}

TEST(BrowserHarness, WebSocketEchoOfTextAndBinaryMessages) {
  QOR_REQUIRE_BROWSER();
  WsEchoServer echo;
  PageOptions options;
  options.files["/echo.js"] = kEchoScript;
  auto result =
      run_page(echo_page("ws://127.0.0.1:" + std::to_string(echo.port()) + "/echo"), options);
  ASSERT_TRUE(result) << result.error();
  expect_echoed(nlohmann::json::parse(*result));
  // The page opens one WebSocket and sends its five cases over it, hence one session and five
  // messages.
  EXPECT_EQ(echo.sessions(), 1u);
  EXPECT_EQ(echo.messages(), 5u);
  // Read after run_page has returned, so a browser process still running, or ended but not waited
  // for, would be counted.
  EXPECT_EQ(own_children(), 0u) << "the browser outlived run_page";
}

// wss:// reaches a server only when its own certificate was listed: not when
// none was, nor when another key was.
TEST(BrowserHarness, SecureWebSocketTrustsListedCertificatesOnly) {
  QOR_REQUIRE_BROWSER();
  qor::testing::TestPki pki;
  const auto server = pki.issue("echo-server");
  const auto other = pki.issue("someone-else");
  WsEchoServer echo(server.certificate, server.private_key);
  const std::string url = "wss://127.0.0.1:" + std::to_string(echo.port()) + "/echo";
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    bool echoes;
  };
  const Case cases[] = {
      {"listed", {server.certificate}, true},
      {"listed among others", {other.certificate, server.certificate}, true},
      {"nothing listed", {}, false},
      {"another key listed", {other.certificate}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One server serves all four cases and its counter keeps growing: 0 to 1 to 2 over the two
    // that echo, then still 2 after the two refused. So each case compares with the count before
    // it.
    const auto sessions_before = echo.sessions();
    PageOptions options;
    options.files["/echo.js"] = kEchoScript;
    options.trusted_certificates = c.trusted;
    auto result = run_page(echo_page(url), options);
    // A refused connection is still a successful run: the page's onerror or onclose handler
    // reports an "error" object, and that report is the result.
    ASSERT_TRUE(result) << result.error();
    auto json = nlohmann::json::parse(*result);
    if (c.echoes) {
      expect_echoed(json);
      EXPECT_EQ(echo.sessions(), sessions_before + 1);
    } else {
      EXPECT_TRUE(json.contains("error")) << json.dump().substr(0, 400);
      // The server counts a session after the WebSocket handshake, so a browser that turns away at
      // the certificate leaves the number unchanged.
      EXPECT_EQ(echo.sessions(), sessions_before);
    }
  }
}

// QOR_REQUIRE_BROWSER is left out here: the error has to name the unreadable file whether or not a
// browser is installed.
TEST(BrowserHarness, UnreadableCertificateIsAnError) {
  PageOptions options;
  options.trusted_certificates = {"/nonexistent/server.pem"};
  auto result = run_page("<p>x</p>", options);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("/nonexistent/server.pem"), std::string::npos) << result.error();
}

// How a page ends and what run_page must say about it.
TEST(BrowserHarness, FailingPagesGiveAClearResult) {
  QOR_REQUIRE_BROWSER();
  struct Case {
    const char* name;
    std::string page;
    std::chrono::milliseconds timeout;
    bool reported;         // run_page gives the page's report
    const char* contains;  // in the report, or in the error text
  };
  // The first three pages report by themselves, so 60 seconds is just an upper bound. The silent
  // page has to use up its whole timeout, which is why it gets 4 seconds.
  const Case cases[] = {
      {"uncaught exception", "<script>null.boom();</script>", std::chrono::seconds(60), true,
       "uncaught"},
      {"rejected promise", "<script>Promise.reject(new Error('nope'));</script>",
       std::chrono::seconds(60), true, "nope"},
      {"first report wins", "<script>qorReport({n: 1}); qorReport({n: 2});</script>",
       std::chrono::seconds(60), true, "\"n\":1"},
      {"never reports", "<p>silent</p>", std::chrono::seconds(4), false, "did not report"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageOptions options;
    options.timeout = c.timeout;
    auto result = run_page(c.page, options);
    ASSERT_EQ(result.has_value(), c.reported) << (result ? *result : result.error());
    // Whichever side the result holds is searched, so `contains` serves for reports and error
    // texts alike.
    const std::string text = result ? *result : result.error();
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(own_children(), 0u) << "the browser outlived run_page";
  }
}

TEST(BrowserHarness, MissingBrowserIsAnError) {
  // QOR_CHROMIUM naming nothing: find_chromium finds nothing and run_page
  // says so instead of hanging.
  ::setenv("QOR_CHROMIUM", "/nonexistent/chromium", 1);
  EXPECT_FALSE(qor::testing::browser::find_chromium());
  auto result = run_page("<p>x</p>");
  ::unsetenv("QOR_CHROMIUM");
  // The variable is unset before this line because a failing ASSERT returns from the test and
  // would leave the bad path in place for later tests in the process.
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("not installed"), std::string::npos) << result.error();
}

}  // namespace
