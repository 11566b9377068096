// Memory of one bridge whose frontend stops reading while the agent server
// streams: the bridge must hold the agent server back (bounded queues, one
// message in each reader) instead of buffering the stream. Prints
// key=value pairs: rss_growth_kib (the largest growth of the process's
// resident set over the run), streamed_mib (what the agent server managed to
// send before it was held back) and offered_mib (what it tried to send).
//
//   ingress_bridge_memory [MESSAGES]    (64 KiB deltas; default 4096 = 256 MiB)
//
// With "large", memory after SESSIONS sessions that each carry one large
// message each way (3 MiB in, 6 MiB out) and are closed: rss_start_kib, rss_peak_kib and
// rss_end_kib (once every session has ended and the allocator's trimmer has
// run); "policy" applies the process's allocator policy first.
//
//   ingress_bridge_memory large SESSIONS [policy]

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/task_group.hpp"
#include "ingress/bridge/bridge.hpp"
#include "ingress/bridge/upgrade_stream.hpp"
#include "ingress/pipeline/classify.hpp"
#include "net/stream/socket.hpp"
#include "process/allocator.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace qor::ingress;

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The entry point's part, reduced: the upgrade answered by hand over a
// plain TCP connection, the agent-server connection opened, the bridge
// started.
asio::awaitable<void> serve(tcp::socket socket, std::uint16_t agent_port,
                            qor::async::TaskGroup& bridges) {
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  auto [read_ec, n] =
      co_await http::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (read_ec) co_return;
  const std::string port = std::to_string(agent_port);
  auto connecting = qor::net::stream::connect_tcp("127.0.0.1", port, 10s);
  auto stream = co_await std::move(connecting);
  if (!stream) co_return;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  auto opening = bridge::Connection::connect(std::move(*stream), nullptr, agent_port, deadline);
  auto connection = co_await std::move(opening);
  if (!connection) co_return;
  bridge::Limits limits;
  limits.queue_capacity = 64;
  limits.request_timeout_seconds = 600;
  limits.write_timeout_seconds = 600;
  limits.output_queue_timeout_seconds = 600;
  limits.idle_timeout_seconds = 600;
  limits.ping_interval_seconds = 300;
  auto [handoff, pending] = bridge::pending_upgrade();
  bridge::BridgeTask task{std::move(pending),
                          deadline,
                          limits,
                          qor::ingress::accounts::Principal{"t", "user-1", "d", 0},
                          nullptr,
                          std::move(*connection),
                          ""};
  bridge::start_bridge(bridges, co_await asio::this_coro::executor, std::move(task));
  http::response<http::empty_body> answer(http::status::switching_protocols, 11);
  answer.set(http::field::upgrade, "websocket");
  answer.set(http::field::connection, "Upgrade");
  answer.set(http::field::sec_websocket_accept,
             pipeline::websocket_accept(std::string(request[http::field::sec_websocket_key])));
  auto [write_ec, m] =
      co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
  (void)m;
  if (write_ec) co_return;
  handoff.complete(bridge::prefixed_stream(qor::net::stream::tcp_stream(std::move(socket)),
                                           beast::buffers_to_string(buffer.data())));
}

}  // namespace

