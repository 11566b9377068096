#pragma once
// The socket of every HTTP/1.1 connection, plain TCP or TLS, as the Asio
// stream Beast's HTTP reads and writes run on, so the HTTP machinery above it
// is compiled once. Reads and writes are forwarded through a type-erased
// completion handler to whichever transport the stream holds; the handler's
// allocator (Asio's recycling allocator for coroutines) keeps that free of
// heap allocations in steady state, and a buffer sequence goes down whole
// (scatter/gather). Include it only where connections are served or opened.
//
// It is not a second byte-stream type: the system's byte stream is
// `net::stream::ByteStream`, and a connection that leaves HTTP (an upgrade,
// a CONNECT) becomes one (`byte_stream`, net/http1/byte_stream.hpp). This
// is the Asio-concept face of a socket on the server's and client's hot
// path, where running Beast over the virtual coroutine interface (as
// `net::stream::AsyncByteStream` does for WebSocket handshakes) would cost a
// spawned coroutine and a gathered copy per operation.

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio::ssl {
template <class Stream>
class stream;
}  // namespace boost::asio::ssl

namespace qor::net::http1 {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

namespace detail {
// At most this many buffers of a sequence are passed down in one call; the
// rest is left for the next one (a short write or read is always allowed).
inline constexpr std::size_t kMaxBuffers = 16;

template <class Buffer>
struct BufferList {
  std::array<Buffer, kMaxBuffers> items;
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  template <class Sequence>
  static BufferList from(const Sequence& sequence) {
    BufferList list;
    auto it = boost::asio::buffer_sequence_begin(sequence);
    auto last = boost::asio::buffer_sequence_end(sequence);
    for (; it != last && list.count < kMaxBuffers; ++it) {
      Buffer b(*it);
      if (b.size() != 0) list.items[list.count++] = b;
    }
    return list;
  }
};
using MutableBuffers = BufferList<boost::asio::mutable_buffer>;
using ConstBuffers = BufferList<boost::asio::const_buffer>;
}  // namespace detail

class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream();
  explicit Stream(boost::asio::ip::tcp::socket socket);
  // A TLS stream whose handshake has finished.
  explicit Stream(std::unique_ptr<TlsSocket> tls);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  // Reads, writes and the executor need a transport.
  executor_type get_executor();

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const detail::MutableBuffers& list) {
          read_some(list, IoHandler(std::move(handler)));
        },
        token, detail::MutableBuffers::from(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const detail::ConstBuffers& list) {
          write_some(list, IoHandler(std::move(handler)));
        },
        token, detail::ConstBuffers::from(buffers));
  }

  // False once moved from or never given a transport.
  bool has_transport() const { return socket_ != nullptr; }
  bool is_tls() const { return tls_ != nullptr; }
  // The TCP socket under the stream; the stream must have a transport.
  boost::asio::ip::tcp::socket& socket() { return *socket_; }
  TlsSocket* tls() { return tls_.get(); }
  // Shuts the TCP connection down both ways and closes it; pending
  // operations complete with an error. Does nothing without a transport.
  void close();
  // Closes the connection with a reset: what the kernel still holds for the
  // peer is dropped at once rather than kept until the peer takes it. Does
  // nothing without a transport.
  void reset();
  // Ends the pending reads and writes (they complete with
  // operation_aborted) and leaves the connection open, so an answer can
  // still be written. Does nothing without a transport.
  void cancel();
  // The stream's writes, counted for a watcher on another thread (the
  // server's sweep, see Server::Registry): one more as each write starts
  // and one more as it completes, so the count is odd while a write waits
  // for the peer to take something, and a count that stays odd stands for
  // a write that has taken nothing since. Read relaxed; only the stream's
  // own thread counts.
  std::uint32_t writes() const { return writes_.load(std::memory_order_relaxed); }
  // The peer took something of the waiting write, as the kernel tells
  // (tcp_progress.hpp): counted as the end of one write and the start of
  // the next. On the stream's own thread.
  void count_progress() {
    writes_.store(writes_.load(std::memory_order_relaxed) + 2, std::memory_order_relaxed);
  }
  // Whether the peer has closed or sent something unasked on an idle
  // connection (checked without blocking and without reading).
  bool idle_peer_activity();

  // The transport, taken out for a connection that leaves HTTP: the plain
  // socket or the TLS stream (neither without a transport). The stream has
  // no transport after.
  struct Transport {
    std::optional<boost::asio::ip::tcp::socket> plain;
    std::unique_ptr<TlsSocket> tls;
  };
  Transport release();

 private:
  void read_some(const detail::MutableBuffers& buffers, IoHandler handler);
  void write_some(const detail::ConstBuffers& buffers, IoHandler handler);

  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::unique_ptr<TlsSocket> tls_;
  boost::asio::ip::tcp::socket* socket_ = nullptr;
  std::atomic<std::uint32_t> writes_{0};
};

}  // namespace qor::net::http1
