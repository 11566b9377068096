/*
 * Sends raw HTTP/1.1 requests to a server running Pipeline and TableRouter, and checks which
 * status, message or handler result comes back. FixedAuth turns the authorization header into a
 * caller, the router matches method and path, and one of three small handlers echoes what it was
 * given. Fixture owns that chain and counts handler entries, so a test can show that a refusal
 * came before any handler ran. The tests also pin the order of the steps: authentication,
 * administrator check, body, handler.
 */
#include "apiserver/api/router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "apiserver/api/envelopes.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"

namespace {

namespace http1 = qor::net::http1;
using namespace qor::apiserver::api;
using nlohmann::json;

// Callers by the "authorization" header: "admin", "tenant", else 401.
class FixedAuth final : public Authenticator {
 public:
  boost::asio::awaitable<std::expected<Caller, qor::control::convert::Status>> authenticate(
      const http1::RequestHead& head, std::string_view) override {
    const auto key = std::string(head["authorization"]);
    if (key == "admin" || key == "tenant") {
      // "admin" becomes tenant t0 with the administrator flag set, "tenant" becomes t1 without it.
      Caller caller{key == "admin" ? "t0" : "t1", key == "admin"};
      co_return caller;
    }
    qor::control::convert::Status refused{
        qor::net::grpc::StatusCode::Unauthenticated, "invalid API key", {}, {}};
    co_return std::unexpected(std::move(refused));
  }
};

// The handlers capture this, so a Fixture must stay where it was built. Routes left out of the map
// still match and are answered 501.
struct Fixture {
  // Declared before server, so it exists before a handler can count and outlives the server.
  // Atomic because the handlers need not run on the test's thread.
  std::atomic<int> calls{0};
  http1::test::ServerFixture server{
      std::make_shared<Pipeline>(std::make_shared<TableRouter>(
          std::make_shared<FixedAuth>(),
          std::map<Route, RouteHandler>{
              {Route::Instances,
               [this](RouteRequest& r) -> boost::asio::awaitable<http1::Response> {
                 ++calls;
                 // at() throws when pageSize is missing, so a request meant to reach this handler
                 // has to carry it.
                 json out = {{"pageSize", r.query.at("pageSize")}, {"stream", r.stream_wanted}};
                 co_return plain(200, out);
               }},
              {Route::Snapshots,
               [this](RouteRequest& r) -> boost::asio::awaitable<http1::Response> {
                 ++calls;
                 co_return plain(200, r.body);
               }},
              {Route::KeyAdministration,
               [this](RouteRequest& r) -> boost::asio::awaitable<http1::Response> {
                 ++calls;
                 co_return plain(200, r.body);
               }},
          }))};

  // Uses one connection per request and returns {0, ""} when sending fails or no complete header
  // block arrives. The status is read at offset 9, just after "HTTP/1.1 ", and the body starts 4
  // characters after the start of the blank line.
  std::pair<int, std::string> send(const std::string& request) {
    http1::test::RawClient client(server.port());
    if (!client.send(request) || !client.read_until("\r\n\r\n")) return {0, ""};
    // Ends only when the server closes, which is why request() asks for "connection: close".
    client.read_until_eof();
    const auto& d = client.data();
    return {std::stoi(d.substr(9, 3)), d.substr(d.find("\r\n\r\n") + 4)};
  }
};

// Header lines in extra must each end with CRLF, because content-length is appended directly
// behind them.
std::string request(std::string_view method, std::string_view target, std::string_view key,
                    std::string_view body = "", std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) +
         " HTTP/1.1\r\nhost: a\r\nauthorization: " + std::string(key) +
         "\r\nconnection: close\r\n" + std::string(extra) +
         "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string message(const std::string& body) { return json::parse(body)["message"]; }

TEST(Router, Answers) {
  Fixture f;
  // One request covers three rules: the trailing slash is ignored, the last pageSize wins (7, not
  // 5), and an event stream anywhere in the Accept list sets stream_wanted.
  auto [s1, b1] = f.send(request("GET", "/api/instances/?pageSize=5&pageSize=7", "tenant", "",
                                 "accept: application/json, text/event-stream\r\n"));
  EXPECT_EQ(s1, 200);
  EXPECT_EQ(b1, R"({"pageSize":"7","stream":true})");

  EXPECT_EQ(f.send(request("GET", "/API/instances", "tenant")).first, 404);
  // A known path with an unsupported method gives 404, not 405.
  EXPECT_EQ(f.send(request("PUT", "/api/instances", "tenant")).first, 404);
  auto [s2, b2] = f.send(request("GET", "/api/environment/v1/environments/e1", "tenant"));
  EXPECT_EQ(s2, 404);
  EXPECT_EQ(message(b2), "route not found");

  // Snapshot collection reads the body first.
  auto [s3, b3] = f.send(request("GET", "/api/environment/v1/snapshots", "tenant", "{x"));
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(message(b3), "invalid JSON request");
  EXPECT_EQ(f.send(request("GET", "/api/environment/v1/snapshots", "tenant", "[1]")).second, "[1]");

  // A route whose handler is not there yet.
  auto [s4, b4] = f.send(request("GET", "/api/environment/v1/capabilities", "tenant"));
  // Capabilities matches in the route table but has no entry in the handler map, hence 501 rather
  // than 404.
  EXPECT_EQ(s4, 501);
  EXPECT_EQ(message(b4), "not implemented yet");

  // %FF decodes to a single byte that is not valid UTF-8.
  auto [s5, b5] = f.send(request("GET", "/api/%FF", "tenant"));
  EXPECT_EQ(s5, 400);
  EXPECT_EQ(message(b5), "invalid path encoding");

  // This route has no handler here either, yet the answer is 400 and not 501: the request ID is
  // checked before the missing handler is reported.
  auto [s6, b6] = f.send(request("DELETE", "/api/environment/v1/snapshots/s1", "tenant"));
  EXPECT_EQ(s6, 400);
  EXPECT_EQ(message(b6), "snapshot request ID required");

  // Authentication comes first, even on an unknown route.
  auto [s7, b7] = f.send(request("GET", "/nowhere", "bad"));
  EXPECT_EQ(s7, 401);
  EXPECT_EQ(message(b7), "invalid API key");
}

TEST(Router, AdministratorGateBeforeTheBody) {
  Fixture f;
  // The announced body is over every limit and never sent: the refusal comes
  // without reading it.
  const std::string huge = "content-length: 99999999\r\n";
  for (const char* target : {"/api/admin/v1/keys", "/api/admin/v1/keys/k1"}) {
    http1::test::RawClient client(f.server.port());
    // Written by hand because request() would announce the true body length. A server that waited
    // for the announced bytes would never send the refusal.
    ASSERT_TRUE(client.send(std::string("GET ") + target +
                            " HTTP/1.1\r\nhost: a\r\nauthorization: tenant\r\n" + huge + "\r\n"));
    ASSERT_TRUE(client.read_until("administrator required"));
    EXPECT_NE(client.data().find(" 403 "), std::string::npos);
  }
  EXPECT_EQ(f.calls.load(), 0);
  // Key administration bodies are read under their own limit.
  EXPECT_EQ(f.send(request("POST", "/api/admin/v1/keys", "admin", std::string(8193, ' '))).first,
            413);
  // The administrator's two-byte body passes where 8193 spaces gave 413, and the handler runs.
  EXPECT_EQ(f.send(request("POST", "/api/admin/v1/keys", "admin", "{}")).first, 200);
}

}  // namespace
