#include "net/http1/stream.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/ssl/stream.hpp>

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
  if (tls_) {
    tls_->async_write_some(buffers, std::move(handler));
  } else {
    plain_->async_write_some(buffers, std::move(handler));
  }
}

void Stream::close() {
  if (socket_ == nullptr || !socket_->is_open()) return;
  boost::system::error_code ignored;
  socket_->shutdown(tcp::socket::shutdown_both, ignored);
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
