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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <optional>
#include <thread>

#include "testing/websocket/echo_loop.hpp"

namespace qor::testing::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace websocket_echo = qor::testing::ws_echo;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

struct Counters {
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> messages{0};
};

template <class Stream>
asio::awaitable<void> echo_messages(websocket::stream<Stream>& ws,
                                    std::shared_ptr<Counters> counters) {
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(kAsTuple);
  if (aec) co_return;
  counters->sessions.fetch_add(1);
  co_await websocket_echo::echo_until_closed(ws, &counters->messages);
}

asio::awaitable<void> echo_session(tcp::socket socket, std::shared_ptr<Counters> counters,
                                   std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    co_await echo_messages(ws, std::move(counters));
    co_return;
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), *tls);
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(30));
  auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (hec) co_return;
  beast::get_lowest_layer(ws).expires_never();
  co_await echo_messages(ws, std::move(counters));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<Counters> counters,
                                  std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), echo_session(std::move(socket), counters, tls),
                   asio::detached);
  }
}

}  // namespace

class WsEchoServer::Impl {
 public:
  explicit Impl(std::shared_ptr<asio::ssl::context> tls)
      : acceptor(std::make_shared<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        counters(std::make_shared<Counters>()) {
    asio::co_spawn(io, accept_loop(acceptor, counters, std::move(tls)), asio::detached);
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

WsEchoServer::WsEchoServer() : impl_(std::make_shared<Impl>(nullptr)) {}

WsEchoServer::WsEchoServer(const std::string& certificate_file,
                           const std::string& private_key_file) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(certificate_file);
  tls->use_private_key_file(private_key_file, asio::ssl::context::pem);
  impl_ = std::make_shared<Impl>(std::move(tls));
}
WsEchoServer::~WsEchoServer() = default;

std::uint16_t WsEchoServer::port() const { return impl_->acceptor->local_endpoint().port(); }
std::uint64_t WsEchoServer::sessions() const { return impl_->counters->sessions.load(); }
std::uint64_t WsEchoServer::messages() const { return impl_->counters->messages.load(); }

}  // namespace qor::testing::browser
