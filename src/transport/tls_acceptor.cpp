#include "transport/tls_acceptor.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qor::transport {

boost::asio::awaitable<std::expected<TlsStream, boost::system::error_code>> accept_tls(
    const TlsAcceptor& acceptor, boost::asio::ip::tcp::socket socket) {
  TlsStream stream(std::move(socket), *acceptor.context());
  boost::system::error_code ec;
  co_await stream.async_handshake(boost::asio::ssl::stream_base::server,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec);
  co_return std::move(stream);
}

}  // namespace qor::transport
