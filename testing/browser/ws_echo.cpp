#include "testing/browser/ws_echo.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <thread>

namespace qor::testing::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

struct Counters {
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> messages{0};
};

asio::awaitable<void> echo_session(tcp::socket socket, std::shared_ptr<Counters> counters) {
  websocket::stream<beast::tcp_stream> ws(std::move(socket));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(kAsTuple);
  if (aec) co_return;
  counters->sessions.fetch_add(1);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, kAsTuple);
    if (ec) co_return;
    ws.text(ws.got_text());
    auto [wec, written] = co_await ws.async_write(buffer.data(), kAsTuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
    counters->messages.fetch_add(1);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<Counters> counters) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo_session(std::move(socket), counters),
                   asio::detached);
  }
}

}  // namespace

class WsEchoServer::Impl {
 public:
  Impl()
      : acceptor(std::make_shared<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        counters(std::make_shared<Counters>()) {
    asio::co_spawn(io, accept_loop(acceptor, counters), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    asio::post(io, [a = acceptor] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
    io.stop();
    thread.join();
  }

  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<Counters> counters;
  std::thread thread;
};

WsEchoServer::WsEchoServer() : impl_(std::make_shared<Impl>()) {}
WsEchoServer::~WsEchoServer() = default;

std::uint16_t WsEchoServer::port() const { return impl_->acceptor->local_endpoint().port(); }
std::uint64_t WsEchoServer::sessions() const { return impl_->counters->sessions.load(); }
std::uint64_t WsEchoServer::messages() const { return impl_->counters->messages.load(); }

}  // namespace qor::testing::browser
