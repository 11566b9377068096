// Reaches the socket's protected implementation through a derived class.
#include <boost/asio/ip/tcp.hpp>

struct SocketAccess : boost::asio::ip::tcp::socket {
  static auto& implementation(boost::asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketAccess::impl_)).get_implementation();
  }
};
