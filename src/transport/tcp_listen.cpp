#include "transport/tcp_listen.hpp"

#include <algorithm>

#include "process/io_error.hpp"

namespace qor::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint to_tcp_endpoint(const SocketAddress& address) {
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    return {asio::ip::address_v6(bytes, address.scope_id), address.port};
  }
  asio::ip::address_v4::bytes_type bytes;
  std::copy_n(address.bytes.begin(), 4, bytes.begin());
  return {asio::ip::address_v4(bytes), address.port};
}

std::expected<tcp::acceptor, boost::system::error_code> bind_tcp_listener(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint, int backlog) {
  tcp::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(backlog, ec);
  if (ec) return std::unexpected(ec);
  return listener;
}

std::string system_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return process::IoError::from_errno(ec.value()).display();
  }
  return ec.message();
}

}  // namespace qor::transport
