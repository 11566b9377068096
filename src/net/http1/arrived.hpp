#pragma once
// The wait of an idle connection for its next request: for the socket's
// readiness, then one read of what has arrived, into a block of exactly its
// size. A connection that waits long for its next request holds no buffer
// meanwhile: only the wait, and the handler it completes.
//
// Through the socket's public interface alone: `async_wait` for readiness
// and the C library's receive (so the sanitizers see the bytes it writes).
// The wait re-arms the socket's registration with the reactor, one system
// call; a receive started at once instead would try a read first, which on
// a kept connection (whose client cannot have sent its next request yet)
// fails, one system call as well.

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <boost/asio/associator.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace qor::net::http1 {

// Bytes a take received (see async_take_arrived), in a block of exactly
// their size: while nothing has arrived nothing is held.
struct Arrived {
  std::unique_ptr<char[]> bytes;
  std::uint32_t size = 0;

  void assign(const char* data, std::size_t n) {
    bytes = std::make_unique_for_overwrite<char[]>(n);
    std::memcpy(bytes.get(), data, n);
    size = static_cast<std::uint32_t>(n);
  }
  void clear() {
    bytes.reset();
    size = 0;
  }
};

// The most one take receives at once.
inline constexpr std::size_t kMaxTaken = 16 * 1024;

namespace arrived_detail {

// The wait's own handler: on readiness, the read; then the caller's
// handler. Readiness with nothing to read (another reader was first) waits
// again.
template <class Handler>
struct Taken {
  Handler handler;
  boost::asio::ip::tcp::socket* socket;
  Arrived* into;
  std::size_t max;

  void operator()(boost::system::error_code ec) {
    std::size_t taken = 0;
    if (!ec) {
      // On this thread's stack, then kept in a block of the size read.
      char scratch[kMaxTaken];
      ssize_t n = -1;
      do {
        n = ::recv(socket->native_handle(), scratch, std::min(max, kMaxTaken), MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        auto& s = *socket;
        s.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(*this));
        return;
      }
      if (n < 0) {
        ec = boost::system::error_code(errno, boost::system::system_category());
      } else if (n == 0) {
        ec = boost::asio::error::eof;
      } else {
        taken = static_cast<std::size_t>(n);
        into->assign(scratch, taken);
      }
    }
    std::move(handler)(ec, taken);
  }
};

}  // namespace arrived_detail

// Waits until `socket` has something to read, then receives at most `max`
// bytes (no more than kMaxTaken) of it into `into`, and calls `handler`
// with (error_code, bytes): eof at the client's end, operation_aborted when
// the socket's operations are cancelled or it is closed. The handler's
// associated executor, allocator and cancellation slot are the wait's.
// `into` must outlive the wait; it is changed only when bytes arrive.
template <class Handler>
void async_take_arrived(boost::asio::ip::tcp::socket& socket, Arrived& into, std::size_t max,
                        Handler&& handler) {
  using Decayed = std::decay_t<Handler>;
  socket.async_wait(
      boost::asio::ip::tcp::socket::wait_read,
      arrived_detail::Taken<Decayed>{std::forward<Handler>(handler), &socket, &into, max});
}

}  // namespace qor::net::http1

// The wait's handler is associated with whatever the caller's handler is
// (executor, allocator, cancellation slot), as Asio's own composed
// operations are.
namespace boost::asio {
template <template <typename, typename> class Associator, typename Handler,
          typename DefaultCandidate>
struct associator<Associator, qor::net::http1::arrived_detail::Taken<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const qor::net::http1::arrived_detail::Taken<Handler>& taken,
      const DefaultCandidate& candidate = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(taken.handler, candidate);
  }
};
}  // namespace boost::asio
