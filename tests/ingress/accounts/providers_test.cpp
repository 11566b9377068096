// The one request helper of the outbound providers against a plain loopback
// peer: a request is sent once, never again, the answers that are judged
// from their status alone do not wait for their body, and an outage is
// logged once.

#include "ingress/accounts/providers.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/http1/blocking_server.hpp"
#include "tests/ingress/common/harness.hpp"

namespace qor::ingress::accounts::providers {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using SendResult = net::stream::StreamResult<Answer>;

// One io_context for the client's whole life: its pooled connections
// belong to it.
struct Sender {
  asio::io_context io;
  std::shared_ptr<net::http1::Client> client;
  std::shared_ptr<observability::Outage> own_outage =
      peer_outage("identity provider", "QOR_BRIXEL_OAUTH_BASE_URL");

  Sender() {
    auto made = make_client();
    EXPECT_TRUE(made);
    if (made) client = std::move(*made);
  }
  ~Sender() { client.reset(); }

  SendResult operator()(std::uint16_t port, http::verb method, const std::string& target,
                        std::string body = {},
                        std::shared_ptr<observability::Outage> outage = nullptr) {
    if (!outage) outage = own_outage;
    net::http1::ClientRequest request{method, target, 11};
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    net::http1::Origin origin{.tls = false, .host = "127.0.0.1", .port = std::to_string(port)};
    auto done = asio::co_spawn(io, send(client, std::move(origin), std::move(request), outage),
                               asio::use_future);
    io.restart();
    io.run();
    return done.get();
  }
};

// The peer answers the first request of a connection and drops the
// connection on reading the second, as a peer that went away between two
// requests on a kept-alive connection.
TEST(ProviderSendTest, RequestFailingOnAPooledConnectionIsNotSentAgain) {
  std::atomic<int> requests{0};
  testing::BlockingServer peer(nullptr, [&](auto& stream) {
    boost::beast::flat_buffer buffer;
    for (int on_connection = 0;; ++on_connection) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      ++requests;
      if (on_connection == 1) return;
      http::response<http::string_body> response{http::status::ok, 11};
      response.body() = "{}";
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  });
  Sender send_now;
  ASSERT_TRUE(send_now.client);
  const auto first = send_now(peer.port(), http::verb::get, "/health");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  // A key creation: sent once, and its failure is the answer.
  const auto second =
      send_now(peer.port(), http::verb::post, "/key/generate", R"({"user_id":"u"})");
  EXPECT_FALSE(second);
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(peer.accepted(), 1);
}

// 401, 429 and 5xx answers whose body stalls: the call returns on the head
// and closes the connection, long before the peer would send the body (it
// waits up to half the request timeout for that close).
TEST(ProviderSendTest, StatusesJudgedFromTheHeadDoNotWaitForTheBody) {
  for (const unsigned status : {401u, 429u, 500u, 503u}) {
    std::atomic<bool> closed_before_body{false};
    {  // the peer has finished once it is gone
      testing::BlockingServer peer(nullptr, [&](auto& stream) {
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code ec;
        http::read(stream, buffer, request, ec);
        if (ec) return;
        const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                 " Status\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 64\r\n\r\n";
        asio::write(stream, asio::buffer(head), ec);
        if (ec) return;
        pollfd watched{.fd = stream.lowest_layer().native_handle(), .events = POLLIN, .revents = 0};
        const auto half_timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout).count() / 2);
        if (::poll(&watched, 1, half_timeout) == 1) {
          char byte = 0;
          closed_before_body = ::recv(watched.fd, &byte, 1, 0) <= 0;
        }
        asio::write(stream, asio::buffer(std::string(64, ' ')), ec);
      });
      Sender send_now;
      ASSERT_TRUE(send_now.client);
      const auto got = send_now(peer.port(), http::verb::post, "/user/new", "{}");
      ASSERT_TRUE(got) << status;
      EXPECT_EQ(got->status, status);
      EXPECT_FALSE(got->body_ok) << status;
      EXPECT_TRUE(judged_from_head(status));
    }
    EXPECT_TRUE(closed_before_body.load()) << status;
  }
  EXPECT_FALSE(judged_from_head(200));
  EXPECT_FALSE(judged_from_head(404));
  EXPECT_FALSE(judged_from_head(409));
}

// A port on loopback that nobody listens on: connections are refused.
std::uint16_t closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Requests from many loops at once meet one outage: it is logged once, not
// once a request; the next success ends it (logged once), and the next
// failure is a new outage.
TEST(ProviderSendTest, AnOutageIsLoggedOnceWhateverTheRequestsThatMeetIt) {
  test_support::LogCapture logs;
  ASSERT_EQ(logs.start("info"), "");
  // One peer's outages, whichever loop's request meets them.
  const auto peer_state = peer_outage("outage test peer", "the test's setting");
  const std::uint16_t refused = closed_port();
  const unsigned loops = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  constexpr int kPerLoop = 20;
  auto storm = [&] {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < loops; ++i) {
      threads.emplace_back([&] {
        Sender send_now;
        for (int n = 0; n < kPerLoop; ++n) {
          if (!send_now(refused, http::verb::get, "/keys", {}, peer_state)) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    return failed.load();
  };
  const auto warnings = [&] {
    return logs.sink->count(
        {"Account provider unreachable", "outage test peer", "peer unreachable"});
  };

  EXPECT_EQ(storm(), static_cast<int>(loops) * kPerLoop);
  EXPECT_EQ(warnings(), 1u);

  testing::BlockingServer peer(nullptr, [&](auto& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      boost::system::error_code ec;
      http::read(stream, buffer, request, ec);
      if (ec) return;
      http::response<http::string_body> response{http::status::ok, 11};
      response.body() = "{}";
      response.prepare_payload();
      http::write(stream, response, ec);
      if (ec) return;
    }
  });
  {
    Sender send_now;
    for (int n = 0; n < 3; ++n) {
      const auto answered = send_now(peer.port(), http::verb::get, "/keys", {}, peer_state);
      ASSERT_TRUE(answered);
      EXPECT_EQ(answered->status, 200u);
    }
  }
  EXPECT_EQ(logs.sink->count({"Account provider answering again", "outage test peer"}), 1u);

  EXPECT_EQ(storm(), static_cast<int>(loops) * kPerLoop);
  EXPECT_EQ(warnings(), 2u);
  EXPECT_EQ(logs.sink->count({"Account provider answering again", "outage test peer"}), 1u);
}

}  // namespace
}  // namespace qor::ingress::accounts::providers
