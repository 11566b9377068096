#pragma once
// The one byte stream both command-watch WebSockets run over, so the
// WebSocket machinery is compiled once: the client link runs over the
// upgraded listener connection (with the bytes the server had already read
// past the request head), the upstream link over a relay stream to the
// environment. Reads and writes go through a type-erased completion handler
// to the transport the stream holds. Internal to the command watch: it pulls
// in Asio and Beast.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <memory>
#include <string>

#include "ingress/upstream/upstream.hpp"
#include "net/http1/server.hpp"

namespace qor::ingress::watch {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Largest write handed to a transport at once.
inline constexpr std::size_t kMaxWrite = 65536;

class WatchTransport {
 public:
  virtual ~WatchTransport() = default;
  // One buffer at a time; a short read or write is always allowed.
  virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(std::string data, IoHandler handler) = 0;
  // Ends the connection; pending and later operations fail.
  virtual void close() = 0;
  // Ends the connection after what was written so far has gone out (the
  // relay transport ends its write side first); pending reads end when the
  // peer closes, or within a second.
  virtual void finish() { close(); }
  // The end of a closing handshake: a TLS connection sends its own closing
  // alert first. `done` runs on the strand.
  virtual void end_session(DoneHandler done) = 0;
  // While on, writes are taken whole and dropped (the listener transport
  // only: an answer that was already given on the connection).
  virtual void discard_writes(bool) {}
};

class WatchStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // `executor` should be a strand: the WebSocket's reads and writes run on it.
  WatchStream(executor_type executor, std::shared_ptr<WatchTransport> transport)
      : executor_(std::move(executor)), transport_(std::move(transport)) {}

  executor_type get_executor() const { return executor_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          start_read(b, IoHandler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // Gathered into one piece of at most kMaxWrite bytes: a frame's header
    // and payload then travel together.
    std::string gathered;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && gathered.size() < kMaxWrite; ++it) {
      boost::asio::const_buffer b(*it);
      const std::size_t take = std::min(b.size(), kMaxWrite - gathered.size());
      gathered.append(static_cast<const char*>(b.data()), take);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::string data) {
          start_write(std::move(data), IoHandler(std::move(handler)));
        },
        token, std::move(gathered));
  }

  void close() {
    if (transport_) transport_->close();
  }
  void finish() {
    if (transport_) transport_->finish();
  }
  void end_session(DoneHandler done);

 private:
  void start_read(boost::asio::mutable_buffer buffer, IoHandler handler);
  void start_write(std::string data, IoHandler handler);

  executor_type executor_;
  std::shared_ptr<WatchTransport> transport_;
};

using WebSocket = boost::beast::websocket::stream<WatchStream>;

// Beast's hooks: the closing handshake's end and a timed-out operation both
// close the transport.
void teardown(boost::beast::role_type role, WatchStream& stream, boost::system::error_code& ec);
void beast_close_socket(WatchStream& stream);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, WatchStream& stream, TeardownHandler&& handler) {
  stream.end_session(DoneHandler(std::forward<TeardownHandler>(handler)));
}

// The upgraded listener connection; `buffered` comes before the stream's
// own bytes.
std::shared_ptr<WatchTransport> listener_transport(boost::asio::any_io_executor strand,
                                                   net::http1::Stream stream,
                                                   std::string buffered);
// A relay stream to an environment, registered in `ingress`, which it keeps
// alive; closing cancels it.
std::shared_ptr<WatchTransport> relay_transport(boost::asio::any_io_executor strand,
                                                std::shared_ptr<const upstream::Upstream> ingress,
                                                upstream::IngressStream stream);

}  // namespace qor::ingress::watch
