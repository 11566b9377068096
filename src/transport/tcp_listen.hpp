#pragma once
// Opening TCP listeners at configured socket addresses. Include only where
// listeners are bound: it brings in Asio's socket types.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <expected>
#include <string>

#include "transport/socket_address.hpp"

namespace qor::transport {

boost::asio::ip::tcp::endpoint to_tcp_endpoint(const SocketAddress& address);

// The standard bind: open, address reuse on, bind, listen with `backlog`.
// The first step's failure is the error.
[[nodiscard]] std::expected<boost::asio::ip::tcp::acceptor, boost::system::error_code>
bind_tcp_listener(const boost::asio::any_io_executor& executor,
                  const boost::asio::ip::tcp::endpoint& endpoint, int backlog);

// An OS error as the operating system words it; other errors by their message.
std::string system_error_text(const boost::system::error_code& ec);

}  // namespace qor::transport
