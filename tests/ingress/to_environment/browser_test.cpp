// A real browser's WebSocket through the ingress: headless Chromium opens a
// small page on loopback whose script talks to an environment's echo
// service through the ingress, over TLS (wss) and plain HTTP (ws), each to
// a published port that needs no credential.

#include "testing/browser/browser.hpp"

#include <nlohmann/json.hpp>

#include "tests/ingress/to_environment/proxy_fixture.hpp"

namespace qor::ingress::to_environment {
namespace {

using testing::ProxyFixture;

constexpr const char* kScript = R"(
async function echo(url, messages) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url);
    const got = [];
    ws.onopen = () => messages.forEach((m) => ws.send(m));
    ws.onmessage = (e) => {
      got.push(e.data);
      if (got.length === messages.length) { ws.close(1000); resolve(got); }
    };
    ws.onerror = () => resolve({error: "websocket error on " + url});
  });
}
(async () => {
  const messages = ["hello", "grüße ✓", "x".repeat(100000)];
  qorReport({sent: messages, wss: await echo(WSS_URL, messages), ws: await echo(WS_URL, messages)});
})();
)";

class BrowserThroughIngressTest : public ProxyFixture {};

TEST_F(BrowserThroughIngressTest, AWebSocketFromChromiumReachesTheEnvironmentsEchoService) {
  QOR_REQUIRE_BROWSER();
  create("env-a");
  const std::string page = fmt::format(
      "<script>const WSS_URL = \"wss://localhost:{}/env-a/8080/echo\";"
      "const WS_URL = \"ws://127.0.0.1:{}/env-a/8080/echo\";</script>"
      "<script src=\"/echo.js\"></script>",
      tls_port, plain_port);
  qor::testing::browser::PageOptions options;
  options.files["/echo.js"] = kScript;
  options.trusted_certificates = {cert.certificate};
  // "localhost" is the name in the ingress's certificate.
  options.extra_args = {"--host-resolver-rules=MAP localhost 127.0.0.1"};
  auto result = qor::testing::browser::run_page(page, options);
  ASSERT_TRUE(result) << result.error();
  auto json = nlohmann::json::parse(*result, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << *result;
  ASSERT_FALSE(json.contains("error")) << json.dump().substr(0, 400);
  EXPECT_EQ(json["wss"], json["sent"]) << json["wss"].dump().substr(0, 400);
  EXPECT_EQ(json["ws"], json["sent"]) << json["ws"].dump().substr(0, 400);
  EXPECT_TRUE(eventually([&] { return ingress->sessions().size() == 0; }));
}

}  // namespace
}  // namespace qor::ingress::to_environment
