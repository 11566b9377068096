#include "net/http1/stream.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/ssl/stream.hpp>

namespace qor::net::http1::detail {

// A write's completion, counted on the stream (see Stream::writes) before
// the caller's handler runs. The stream outlives its pending operations, as
// every Asio stream must.
struct WriteDone {
  std::atomic<std::uint32_t>* writes;
  IoHandler handler;

  void operator()(const boost::system::error_code& ec, std::size_t n) {
    writes->store(writes->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::move(handler)(ec, n);
  }
};

}  // namespace qor::net::http1::detail

// The completion runs where, and with what memory and cancellation, the
// caller's handler would have.
template <template <typename, typename> class Associator, typename DefaultCandidate>
struct boost::asio::associator<Associator, qor::net::http1::detail::WriteDone, DefaultCandidate>
    : Associator<qor::net::http1::IoHandler, DefaultCandidate> {
  using Inner = Associator<qor::net::http1::IoHandler, DefaultCandidate>;
  static typename Inner::type get(const qor::net::http1::detail::WriteDone& h) noexcept {
    return Inner::get(h.handler);
  }
  static auto get(const qor::net::http1::detail::WriteDone& h, const DefaultCandidate& c) noexcept
      -> decltype(Inner::get(h.handler, c)) {
    return Inner::get(h.handler, c);
  }
};

namespace qor::net::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Stream::Stream() = default;

Stream::Stream(tcp::socket socket) : plain_(std::move(socket)) { socket_ = &*plain_; }

Stream::Stream(std::unique_ptr<TlsSocket> tls) : tls_(std::move(tls)) {
  if (tls_) socket_ = &tls_->next_layer();
}

Stream::Stream(Stream&& other) noexcept { *this = std::move(other); }

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this == &other) return *this;
  plain_.reset();
  tls_.reset();
  socket_ = nullptr;
  if (other.plain_) {
    plain_.emplace(std::move(*other.plain_));
    socket_ = &*plain_;
  } else if (other.tls_) {
    tls_ = std::move(other.tls_);
    socket_ = &tls_->next_layer();
  }
  other.plain_.reset();
  other.tls_.reset();
  other.socket_ = nullptr;
  // Neither has a write of its own waiting (a stream moves between writes).
  writes_.store(0, std::memory_order_relaxed);
  other.writes_.store(0, std::memory_order_relaxed);
  return *this;
}

Stream::~Stream() = default;

Stream::executor_type Stream::get_executor() { return socket_->get_executor(); }

void Stream::read_some(const detail::MutableBuffers& buffers, IoHandler handler) {
  if (tls_) {
    tls_->async_read_some(buffers, std::move(handler));
  } else {
    plain_->async_read_some(buffers, std::move(handler));
  }
}

void Stream::write_some(const detail::ConstBuffers& buffers, IoHandler handler) {
  writes_.store(writes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  detail::WriteDone done{&writes_, std::move(handler)};
  if (tls_) {
    tls_->async_write_some(buffers, std::move(done));
  } else {
    plain_->async_write_some(buffers, std::move(done));
  }
}

void Stream::close() {
  if (socket_ == nullptr || !socket_->is_open()) return;
  boost::system::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
  socket_->close(ignored);
}

void Stream::reset() {
  if (socket_ == nullptr || !socket_->is_open()) return;
  boost::system::error_code ignored;
  socket_->set_option(tcp::socket::linger(true, 0), ignored);
  socket_->close(ignored);
}

void Stream::cancel() {
  if (socket_ == nullptr || !socket_->is_open()) return;
  boost::system::error_code ignored;
  socket_->cancel(ignored);
}

Stream::Transport Stream::release() {
  Transport out;
  if (plain_) out.plain.emplace(std::move(*plain_));
  out.tls = std::move(tls_);
  plain_.reset();
  socket_ = nullptr;
  writes_.store(0, std::memory_order_relaxed);
  return out;
}

bool Stream::idle_peer_activity() {
  if (socket_ == nullptr || !socket_->is_open()) return true;
  if (tls_ && SSL_pending(tls_->native_handle()) > 0) return true;
  pollfd fd{socket_->native_handle(), POLLIN | POLLRDHUP, 0};
  const int n = ::poll(&fd, 1, 0);
  return n != 0;
}

}  // namespace qor::net::http1
