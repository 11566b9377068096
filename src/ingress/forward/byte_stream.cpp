#include "ingress/forward/byte_stream.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "async/race.hpp"
#include "base/byte_block.hpp"
#include "ingress/upstream/upstream.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::forward {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = StreamError::Kind;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

StreamError from_code(const boost::system::error_code& ec) {
  StreamError e;
  e.kind = Kind::Other;
  if (ec == asio::error::connection_refused) e.kind = Kind::ConnectionRefused;
  if (ec == asio::error::timed_out) e.kind = Kind::TimedOut;
  if (ec == asio::error::broken_pipe) e.kind = Kind::BrokenPipe;
  if (ec == asio::error::operation_aborted) e.kind = Kind::ConnectionAborted;
  e.message = ec.message();
  return e;
}

bool end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Shutting the descriptor down is safe from any thread: pending reads and
// writes complete with an error or the end of stream; the socket itself is
// closed by its owner.
void shutdown_descriptor(tcp::socket& socket) {
  if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

class RelayStream final : public ByteStream {
 public:
  explicit RelayStream(upstream::IngressStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    co_return co_await stream_.stream().read_some(buffer);
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    while (!data.empty()) {
      auto n = co_await stream_.stream().write_some(data);
      if (!n) co_return StreamResult<void>(std::unexpected(std::move(n.error())));
      data = data.subspan(*n);
    }
    co_return StreamResult<void>();
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override {
    co_return co_await stream_.stream().shutdown();
  }
  void close() override { stream_.stream().cancel(); }

 private:
  upstream::IngressStream stream_;
};

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return StreamResult<std::size_t>(std::unexpected(from_code(ec)));
    co_return n;
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    auto [ec, n] =
        co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) co_return StreamResult<void>(std::unexpected(from_code(ec)));
    co_return StreamResult<void>();
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return StreamResult<void>(std::unexpected(from_code(ec)));
    co_return StreamResult<void>();
  }
  void close() override { shutdown_descriptor(socket_); }

 private:
  tcp::socket socket_;
};

class Http1Stream final : public ByteStream {
 public:
  explicit Http1Stream(net::http1::Stream stream) : stream_(std::move(stream)) {}

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (end_of_stream(ec)) co_return std::size_t{0};
    if (ec) co_return StreamResult<std::size_t>(std::unexpected(from_code(ec)));
    co_return n;
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) co_return StreamResult<void>(std::unexpected(from_code(ec)));
    co_return StreamResult<void>();
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override {
    if (stream_.has_transport() && !stream_.is_tls()) {
      boost::system::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    co_return StreamResult<void>();
  }
  void close() override {
    if (stream_.has_transport()) shutdown_descriptor(stream_.socket());
  }

 private:
  net::http1::Stream stream_;
};

asio::awaitable<StreamResult<std::unique_ptr<ByteStream>>> connect_within(std::string host,
                                                                          std::string port) {
  using Out = StreamResult<std::unique_ptr<ByteStream>>;
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, kTuple);
  if (rec) co_return Out(std::unexpected(from_code(rec)));
  tcp::socket socket(ex);
  auto [cec, chosen] = co_await asio::async_connect(socket, endpoints, kTuple);
  (void)chosen;
  if (cec) co_return Out(std::unexpected(from_code(cec)));
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return Out(std::make_unique<TcpStream>(std::move(socket)));
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kTuple);
  co_return !ec;
}

}  // namespace

std::unique_ptr<ByteStream> relay_byte_stream(upstream::IngressStream stream) {
  return std::make_unique<RelayStream>(std::move(stream));
}

std::unique_ptr<ByteStream> http1_byte_stream(net::http1::Stream stream) {
  return std::make_unique<Http1Stream>(std::move(stream));
}

asio::awaitable<StreamResult<std::unique_ptr<ByteStream>>> connect_tcp(
    std::string host, std::string port, std::chrono::milliseconds timeout) {
  using Out = StreamResult<std::unique_ptr<ByteStream>>;
  // The connect is cancelled by the race's loser cancellation; a socket it
  // opened is closed with it.
  auto raced = co_await async::first_of(connect_within(std::move(host), std::move(port)),
                                        sleep_for(timeout));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  StreamError e;
  e.kind = Kind::TimedOut;
  e.message = "connection to the upstream timed out";
  co_return Out(std::unexpected(std::move(e)));
}

asio::awaitable<std::expected<std::size_t, std::string>> ExchangeBody::read_some(
    std::span<char> out) {
  auto n = co_await exchange_->read_some(out);
  if (!n) {
    if (net::http1::malformed_body(n.error())) malformed_ = true;
    co_return std::unexpected(n.error().message());
  }
  co_return *n;
}

asio::awaitable<std::expected<std::size_t, std::string>> NoBody::read_some(std::span<char>) {
  co_return std::size_t{0};
}

namespace {

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct BridgeState {
  std::unique_ptr<ByteStream> a;
  std::unique_ptr<ByteStream> b;
  Done done;
  BridgeState(std::unique_ptr<ByteStream> x, std::unique_ptr<ByteStream> y,
              asio::any_io_executor ex)
      : a(std::move(x)), b(std::move(y)), done(ex, 2) {}
};

asio::awaitable<void> copy(ByteStream& from, std::string buffered, ByteStream& to) {
  if (!buffered.empty()) {
    auto w = co_await to.write_all(std::span<const char>(buffered));
    if (!w) co_return;
  }
  base::ByteBlock buffer;
  for (;;) {
    auto n = co_await from.read_some(buffer.first(base::ByteBlock::kPayload));
    if (!n || *n == 0) co_return;
    auto w = co_await to.write_all(std::span<const char>(buffer.data(), *n));
    if (!w) co_return;
  }
}

}  // namespace

asio::awaitable<void> bridge(std::unique_ptr<ByteStream> a, std::string a_buffered,
                             std::unique_ptr<ByteStream> b, std::string b_buffered) {
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<BridgeState>(std::move(a), std::move(b), ex);
  // The first direction that ends closes both streams, which ends the other.
  auto ended = [state](std::exception_ptr) {
    state->a->close();
    state->b->close();
    state->done.try_send(boost::system::error_code{});
  };
  asio::co_spawn(ex, copy(*state->a, std::move(a_buffered), *state->b), ended);
  asio::co_spawn(ex, copy(*state->b, std::move(b_buffered), *state->a), ended);
  for (int i = 0; i < 2; ++i) {
    auto [ec] = co_await state->done.async_receive(kTuple);
    (void)ec;
  }
}

}  // namespace qor::ingress::forward
