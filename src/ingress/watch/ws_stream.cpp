#include "ingress/watch/ws_stream.hpp"

#include <algorithm>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstring>
#include <exception>
#include <span>

namespace qor::ingress::watch {

namespace asio = boost::asio;
using boost::system::error_code;

void WatchStream::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  if (!transport_) {
    asio::post(executor_, [h = std::move(handler)]() mutable {
      std::move(h)(error_code(asio::error::not_connected), 0);
    });
    return;
  }
  transport_->read_some(buffer, std::move(handler));
}

void WatchStream::start_write(std::string data, IoHandler handler) {
  if (!transport_) {
    asio::post(executor_, [h = std::move(handler)]() mutable {
      std::move(h)(error_code(asio::error::not_connected), 0);
    });
    return;
  }
  transport_->write_some(std::move(data), std::move(handler));
}

void WatchStream::end_session(DoneHandler done) {
  if (!transport_) {
    asio::post(executor_, [h = std::move(done)]() mutable { std::move(h)(error_code{}); });
    return;
  }
  transport_->end_session(std::move(done));
}

void teardown(boost::beast::role_type, WatchStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

void beast_close_socket(WatchStream& stream) { stream.close(); }

namespace {

class ListenerTransport;
asio::awaitable<void> end_listener(std::shared_ptr<ListenerTransport> self, DoneHandler done);

class ListenerTransport final : public WatchTransport,
                                public std::enable_shared_from_this<ListenerTransport> {
 public:
  ListenerTransport(asio::any_io_executor strand, net::http1::Stream stream, std::string buffered)
      : strand_(std::move(strand)), stream_(std::move(stream)), buffered_(std::move(buffered)) {}

  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (offset_ < buffered_.size() || buffer.size() == 0) {
      const std::size_t n = std::min(buffer.size(), buffered_.size() - offset_);
      if (n != 0) std::memcpy(buffer.data(), buffered_.data() + offset_, n);
      offset_ += n;
      if (offset_ == buffered_.size()) {
        buffered_.clear();
        buffered_.shrink_to_fit();
        offset_ = 0;
      }
      post_result(std::move(handler), {}, n);
      return;
    }
    if (!stream_.has_transport()) {
      post_result(std::move(handler), asio::error::not_connected, 0);
      return;
    }
    stream_.async_read_some(buffer, std::move(handler));
  }

  void write_some(std::string data, IoHandler handler) override {
    if (discard_) {
      post_result(std::move(handler), {}, data.size());
      return;
    }
    if (!stream_.has_transport()) {
      post_result(std::move(handler), asio::error::not_connected, 0);
      return;
    }
    auto held = std::make_shared<std::string>(std::move(data));
    stream_.async_write_some(asio::buffer(*held), asio::consign(std::move(handler), held));
  }

  void close() override { stream_.close(); }
  void discard_writes(bool on) override { discard_ = on; }
  void end_session(DoneHandler done) override {
    asio::co_spawn(strand_, end_listener(shared_from_this(), std::move(done)), asio::detached);
  }

  // The TLS closing alert, waited for at most a second; then the socket
  // closes.
  asio::awaitable<void> end(DoneHandler done) {
    if (auto* tls = stream_.has_transport() ? stream_.tls() : nullptr) {
      asio::steady_timer guard(strand_, std::chrono::seconds(1));
      guard.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->stream_.close();
      });
      auto [ec] = co_await tls->async_shutdown(asio::as_tuple(asio::use_awaitable));
      (void)ec;
      guard.cancel();
    }
    stream_.close();
    std::move(done)(error_code{});
  }

 private:
  // Completions of the transport's own making run on the strand, where
  // the WebSocket's operations expect them.
  void post_result(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(strand_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  asio::any_io_executor strand_;
  net::http1::Stream stream_;
  std::string buffered_;
  std::size_t offset_ = 0;
  bool discard_ = false;
};

asio::awaitable<void> end_listener(std::shared_ptr<ListenerTransport> self, DoneHandler done) {
  co_await self->end(std::move(done));
}

error_code to_error(const pipeline::StreamError& e) {
  using Kind = pipeline::StreamError::Kind;
  switch (e.kind) {
    case Kind::ConnectionAborted:
      return asio::error::connection_aborted;
    case Kind::TimedOut:
      return asio::error::timed_out;
    case Kind::BrokenPipe:
      return asio::error::broken_pipe;
    case Kind::ConnectionRefused:
      return asio::error::connection_refused;
    default:
      return asio::error::connection_reset;
  }
}

// A relay stream with the ingress it is registered in: the stream's session
// guard points into the ingress, so the ingress must outlive it.
struct HeldStream {
  HeldStream(std::shared_ptr<const upstream::Upstream> owner, upstream::IngressStream s)
      : ingress(std::move(owner)), stream(std::move(s)) {}
  std::shared_ptr<const upstream::Upstream> ingress;
  upstream::IngressStream stream;  // destroyed first
};
using Shared = std::shared_ptr<HeldStream>;

// Plain coroutine functions (no capturing lambdas) for co_spawn.
asio::awaitable<relay::IoResult<std::size_t>> relay_read(Shared stream, asio::mutable_buffer b) {
  co_return co_await stream->stream.stream().read_some(
      std::span<char>(static_cast<char*>(b.data()), b.size()));
}

asio::awaitable<relay::IoResult<std::size_t>> relay_write(Shared stream,
                                                          std::shared_ptr<std::string> data) {
  co_return co_await stream->stream.stream().write_some(std::span<const char>(*data));
}

asio::awaitable<void> finish_relay(Shared stream) {
  auto ended = co_await stream->stream.stream().shutdown();
  (void)ended;
  asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto [waited] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  stream->stream.stream().cancel();
}

class RelayTransport final : public WatchTransport {
 public:
  RelayTransport(asio::any_io_executor strand, std::shared_ptr<const upstream::Upstream> ingress,
                 upstream::IngressStream stream)
      : strand_(std::move(strand)),
        stream_(std::make_shared<HeldStream>(std::move(ingress), std::move(stream))) {}
  ~RelayTransport() override { close(); }

  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    if (buffer.size() == 0) {
      finish(std::move(handler), {}, 0);
      return;
    }
    asio::co_spawn(strand_, relay_read(stream_, buffer),
                   [h = std::move(handler)](std::exception_ptr failed,
                                            relay::IoResult<std::size_t> got) mutable {
                     error_code ec;
                     std::size_t n = 0;
                     if (failed) {
                       ec = asio::error::operation_aborted;
                     } else if (!got) {
                       ec = to_error(got.error());
                     } else if (*got == 0) {
                       ec = asio::error::eof;
                     } else {
                       n = *got;
                     }
                     // co_spawn completes on the strand.
                     std::move(h)(ec, n);
                   });
  }

  void write_some(std::string data, IoHandler handler) override {
    if (data.empty()) {
      finish(std::move(handler), {}, 0);
      return;
    }
    asio::co_spawn(strand_, relay_write(stream_, std::make_shared<std::string>(std::move(data))),
                   [h = std::move(handler)](std::exception_ptr failed,
                                            relay::IoResult<std::size_t> put) mutable {
                     error_code ec;
                     std::size_t n = 0;
                     if (failed) {
                       ec = asio::error::operation_aborted;
                     } else if (!put) {
                       ec = to_error(put.error());
                     } else {
                       n = *put;
                     }
                     // co_spawn completes on the strand.
                     std::move(h)(ec, n);
                   });
  }

  void close() override {
    if (stream_) stream_->stream.stream().cancel();
  }

  void finish() override {
    if (stream_) asio::co_spawn(strand_, finish_relay(stream_), asio::detached);
  }

  void end_session(DoneHandler done) override {
    close();
    asio::post(strand_, [h = std::move(done)]() mutable { std::move(h)(error_code{}); });
  }

 private:
  void finish(IoHandler handler, error_code ec, std::size_t n) {
    asio::post(strand_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  asio::any_io_executor strand_;
  Shared stream_;
};

}  // namespace

std::shared_ptr<WatchTransport> listener_transport(asio::any_io_executor strand,
                                                   net::http1::Stream stream,
                                                   std::string buffered) {
  return std::make_shared<ListenerTransport>(std::move(strand), std::move(stream),
                                             std::move(buffered));
}

std::shared_ptr<WatchTransport> relay_transport(asio::any_io_executor strand,
                                                std::shared_ptr<const upstream::Upstream> ingress,
                                                upstream::IngressStream stream) {
  return std::make_shared<RelayTransport>(std::move(strand), std::move(ingress),
                                          std::move(stream));
}

}  // namespace qor::ingress::watch
