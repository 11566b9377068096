#pragma once
// An HTTP/2 client connection driven from Asio, with nghttp2 as the codec.
//
// One connection multiplexes many streams. All protocol state lives behind a
// strand of its own (or on a one-thread loop, see Settings::serial_executor);
// every operation below may be awaited from any executor and any thread. nghttp2 and the TLS
// machinery stay in the implementation file.
//
// Ownership: `Connection::connect` hands out a shared handle. When the last
// handle is dropped the connection sends GOAWAY and closes once its last open
// stream has ended. A `Stream` keeps its connection alive; dropping a stream
// that has not finished resets it with CANCEL.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http2/error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace qor::net::http2 {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// Client TLS: the peer is always verified (chain and host name); SNI is sent
// for DNS names. ALPN offers only "h2" and the peer must select it.
struct TlsOptions {
  std::string ca_file;           // PEM trust anchors; empty: the system store
  std::string server_name;       // name to verify and send as SNI; empty: the host
  std::string certificate_file;  // optional client certificate chain (PEM)
  std::string private_key_file;  // its key (PEM), required with a certificate
  // A client context built once by the caller and shared by every connection
  // (trust store, identity and peer verification already set). When present
  // the three files above are not used and nothing is read at connect time.
  std::shared_ptr<boost::asio::ssl::context> context;
};

struct Settings {
  // SETTINGS_INITIAL_WINDOW_SIZE we announce (receive window of each stream).
  std::uint32_t initial_window_size = 65535;
  // Receive window of the whole connection, raised right after the preface.
  std::uint32_t connection_window_size = 65535;
  // SETTINGS_MAX_FRAME_SIZE we announce (16384 .. 16777215).
  std::uint32_t max_frame_size = 16384;
  // Bound on TCP connect, TLS, the preface and the verifying PING.
  std::chrono::milliseconds handshake_timeout{10000};
  // Send a PING after the preface and wait for its acknowledgement before the
  // connection is handed out.
  bool verify_with_ping = true;
  // Keep-alive: a PING every `keepalive_interval` (zero: none), each allowed
  // `keepalive_timeout` for its acknowledgement; a miss fails the connection.
  std::chrono::milliseconds keepalive_interval{0};
  std::chrono::milliseconds keepalive_timeout{10000};
  // How many request-body bytes a stream buffers before `write` waits.
  std::size_t stream_send_buffer = 64 * 1024;
  // The executor runs on one thread only (a worker loop), which already
  // serialises the connection's work: it is used as is, with no strand of its
  // own, so a caller on that loop reaches the connection with no hand-off.
  bool serial_executor = false;
  std::optional<TlsOptions> tls;
};

struct Request {
  std::string method = "POST";
  std::string scheme = "http";  // ignored for CONNECT
  std::string authority;
  std::string path = "/";  // ignored for CONNECT
  Headers headers;         // lower-case names; pseudo-headers are added from the fields above
  // Request-body bytes sent right after the headers (more may follow with
  // Stream::write unless `end_stream`).
  std::string body;
  // The request side ends after `body`; with an empty body the HEADERS frame
  // itself carries END_STREAM.
  bool end_stream = false;
};

struct ResponseHead {
  int status = 0;
  Headers headers;  // without ":status"
};

class Connection;
class StreamState;

// One request/response exchange. Move-only. Reading and writing may happen
// from two tasks at once; two readers (or two writers) at once are not allowed.
class Stream {
 public:
  Stream();  // an empty handle; every operation fails with InvalidArgument
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Resets the stream with CANCEL unless both directions have finished.
  ~Stream();

  std::int32_t id() const;
  // Whether the stream's connection still takes new streams (no GOAWAY, no
  // failure): work that could go on a fresh stream goes elsewhere when not.
  bool connection_open() const;
  // Whether the request went out: until then the stream waits for a slot
  // under the peer's concurrent-stream limit (its failure then is a failure
  // of that wait).
  bool request_sent() const;
  // The connection's strand (see Connection::executor); empty for an empty
  // handle.
  boost::asio::any_io_executor executor() const;

