/*
 * Builds a complete HTTP server around the view routes and gives tests a small client for it.
 * RoutesServer fills a handler map through add_view_routes, wraps it in TableRouter and Pipeline,
 * and listens on a port; its send() writes one request and returns the decoded HttpReply.
 * KeyTableAuth decides the caller from a fixed key table, so a test picks tenant and rights by the
 * key it sends. Settings for the client set come from scripted_settings, and the client set passed
 * in supplies the executor for the server.
 */
#pragma once
// The view routes behind the real pipeline and router, with a client set
// that talks to the scripted test control plane; the directories are fed by
// the test directly. Requests go over loopback HTTP/1.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "apiserver/api/pipeline.hpp"
#include "apiserver/api/router.hpp"
#include "apiserver/api/view_routes.hpp"
#include "proto/codec.hpp"
#include "testing/h2server/io_runner.hpp"
#include "tests/net/http1/raw_client.hpp"
#include "tests/net/http1/server_fixture.hpp"

namespace qor::apiserver::api::test {

// Callers by the "authorization" header; anything else is 401.
class KeyTableAuth final : public Authenticator {
 public:
  boost::asio::awaitable<std::expected<Caller, control::convert::Status>> authenticate(
      const net::http1::RequestHead& head, std::string_view) override {
    const auto key = std::string(head["authorization"]);
    // The table covers two plain tenants, an administrator in a tenant of its own, and one inside
    // t1, so that tenant and administrator rights can be varied separately.
    std::optional<Caller> caller;
    if (key == "admin") caller = Caller{"ops", true};
    if (key == "t1-admin") caller = Caller{"t1", true};
    if (key == "t1") caller = Caller{"t1", false};
    if (key == "t2") caller = Caller{"t2", false};
    if (caller) co_return std::move(*caller);
    control::convert::Status refused{
        net::grpc::StatusCode::Unauthenticated, "invalid API key", {}, {}};
    co_return std::unexpected(std::move(refused));
  }
};

// Status 0 means that no complete answer arrived.
struct HttpReply {
  int status = 0;
  std::string head;  // lower-cased header block
  std::string body;
  // Throws when the body is not JSON, for example when it is empty.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // A plain substring search in the lower-cased block, so the text passed in must be lower case
  // too.
  bool has_header(std::string_view line) const { return head.find(line) != std::string::npos; }
};

// Header lines in extra must each end with CRLF. Naming "connection:" there, in lower case,
// suppresses the default close; the call then returns only once the server ends the connection for
// another reason.
inline HttpReply send(unsigned short port, std::string_view method, std::string_view target,
                      std::string_view key, std::string_view body = "",
                      std::string_view extra = "") {
  net::http1::test::RawClient client(port);
  std::string request =
      std::string(method) + " " + std::string(target) +
      " HTTP/1.1\r\nhost: a\r\nauthorization: " + std::string(key) + "\r\n" +
      (extra.find("connection:") == std::string_view::npos ? "connection: close\r\n" : "") +
      std::string(extra) + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
      std::string(body);
  HttpReply reply;
  if (!client.send(request) || !client.read_until("\r\n\r\n")) return reply;
  client.read_until_eof();
  const auto& d = client.data();
  const auto end = d.find("\r\n\r\n");
  // The three status digits follow the nine characters of "HTTP/1.1 ".
  reply.status = std::stoi(d.substr(9, 3));
  reply.head = d.substr(0, end);
  // The cast to unsigned char matters because std::tolower is undefined for negative values.
  std::transform(reply.head.begin(), reply.head.end(), reply.head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  reply.body = d.substr(end + 4);
  if (reply.has_header("transfer-encoding: chunked")) {
    // Joins the chunks (sizes in hexadecimal, no extensions in these tests).
    std::string joined;
    std::string_view rest = reply.body;
    // For "5\r\nhello\r\n0\r\n\r\n" the first turn finds the size line at 1, appends 5 bytes and
    // skips 1+2+5+2 = 10; the next reads size 0 and stops. A cut-off chunk also ends the loop, and
    // what was joined so far is kept.
    for (;;) {
      const auto line = rest.find("\r\n");
      if (line == std::string_view::npos) break;
      const auto n = std::stoul(std::string(rest.substr(0, line)), nullptr, 16);
      if (n == 0 || rest.size() < line + 2 + n) break;
      joined.append(rest.substr(line + 2, n));
      rest.remove_prefix(line + 2 + n + 2);
    }
    reply.body = std::move(joined);
  }
  return reply;
}

inline clients::ClientsSettings scripted_settings(std::string coordinator) {
  clients::ClientsSettings s;
  s.internal_security = transport::SecurityMode::Network;
  s.coordinator_address = std::move(coordinator);
  s.rpc_timeout_seconds = 10;
  s.cache_entries = 16;
  // Without watches a directory stays unsynchronized until a test loads it, which lets tests check
  // that state first.
  s.start_watches = false;
  return s;
}

// The routes with a given client set, served on a loopback port.
class RoutesServer {
 public:
  // With a client set, served on its context, as in the server process: one
  // context for the connections and the calls they make.
  RoutesServer(std::shared_ptr<clients::Clients> clients, std::string agent_address = {}) {
    // The pointer is copied into handlers() because it is still needed below to choose the
    // executor.
    auto pipeline = std::make_shared<Pipeline>(std::make_shared<TableRouter>(
        std::make_shared<KeyTableAuth>(), handlers(clients, std::move(agent_address))));
    // A null client set is allowed; the server fixture is then built without a given executor.
    server_ = clients ? std::make_unique<net::http1::test::ServerFixture>(clients->executor(),
                                                                          std::move(pipeline))
                      : std::make_unique<net::http1::test::ServerFixture>(std::move(pipeline));
  }

  unsigned short port() const { return server_->port(); }

  HttpReply send(std::string_view method, std::string_view target, std::string_view key,
                 std::string_view body = "", std::string_view extra = "") const {
    return test::send(server_->port(), method, target, key, body, extra);
  }

 private:
  // Static because it runs while server_ is still empty.
  static std::map<Route, RouteHandler> handlers(std::shared_ptr<clients::Clients> clients,
                                                std::string agent_address) {
    std::map<Route, RouteHandler> out;
    auto added = add_view_routes(
        out, ViewRoutesSettings{std::move(clients), std::move(agent_address), nullptr});
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(added.has_value()) << added.error();
    return out;
  }

  std::unique_ptr<net::http1::test::ServerFixture> server_;
};

// A decoding failure is recorded but not fatal: the caller gets a default message, and its own
// field checks then fail too.
template <class M>
M decoded(const std::string& bytes) {
  auto m = proto::decode<M>(bytes);
  EXPECT_TRUE(m);
  return m ? std::move(*m) : M{};
}

}  // namespace qor::apiserver::api::test
