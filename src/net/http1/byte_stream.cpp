/*
 * Takes the transport out of an HTTP stream and wraps it as a byte stream, TLS or plain, or as one
 * that fails reads and writes when there is none. Separately, it sorts the error codes of HTTP
 * steps into byte-stream failure kinds.
 */
#include "net/http1/byte_stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/error.hpp>

#include "net/stream/socket.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using stream::StreamError;
using stream::StreamResult;

namespace {

// What a stream without a transport (moved from, or never connected)
// becomes: every read and write fails.
class NoConnection final : public stream::ByteStream {
 public:
  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char>) override {
    co_return StreamResult<std::size_t>(std::unexpected(gone()));
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char>) override {
    co_return StreamResult<void>(std::unexpected(gone()));
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override { co_return StreamResult<void>(); }
  void close() override {}

 private:
  static StreamError gone() {
    return StreamError{StreamError::Kind::NotConnected, "connection is closed", {}};
  }
};

}  // namespace

std::unique_ptr<stream::ByteStream> byte_stream(Stream s) {
  Stream::Transport transport = s.release();
  if (transport.tls) return stream::tls_stream(std::move(transport.tls));
  if (transport.plain) return stream::tcp_stream(std::move(*transport.plain));
  // Gives an object rather than null, so a missing connection shows up as NotConnected on the
  // first read or write.
  return std::make_unique<NoConnection>();
}

StreamError read_error(const boost::system::error_code& code) {
  namespace bhttp = boost::beast::http;
  // Only codes of Beast's HTTP category are sorted below; a socket code such as a reset takes the
  // general mapping.
  if (code.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
    return stream::from_code(code);
  if (code == bhttp::error::body_limit)
    return StreamError{StreamError::Kind::TooLarge, code.message(), {}};
  // A close between messages (end_of_stream) counts as cut short just like one inside a message;
  // other parser errors, such as bad_version, become InvalidData.
  const bool cut_short =
      code == bhttp::error::end_of_stream || code == bhttp::error::partial_message;
  return StreamError{cut_short ? StreamError::Kind::UnexpectedEof : StreamError::Kind::InvalidData,
                     code.message(),
                     {}};
}

}  // namespace qor::net::http1
