#include "transport/tls_acceptor.hpp"

#include <openssl/ssl.h>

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

std::string negotiated_alpn(TlsStream& stream) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &data, &len);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace qor::transport
