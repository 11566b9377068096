#pragma once
// The HTTP/1.1 server core: a listener that backs off on transient accept
// failures, one task per connection held in a registry, a bounded drain, a
// header read timeout, and a handler that receives each request head with
// its body still unread and answers through the exchange: a whole body, a
// body streamed in chunks as it is produced, or an upgrade / CONNECT
// hand-off that gives the handler the stream and the bytes already read.
// Plain TCP and TLS connections share one code path (see stream.hpp).
// Includes Asio and Beast: include it only where connections are served.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "net/http1/stream.hpp"
#include "net/stream/error.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qor::async {
class Workers;
}  // namespace qor::async

namespace qor::net::http1 {

using RequestHead = boost::beast::http::request_header<>;
using ResponseHead = boost::beast::http::response_header<>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using ErrorCode = boost::system::error_code;

// A connection handed over by an upgrade or a CONNECT: the stream and the
// bytes the server had already read past the request head, which come
// before anything still to be read from the stream.
struct Upgraded {
  Stream stream;
  std::string buffered;
};

// One request and its answer. Used by one handler call at a time; valid until
// the handler returns.
class Exchange {
 public:
  virtual ~Exchange() = default;

  virtual const RequestHead& head() const = 0;
  // The head for a handler to keep, taken once at the start: moved out
  // where the exchange can spare it (the server's own exchange keeps the
  // few facts it needs of it; head() is then empty), a copy otherwise.
  virtual RequestHead take_head() { return head(); }

  // The request head as the server accepted it: its framing already checked
  // and stated once (one Content-Length, or one Transfer-Encoding ending in
  // chunked, never both) and exactly one Host on HTTP/1.1 (an absolute-form
  // target's authority, the target then in origin form).
  // The request body, read on demand. Reading fails TooLarge once more
  // than the limit would be read (at once when a Content-Length announces
  // more), and TimedOut once the deadline passes; the connection then stays
  // open for the answer and closes after it. Neither is set by default.
  virtual void set_body_limit(std::uint64_t bytes) = 0;
  virtual void set_body_deadline(std::chrono::steady_clock::time_point at) = 0;
  // A reading of the monotonic clock taken once the whole head had arrived
  // and before the handler got it: a handler that times the request from
  // its start takes this rather than reading the clock again. By default a
  // fresh reading.
  virtual std::chrono::steady_clock::time_point head_time() const {
    return std::chrono::steady_clock::now();
  }
  // A reading of the monotonic clock taken now. The server's own exchange
  // remembers it: when the answer then goes out without a wait, the
  // connection arms its next deadlines from this reading instead of taking
  // one of its own a moment later.
  virtual std::chrono::steady_clock::time_point read_clock() {
    return std::chrono::steady_clock::now();
  }
  // Reads up to `out.size()` bytes of the body; 0 at its end. A failure
  // keeps its code's text (read_error in byte_stream.hpp).
  virtual boost::asio::awaitable<stream::StreamResult<std::size_t>> read_some(
      std::span<char> out) = 0;
  // Whether the whole body has been read.
  virtual bool body_done() const = 0;
  // Whether the rest of a body of known length has already arrived, so that
  // reading it never waits (false for a body still to be sent after a
  // "100-continue" and for a chunked body).
  virtual bool body_buffered() const { return false; }