  // Queues request-body bytes; waits while more than the stream's send buffer
  // is pending. `end_stream` closes the request side after the bytes.
  boost::asio::awaitable<Result<void>> write(std::string data, bool end_stream = false);
  // Accepts at most what the peer's flow-control windows allow now, less
  // what is still queued (waiting until at least one byte is allowed and
  // less than the stream's send buffer is queued), and returns how many bytes
  // of `data` were taken: a byte-stream write that never holds more than the
  // granted window.
  boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const char> data);
  // write_some without waiting, for a caller running where the connection
  // runs (its strand or one-thread loop): the outcome when it needs no wait
  // (bytes taken, or the stream's failure), else nothing: write_some then
  // waits. Elsewhere always nothing.
  std::optional<Result<std::size_t>> try_write_some(std::span<const char> data);
  // Closes the request side (empty DATA with END_STREAM); a second call does nothing.
  boost::asio::awaitable<Result<void>> shutdown_write();

  // Waits for the final (non-1xx) response head.
  boost::asio::awaitable<Result<ResponseHead>> response();
  // The next chunk of the response body; nullopt at the end of the body. The
  // chunk's bytes are returned to the peer's send window as it is handed out.
  boost::asio::awaitable<Result<std::optional<std::string>>> read();
  // Copies up to `buffer.size()` body bytes; 0 means end of body (or an empty
  // buffer). Window credit is returned only for the bytes copied. A failure
  // reads as a byte stream's (stream_error in error.hpp).
  boost::asio::awaitable<stream::StreamResult<std::size_t>> read_some(std::span<char> buffer);
  // read_some without waiting, as try_write_some: the outcome when bytes,
  // the end or a failure are there already, else nothing.
  std::optional<stream::StreamResult<std::size_t>> try_read_some(std::span<char> buffer);
  // Calls `fn` once, where the connection runs, as soon as a read would not
  // wait (bytes, the end or a failure have arrived), at once when it would
  // not now; a later call replaces an earlier `fn`, which is then dropped
  // uncalled. For a caller running where the connection runs: elsewhere it
  // keeps nothing and gives false.
  bool when_readable(std::move_only_function<void()> fn);
  // Trailers, once the body has ended (empty when none came).
  const Headers& trailers() const;

  // Resets the stream with the given code (RST_STREAM) if it is still open.
  void reset(std::uint32_t code = h2_code::kCancel);
  // Resets the stream like `reset` but keeps the handle: a read or write that
  // is waiting on it (from another task) wakes and fails. Safe to call from
  // any thread while other tasks use the stream.
  void abort(std::uint32_t code = h2_code::kCancel) const;

 private:
  friend class Connection;
  explicit Stream(std::shared_ptr<StreamState> state);
  std::shared_ptr<StreamState> state_;
};

struct ConnectTarget {
  std::string host;
  std::uint16_t port = 0;
};

class Connection {
 public:
  class Impl;

  // Opens a connection: TCP (no-delay), TLS when `settings.tls` is set, the
  // client preface with `settings`, then the verifying PING. The whole opening
  // is bounded by `settings.handshake_timeout`.
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(
      boost::asio::any_io_executor executor, ConnectTarget target, Settings settings);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts a stream. Requests beyond the peer's concurrent-stream limit are
  // queued by the connection until a slot frees.
  boost::asio::awaitable<Result<Stream>> open_stream(Request request);

  // Sends a PING and waits for its acknowledgement.
  boost::asio::awaitable<Result<void>> ping(std::chrono::milliseconds timeout);

  // Waits until the connection has ended (for whatever reason) and returns the
  // error that ended it (kind Closed with an empty message for a clean close).
  // The awaitable does not keep this handle alive: a watcher of the
  // connection's end does not stop it from closing once every handle is gone.
  boost::asio::awaitable<Http2Error> closed_watch() const;

  // True while the connection is usable for new streams (no GOAWAY, no failure).
  bool is_open() const;
  // True when a new stream would start at once (open and below the peer's
  // concurrent-stream limit). Never waits.
  bool can_open_stream() const;
  // Streams currently open on this connection.
  std::size_t active_streams() const;
  // The strand the connection and its streams run on. A caller that runs its
  // own work on it reaches the connection without any hand-off.
  boost::asio::any_io_executor executor() const;

  // Sends GOAWAY(NO_ERROR) and closes the connection; open streams fail.
  void close();

  explicit Connection(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// The bytes of received-data blocks all connections of the process keep
// for reuse now (each keeps up to 1 MiB), and what they may keep together.
std::uint64_t pooled_block_bytes();
std::uint64_t pooled_block_bound_bytes();

}  // namespace qor::net::http2
