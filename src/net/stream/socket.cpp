#include "net/stream/socket.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/race.hpp"
#include "async/tokens.hpp"

namespace qor::net::stream {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Kind = StreamError::Kind;

namespace {

using qor::async::kTuple;

template <class Socket>
asio::awaitable<StreamResult<std::size_t>> read_from(Socket& socket, std::span<char> buffer) {
  if (buffer.empty()) co_return std::size_t{0};
  auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
  if (end_of_stream(ec)) co_return std::size_t{0};
  if (ec) co_return StreamResult<std::size_t>(std::unexpected(from_code(ec)));
  co_return n;
}

template <class Socket>
asio::awaitable<StreamResult<void>> write_to(Socket& socket, std::span<const char> data) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), kTuple);
  (void)n;
  if (ec) co_return StreamResult<void>(std::unexpected(from_code(ec)));
  co_return StreamResult<void>();
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(TcpSocket socket) : socket_(std::move(socket)) {}

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    return read_from(socket_, buffer);
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    return write_to(socket_, data);
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override {
    boost::system::error_code ec;
    if (!shut_) socket_.shutdown(tcp::socket::shutdown_send, ec);
    shut_ = true;
    if (ec && ec != asio::error::not_connected)
      co_return StreamResult<void>(std::unexpected(from_code(ec)));
    co_return StreamResult<void>();
  }
  void close() override { shutdown_descriptor(socket_); }

 private:
  TcpSocket socket_;
  bool shut_ = false;
};

class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(std::unique_ptr<TlsSocket> socket) : socket_(std::move(socket)) {}

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    return read_from(*socket_, buffer);
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    if (shut_) {
      StreamError ended{Kind::BrokenPipe, "write side ended", {}};
      StreamResult<void> failed = std::unexpected(std::move(ended));
      co_return failed;
    }
    co_return co_await write_to(*socket_, data);
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override {
    if (!shut_) {
      shut_ = true;
      co_await send_close_notify(*socket_);
    }
    co_return StreamResult<void>();
  }
  void close() override { shutdown_descriptor(socket_->next_layer()); }

 private:
  std::unique_ptr<TlsSocket> socket_;
  bool shut_ = false;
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
  co_return Out(tcp_stream(std::move(socket)));
}

asio::awaitable<bool> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kTuple);
  co_return !ec;
}

}  // namespace

std::unique_ptr<ByteStream> tcp_stream(TcpSocket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

std::unique_ptr<ByteStream> tls_stream(std::unique_ptr<TlsSocket> socket) {
  return std::make_unique<TlsStream>(std::move(socket));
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

std::string negotiated_alpn(TlsSocket& tls) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(tls.native_handle(), &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

StreamError from_code(const boost::system::error_code& ec) {
  StreamError e;
  e.kind = Kind::Other;
  if (ec == asio::error::connection_refused) e.kind = Kind::ConnectionRefused;
  if (ec == asio::error::timed_out) e.kind = Kind::TimedOut;
  if (ec == asio::error::broken_pipe) e.kind = Kind::BrokenPipe;
  if (ec == asio::error::operation_aborted || ec == asio::error::connection_reset)
    e.kind = Kind::ConnectionAborted;
  e.message = ec.message();
  return e;
}

bool end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

asio::awaitable<void> send_close_notify(TlsSocket& tls) {
  SSL* ssl = tls.native_handle();
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) co_return;
  SSL_set0_wbio(ssl, out);  // the connection owns `out` from here
  ERR_clear_error();
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size <= 0 || data == nullptr) co_return;
  std::string alert(data, static_cast<std::size_t>(size));
  (void)BIO_reset(out);
  auto [ec, n] = co_await asio::async_write(tls.next_layer(), asio::buffer(alert), kTuple);
  (void)n;
  (void)ec;  // a peer that is gone ends the other direction's read as well
}

void shutdown_descriptor(TcpSocket& socket) {
  if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

}  // namespace qor::net::stream
