#include "net/http1/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/tokens.hpp"
#include "net/stream/socket.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using stream::StreamError;
using stream::StreamResult;

namespace {

using qor::async::kTuple;

class Http1ByteStream final : public stream::ByteStream {
 public:
  explicit Http1ByteStream(Stream s) : stream_(std::move(s)) {}

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> buffer) override {
    if (buffer.empty()) co_return std::size_t{0};
    if (!stream_.has_transport()) co_return StreamResult<std::size_t>(std::unexpected(gone()));
    auto [ec, n] =
        co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    if (stream::end_of_stream(ec) || (!ec && n == 0)) co_return std::size_t{0};
    if (ec) co_return StreamResult<std::size_t>(std::unexpected(stream::from_code(ec)));
    co_return n;
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> data) override {
    if (!stream_.has_transport()) co_return StreamResult<void>(std::unexpected(gone()));
    auto [ec, n] =
        co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()), kTuple);
    (void)n;
    if (ec) co_return StreamResult<void>(std::unexpected(stream::from_code(ec)));
    co_return StreamResult<void>();
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override {
    if (shut_ || !stream_.has_transport()) co_return StreamResult<void>();
    shut_ = true;
    if (TlsSocket* tls = stream_.tls()) {
      co_await stream::send_close_notify(*tls);
    } else {
      boost::system::error_code ignored;
      stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
    co_return StreamResult<void>();
  }
  void close() override {
    if (stream_.has_transport()) stream::shutdown_descriptor(stream_.socket());
  }

 private:
  static StreamError gone() {
    return StreamError{StreamError::Kind::NotConnected, "connection is closed", {}};
  }

  Stream stream_;
  bool shut_ = false;
};

}  // namespace

std::unique_ptr<stream::ByteStream> byte_stream(Stream s) {
  return std::make_unique<Http1ByteStream>(std::move(s));
}

}  // namespace qor::net::http1