// Sessions one after the other, each with one large chat message from the
// browser and one large answer from the agent server, then closed.
int large_sessions(long sessions, bool policy) {
  if (policy) qor::process::allocator::apply();
  std::optional<qor::process::allocator::Trimmer> trimmer;
  if (policy) trimmer.emplace(qor::process::allocator::kTrimInterval);
  asio::io_context io;
  qor::async::TaskGroup bridges;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  asio::io_context peers;
  tcp::acceptor agent_acceptor(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor front_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto agent_port = agent_acceptor.local_endpoint().port();
  const auto front_port = front_acceptor.local_endpoint().port();
  const std::string big(6 * 1024 * 1024, 'x');

  std::thread agent([&] {
    for (long i = 0; i < sessions; ++i) {
      tcp::socket s(peers);
      boost::system::error_code ec;
      agent_acceptor.accept(s, ec);
      if (ec) return;
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.read_message_max(0);
      ws.accept(ec);
      if (ec) continue;
      ws.text(true);
      ws.write(asio::buffer(std::string(
                   R"({"event":"connection.ack","payload":{"status":"ready"},"type":"event"})")),
               ec);
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) continue;
      auto chat = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      buffer = beast::flat_buffer();
      const std::string id = chat.value("request_id", std::string());
      // A large delta, then the final answer.
      const std::string delta =
          R"({"protocol_version":"1.0","request_id":")" + id +
          R"(","session_id":"s-1","sequence":0,"is_final":false,"status":"in_progress",)"
          R"("response_kind":"e2a.chunk","body":{"event_type":"chat.delta","delta":")" +
          big + "\"}}";
      ws.write(asio::buffer(delta), ec);
      const std::string final_answer =
          R"({"protocol_version":"1.0","request_id":")" + id +
          R"(","session_id":"s-1","sequence":1,"is_final":true,"status":"succeeded",)"
          R"("response_kind":"e2a.complete","body":{"result":{"content":"done"}}})";
      if (!ec) ws.write(asio::buffer(final_answer), ec);
      // Until the bridge lets go of the connection.
      while (!ec) ws.read(buffer, ec);
    }
  });

  std::function<void()> accept_next = [&] {
    front_acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      asio::co_spawn(asio::make_strand(io), serve(std::move(socket), agent_port, bridges),
                     asio::detached);
      accept_next();
    });
  };
  accept_next();

  const long start = rss_kib();
  long peak = start;
  // The prepared request carries the text more than once: half the size
  // stays below the frame limit.
  const std::string chat =
      R"({"type":"req","id":"c1","method":"chat.send","params":{"session_id":"s-1","content":")" +
      big.substr(0, big.size() / 2) + "\"}}";
  for (long i = 0; i < sessions; ++i) {
    asio::io_context client_io;
    websocket::stream<tcp::socket> client(client_io);
    client.read_message_max(0);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front_port));
    client.handshake("127.0.0.1", "/ws");
    client.text(true);
    client.write(asio::buffer(chat));
    // The acknowledgement, the acceptance, the large delta, the final answer.
    for (int frames = 0; frames < 16; ++frames) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      client.read(buffer, ec);
      if (ec) break;
      if (buffer.size() < 4096 &&
          beast::buffers_to_string(buffer.data()).find("\"chat.final\"") != std::string::npos) {
        break;
      }
    }
    peak = std::max(peak, rss_kib());
    boost::system::error_code ignored;
    client.close(websocket::close_code::normal, ignored);
  }
  agent.join();
  // Every bridge has let go of its connections; the trimmer has had its turn.
  std::this_thread::sleep_for(policy ? qor::process::allocator::kTrimInterval + 1s : 2s);
  const long end = rss_kib();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::printf("rss_start_kib=%ld rss_peak_kib=%ld rss_end_kib=%ld\n", start, peak, end);
  return 0;
}

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "large") {
    return large_sessions(std::strtol(argv[2], nullptr, 10),
                          argc > 3 && std::string(argv[3]) == "policy");
  }
  const long messages = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4096;
  asio::io_context io;
  qor::async::TaskGroup bridges;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  asio::io_context peers;
  tcp::acceptor agent_acceptor(peers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor front_acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto agent_port = agent_acceptor.local_endpoint().port();
  const auto front_port = front_acceptor.local_endpoint().port();

  std::atomic<long> sent{0};
  std::atomic<bool> agent_done{false};
  std::atomic<int> agent_fd{-1};
  std::promise<void> chat_seen;
  std::thread agent([&] {
    tcp::socket s(peers);
    agent_acceptor.accept(s);
    agent_fd = s.native_handle();
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.read_message_max(0);
    ws.accept();
    ws.text(true);
    ws.write(asio::buffer(
        std::string(R"({"event":"connection.ack","payload":{"status":"ready"},"type":"event"})")));
    beast::flat_buffer buffer;
    ws.read(buffer);
    auto chat = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
    chat_seen.set_value();
    const std::string id = chat["request_id"].get<std::string>();
    const std::string delta(64 * 1024, 'x');
    const std::string chunk =
        R"({"protocol_version":"1.0","request_id":")" + id +
        R"(","sequence":0,"is_final":false,"status":"in_progress","response_kind":"e2a.chunk",)"
        R"("body":{"event_type":"chat.delta","delta":")" +
        delta + "\"}}";
    for (long i = 0; i < messages; ++i) {
      boost::system::error_code ec;
      ws.write(asio::buffer(chunk), ec);
      if (ec) break;  // ended by the main thread once held back
      sent += static_cast<long>(chunk.size());
    }
    agent_done = true;
    boost::system::error_code ignored;
    ws.next_layer().close(ignored);
  });

  // Accept the frontend connection on the bridge's side.
  front_acceptor.async_accept([&](boost::system::error_code ec, tcp::socket socket) {
    if (!ec)
      asio::co_spawn(asio::make_strand(io), serve(std::move(socket), agent_port, bridges),
                     asio::detached);
  });

  const long before = rss_kib();
  long peak = before;
  {
    asio::io_context client_io;
    websocket::stream<tcp::socket> client(client_io);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), front_port));
    client.handshake("127.0.0.1", "/ws");
    client.text(true);
    client.write(asio::buffer(std::string(
        R"({"type":"req","id":"c1","method":"chat.send","params":{"session_id":"s-1","content":"go"}})")));
    chat_seen.get_future().wait_for(30s);
    // The frontend reads nothing from here on. The agent server is held back
    // once nothing more goes out for three seconds.
    const auto until = std::chrono::steady_clock::now() + 120s;
    long last_sent = -1;
    auto last_progress = std::chrono::steady_clock::now();
    while (!agent_done && std::chrono::steady_clock::now() < until) {
      peak = std::max(peak, rss_kib());
      std::this_thread::sleep_for(50ms);
      const auto now = std::chrono::steady_clock::now();
      if (sent != last_sent) {
        last_sent = sent;
        last_progress = now;
      } else if (now - last_progress > 3s) {
        break;
      }
    }
    peak = std::max(peak, rss_kib());
    // Ends the agent server's blocked write.
    if (agent_fd >= 0) ::shutdown(agent_fd, SHUT_RDWR);
    agent.join();
    boost::system::error_code ignored;
    client.next_layer().close(ignored);
  }
  std::this_thread::sleep_for(200ms);
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::printf("rss_growth_kib=%ld streamed_mib=%.1f offered_mib=%.1f\n", peak - before,
              static_cast<double>(sent.load()) / (1024.0 * 1024.0),
              static_cast<double>(messages) * 64.0 / 1024.0);
  return 0;
}
