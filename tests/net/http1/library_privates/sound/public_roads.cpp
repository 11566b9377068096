// The forms beside the breaches that stay allowed: member pointers of our
// own types, a derived class that names its own members, an explicit
// instantiation of our own template, and the words in comments and strings
// (syscall(, BOOST_ASIO_VERSION, template struct X<&Y::z>).
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Settings {
  int port = 0;
  std::string name;
};

template <class T, int T::*Member>
int read(const T& t) {
  return t.*Member;
}

template <class T>
struct Box {
  T value;
};
template struct Box<int>;

struct Session : std::enable_shared_from_this<Session> {
  int count = 0;
  int Session::*counter() { return &Session::count; }
  void bump() { this->*(&Session::count) += 1; }
};

const char* kText = "syscall(SYS_gettid) and BOOST_VERSION";

long receive(boost::asio::ip::tcp::socket& socket, char* data, std::size_t size) {
  return ::recv(socket.native_handle(), data, size, MSG_DONTWAIT);
}

}  // namespace

int use(const Settings& s) { return read<Settings, &Settings::port>(s); }