  // The answer, once. A body left unread closes the connection after it.
  // A whole body: Content-Length is set from it (a HEAD request gets the
  // head only).
  virtual boost::asio::awaitable<ErrorCode> respond(Response response) = 0;
  // The same answer given as its status, its header lines (name, value) in
  // writing order and its body: what respond writes for a Response made of
  // them. The server's own exchange writes the usual answer (no framing or
  // Connection field of the handler's) straight from them, with no field
  // set made and freed; any other exchange builds the Response.
  virtual boost::asio::awaitable<ErrorCode> respond_text(
      unsigned status, std::span<const std::pair<std::string, std::string>> headers,
      std::string body);
  // respond_text's answer, written at once when the socket takes it whole
  // (the usual case): then no coroutine is made for it and the outcome is
  // here. Otherwise `rest` writes what is left (the rest of a partial write,
  // all of it on a socket that would block or over TLS) and must be awaited
  // for the answer to be complete; `headers` must outlive that wait, the
  // body is the write's own. The server's own exchange writes the usual
  // answer this way; any other gives respond_text as `rest`.
  struct Responding {
    ErrorCode error;
    boost::asio::awaitable<ErrorCode> rest;
    bool done() const { return !rest.valid(); }
  };
  virtual Responding respond_text_now(unsigned status,
                                      std::span<const std::pair<std::string, std::string>> headers,
                                      std::string body);
  // A body sent in chunks as it is produced: the head goes out now, each
  // write_chunk sends one chunk, finish_chunks ends the body. An HTTP/1.0
  // client gets the bytes unframed and the connection closes at the end.
  virtual boost::asio::awaitable<ErrorCode> start_chunks(ResponseHead head) = 0;
  virtual boost::asio::awaitable<ErrorCode> write_chunk(std::string_view data) = 0;
  virtual boost::asio::awaitable<ErrorCode> finish_chunks() = 0;
  // An answer relayed with the framing it came with (a proxy's). `head` keeps
  // its headers: with Transfer-Encoding ending in chunked each write_chunk
  // is one chunk (the codings before chunked stay as given); with a
  // Content-Length the body goes out as is and must have exactly that
  // length (more is cut, less ends the connection); with neither the body
  // is chunked. A HEAD request, a 1xx, 204 or 304 answer is the head alone,
  // its Content-Length or Transfer-Encoding kept. `first` holds body bytes
  // already at hand: they go out in one write with the head; `last` says
  // they are the whole body (no finish_chunks needed then); they are read
  // before the call first waits, so they may be text the caller's thread
  // reuses. An HTTP/1.0 client gets a chunked body unframed and the
  // connection closes at its end.
  virtual boost::asio::awaitable<ErrorCode> relay_head(ResponseHead head, std::string_view first,
                                                       bool last) = 0;
  // Writes `head` (101 for an upgrade, 2xx for CONNECT) and hands the
  // connection over: it leaves the server, which neither drains nor times
  // it out any more.
  virtual boost::asio::awaitable<std::expected<Upgraded, ErrorCode>> upgrade(ResponseHead head) = 0;

  // Whether the server has been asked to finish; a long-running answer
  // (an event stream) should end soon.
  virtual bool shutting_down() const = 0;

  // The client's address, when the socket still knows it.
  virtual std::optional<boost::asio::ip::tcp::endpoint> peer() const { return std::nullopt; }
};

// Whether a body read failed because of the client's framing (a malformed
// chunk) or its end before the body was whole, rather than a limit, a
// deadline or the transport.
bool malformed_body(const stream::StreamError& error);

// Reads the rest of the body into a string, failing TooLarge past `limit`
// bytes.
boost::asio::awaitable<stream::StreamResult<std::string>> read_body(Exchange& exchange,
                                                                    std::uint64_t limit);

// Called once per request; answers through the exchange. A handler that
// returns without answering gets a 500 and the connection closes.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual boost::asio::awaitable<void> serve(Exchange& exchange) = 0;
  // Serves as far as it goes without waiting: what is left to await, or
  // nothing when the exchange needed no wait at all (the server then goes on
  // as after serve). By default all of serve. A handler that often answers
  // at once spares those answers serve's coroutine frame.
  virtual std::optional<boost::asio::awaitable<void>> start(Exchange& exchange) {
    return serve(exchange);
  }
};

struct ServerLimits {
  std::chrono::milliseconds handshake{10'000};  // whole TLS handshake
  std::chrono::milliseconds header{10'000};     // waiting for and reading one request head
  std::chrono::milliseconds drain{15'000};      // connections finishing after shutdown
  std::chrono::milliseconds accept_backoff{100};
  // A write of an answer that the client takes nothing of for this long
  // (no part of it is accepted by the socket) resets the connection: time
  // without progress, not a bound on the whole answer, so a slow reader of
  // a long answer is never cut while each write takes something within it.
  // Zero: no bound. Writes after an upgrade are the new owner's.
  std::chrono::milliseconds send{60'000};
};

// What the server reports; every member is optional. Called on the
// connection's or the server's executor.
struct ServerEvents {
  std::function<void()> handshake_timed_out;
  std::function<void(const ErrorCode&)> handshake_failed;
  // A connection task ended with an exception (not during a drain). Unset:
  // the failure goes to the process's failure reporter.
  std::function<void(const std::string&)> task_failed;
  // A transient accept failure; the listener backs off and accepts again.
  std::function<void(const ErrorCode&)> accept_failed;
  // Served on loops: only `accepting` of the `loops` could have a
  // descriptor of the listener (`why`: the first that could not, or the
  // open-file limit, whose descriptors go to connections first). Those
  // accept for all; with none the server's own accept loop does.
  std::function<void(std::size_t accepting, std::size_t loops, const ErrorCode& why)>
      fewer_accepting_loops;

  // With the client's address. `admit` is asked for every accepted
  // connection before a byte is read; false closes it at once.
  std::function<bool(const boost::asio::ip::tcp::endpoint&)> admit;
  // A failed TLS handshake, besides handshake_failed.
  std::function<void(const boost::asio::ip::tcp::endpoint&, const ErrorCode&)>
      peer_handshake_failed;
  // When set, a TLS connection first waits for the client's first byte: a
  // client that closes before sending one ends quietly, one that resets or
  // ends the stream abruptly is reported here, and any other failure of the
  // wait counts as a failed handshake. The handshake limit covers the wait.
  std::function<void(const boost::asio::ip::tcp::endpoint&, const ErrorCode&)> closed_before_data;
  // A connection that ended on an error while reading a request head (a
  // protocol error, a client gone mid-message); a clean end is not reported.
  std::function<void(const boost::asio::ip::tcp::endpoint&, const ErrorCode&)> connection_failed;
  // A connection reset because its client took nothing of an answer for
  // the send bound (ServerLimits::send); at most once per connection.
  std::function<void(const boost::asio::ip::tcp::endpoint&, std::chrono::milliseconds bound)>
      send_timed_out;
};

// Accept errors that come from a momentary lack of resources (descriptors,
// buffers, memory) or from a peer that left before being accepted.
bool transient_accept_error(const ErrorCode& ec);

// The strand a server's accept loop, drain and registry run on: over the
// io_context's own executor, whose strand fits inside any_io_executor and
// hands work to the context directly. A strand over any_io_executor would
// cost heap blocks on every hand-off (its copies inside any_io_executor, the
// type-erased queries of its inner executor), several per connection.
using ServerStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

// The strand a server runs on: `executor` itself when it is such a strand
// (a caller on that strand then shares it with the server), else a new one
// over `executor`, an io_context's own executor (work-tracking or not).
// Throws std::invalid_argument for any other executor, a strand of another
// type among them: a second strand made beside a caller's would run beside
// it, never after it.
ServerStrand make_server_strand(const boost::asio::any_io_executor& executor);

class Server {
 public:
  // The accept loop, the drain and the registry run on `executor`. Without
  // `tls` connections are served in plain HTTP.
  Server(ServerStrand executor, boost::asio::ip::tcp::acceptor listener,
         std::shared_ptr<Handler> handler, std::shared_ptr<boost::asio::ssl::context> tls,
         ServerLimits limits = {}, ServerEvents events = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Connections accepted from now on live on these one-thread loops: a
  // request is then read, answered and logged on one thread with no strand
  // and no hand-off. Each loop accepts for itself from the listener, and a
  // new connection wakes one loop that has nothing else to do, so
  // connections go where there is room and a busy loop is not woken again
  // for each one. Without it each connection gets a strand over the
  // listener's executor. Call it before accept_loop.
  void serve_on(std::shared_ptr<async::Workers> loops);

  // The connections, the loads, the sweep and the flags the server keeps
  // are read and changed on its strand only: every method below hands its
  // work to that strand, wherever its caller runs.

  // Accepts connections and serves each on a task of its own until cancelled
  // or an accept fails with an error that is not transient, which is
  // returned. Runs on the server's strand; may be awaited from anywhere.
  boost::asio::awaitable<std::expected<void, ErrorCode>> accept_loop();

  // Asks every connection to finish (idle ones close at once, a request in
  // progress is answered with `Connection: close`), waits at most `drain`
  // for them, aborts the rest and waits until they have ended. Runs on the
  // server's strand; may be awaited from anywhere.
  boost::asio::awaitable<void> drain();

  // Aborts every connection without waiting (on the server's strand: at once
  // when called there, else soon after). From any thread.
  void abort_all();

  // Serves one connection that was accepted elsewhere exactly as if the
  // accept loop had accepted it (`admit` is asked first). For owners that run
  // their own accept loop; from any thread.
  void adopt(boost::asio::ip::tcp::socket socket);

  // The number of running connection tasks; from any thread.
  std::size_t connections() const;

  struct Connection;
  struct Registry;
  struct LoopAccepts;

 private:
  void spawn(boost::asio::ip::tcp::socket socket);
  // accept_loop and drain, on the server's strand.
  boost::asio::awaitable<std::expected<void, ErrorCode>> accept_here();
  boost::asio::awaitable<void> drain_here();
  // The accept loop when served on loops; nothing if no loop could take a
  // descriptor of the listener (accept_loop then accepts for them, its
  // connections on the server's own context).
  boost::asio::awaitable<std::optional<std::expected<void, ErrorCode>>> accept_on_loops();

  ServerStrand executor_;
  boost::asio::ip::tcp::acceptor listener_;
  std::shared_ptr<async::Workers> loops_;
  // The loops' accepting, once started (see accept_on_loops).
  std::shared_ptr<LoopAccepts> loop_accepts_;
  // The handler, limits and events, and the connections; shared with the
  // connections' tasks and waits, which may end after the server is gone.
  std::shared_ptr<Registry> registry_;
};

}  // namespace qor::net::http1
