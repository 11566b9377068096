/*
 * Runs an echo server on one background thread. An accept loop starts a coroutine per connection,
 * which does the TLS handshake if there is a context, then the WebSocket handshake, then hands the
 * socket to the shared echo loop. One stream type covers plain TCP and TLS, so the WebSocket code
 * above it does not know which it has. The server object and the sessions share atomic counters,
 * which the test's thread reads while the server's thread writes. Destruction stops the context
 * and joins the thread before any of the state goes.
 */
#include "testing/browser/ws_echo.hpp"

#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <optional>
#include <thread>
#include <utility>

#include "async/tokens.hpp"
#include "testing/websocket/echo_loop.hpp"

namespace qor::testing::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace websocket_echo = qor::testing::ws_echo;
using tcp = asio::ip::tcp;

namespace {

using qor::async::kTuple;
// 16 MiB, or 16777216 bytes, for one message. Beast fails the read of a longer one, which ends the
// session.
constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

// Held by shared_ptr in the server object and in the session coroutines. The fields are atomic
// because a test reads them from its own thread while sessions add to them.
struct Counters {
  std::atomic<std::uint64_t> sessions{0};
  std::atomic<std::uint64_t> messages{0};
};

using IoHandler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
using DoneHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// The connection under the echo's one WebSocket type, plain TCP or TLS over
// TCP. Reads and writes go one buffer at a time through a type-erased
// handler, so Beast's WebSocket machinery is compiled once for both kinds.
class EchoStream {
 public:
  using executor_type = asio::any_io_executor;
  using Tls = beast::ssl_stream<beast::tcp_stream>;

  // The constructor chosen fixes the kind for the object's life: exactly one of plain_ and tls_ is
  // filled, and the other methods branch on tls_.
  explicit EchoStream(tcp::socket socket) : plain_(std::in_place, std::move(socket)) {}
  EchoStream(tcp::socket socket, asio::ssl::context& context)
      : tls_(std::in_place, std::move(socket), context) {}

  executor_type get_executor() { return lowest().get_executor(); }
  // The TCP stream at the bottom in both cases. Timeouts and closing are set there, below any TLS.
  beast::tcp_stream& lowest() { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }
  Tls* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    // async_initiate turns any completion token, such as an awaitable or a callback, into a
    // concrete handler. Wrapping that in IoHandler is the point where its type is erased.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          read_some(b, IoHandler(std::move(handler)));
        },
        token, first_buffer<asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    // A sequence of 4 and 100 bytes is written 4 bytes first. The completion reports 4, and the
    // caller's write loop comes back with the remaining 100.
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) {
          write_some(b, IoHandler(std::move(handler)));
        },
        token, first_buffer<asio::const_buffer>(buffers));
  }

  // The transport's operations complete through a plain callback: Asio
  // cannot post a type-erased handler on its own erased executor. The
  // server's one thread runs both.
  void read_some(asio::mutable_buffer buffer, IoHandler handler) {
    // The erased handler is move-only and is called once, as an rvalue. That is why the lambda
    // owns it and is mutable.
    auto done = [h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
      std::move(h)(ec, n);
    };
    if (tls_) {
      tls_->async_read_some(buffer, std::move(done));
    } else {
      plain_->async_read_some(buffer, std::move(done));
    }
  }
  void write_some(asio::const_buffer buffer, IoHandler handler) {
    auto done = [h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
      std::move(h)(ec, n);
    };
    if (tls_) {
      tls_->async_write_some(buffer, std::move(done));
    } else {
      plain_->async_write_some(buffer, std::move(done));
    }
  }
  // The end of a closing handshake: a TLS connection sends its closing alert
  // first; then the connection closes. `done` runs on the stream's executor.
  void end_session(DoneHandler done) {
    if (tls_) {
      // The result of the TLS shutdown is dropped, since a peer that has already gone is a normal
      // end here. The lambda uses `this`, so the stream has to live until `done` has run.
      tls_->async_shutdown([this, done = std::move(done)](boost::system::error_code) mutable {
        close();
        std::move(done)(boost::system::error_code{});
      });
      return;
    }
    boost::system::error_code ignored;
    // Sends the end of our side but keeps receiving. Closing a socket that has unread data makes
    // TCP send a reset, which could cost the peer the last bytes, the close frame among them.
    plain_->socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The scratch buffer is shared so that it stays alive across the chain of reads; its contents
    // are thrown away.
    drain(std::make_shared<std::array<char, 512>>(), std::move(done));
  }
  // Reads what the peer still sends until it closes, then closes too.
  void drain(std::shared_ptr<std::array<char, 512>> scratch, DoneHandler done) {
    auto& socket = plain_->socket();
    socket.async_read_some(
        asio::buffer(*scratch),
        [this, scratch, done = std::move(done)](boost::system::error_code ec, std::size_t) mutable {
          // Data arrived, so read again with the same buffer and handler. The peer's end of stream
          // arrives as an error too, and like any other error it falls through to the close.
          if (!ec) {
            drain(std::move(scratch), std::move(done));
            return;
          }
          close();
          std::move(done)(boost::system::error_code{});
        });
  }
  void close() {
    boost::system::error_code ignored;
    lowest().socket().close(ignored);
  }

 private:
  // The first non-empty buffer of a sequence: a short read or write is
  // always allowed.
  template <class Buffer, class Sequence>
  static Buffer first_buffer(const Sequence& buffers) {
    // Sizes 0, 5 and 7 give the 5-byte buffer. If all are empty the result is an empty buffer, and
    // the operation moves no bytes.
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::optional<beast::tcp_stream> plain_;
  std::optional<Tls> tls_;
};

// Beast's hooks for the closing handshake's end and a timed-out operation.
[[maybe_unused]] void teardown(beast::role_type, EchoStream& stream,
                               boost::system::error_code& ec) {
  stream.close();
  ec = {};
}
[[maybe_unused]] void beast_close_socket(EchoStream& stream) { stream.close(); }
// The asynchronous form, which Beast calls once the close frames have been exchanged. Its handler
// always gets success, because end_session swallows the transport's errors.
template <class TeardownHandler>
void async_teardown(beast::role_type, EchoStream& stream, TeardownHandler&& handler) {
  stream.end_session(DoneHandler(std::forward<TeardownHandler>(handler)));
}

using EchoSocket = websocket::stream<EchoStream>;

// Shared by both kinds of connection; for TLS, the TLS handshake must be complete before this is
// called.
asio::awaitable<void> echo_messages(EchoSocket& ws, std::shared_ptr<Counters> counters) {
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(kMaxMessage);
  auto [aec] = co_await ws.async_accept(kTuple);
  if (aec) co_return;
  // Counted after the WebSocket handshake, so a connection dropped earlier, for instance over its
  // certificate, is not a session.
  counters->sessions.fetch_add(1);
  co_await websocket_echo::echo_until_closed(ws, &counters->messages);
}

// The coroutine keeps its own reference to the TLS context. Parameters outlive the local `ws`, so
// the context is there for as long as the stream uses it.
asio::awaitable<void> echo_session(tcp::socket socket, std::shared_ptr<Counters> counters,
                                   std::shared_ptr<asio::ssl::context> tls) {
  if (!tls) {
    EchoSocket ws(std::move(socket));
    co_await echo_messages(ws, std::move(counters));
    co_return;
  }
  EchoSocket ws(std::move(socket), *tls);
  // A client that connects and then says nothing during the TLS handshake is dropped after 30
  // seconds.
  ws.next_layer().lowest().expires_after(std::chrono::seconds(30));
  auto [hec] =
      co_await ws.next_layer().tls()->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return;
  // From here the WebSocket stream's own timeouts apply. A deadline left on the TCP stream would
  // cut a session that is still active after 30 seconds.
  ws.next_layer().lowest().expires_never();
  co_await echo_messages(ws, std::move(counters));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<Counters> counters,
                                  std::shared_ptr<asio::ssl::context> tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    // Sessions are detached and run on the acceptor's executor, so the one thread interleaves them
    // and the loop can accept again at once.
    asio::co_spawn(acceptor->get_executor(), echo_session(std::move(socket), counters, tls),
                   asio::detached);
  }
}

}  // namespace

class WsEchoServer::Impl {
 public:
  explicit Impl(std::shared_ptr<asio::ssl::context> tls)
      : acceptor(std::make_shared<tcp::acceptor>(
            io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
        counters(std::make_shared<Counters>()) {
    // The acceptor is already bound and listening, with port 0 letting the system choose. port()
    // is therefore valid, and clients may connect, as soon as the constructor returns.
    asio::co_spawn(io, accept_loop(acceptor, counters, std::move(tls)), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    asio::post(io, [a = acceptor] {
      boost::system::error_code ignored;
      a->close(ignored);
    });
    io.stop();
    // After the join no other thread uses the members. Sessions that were still open are suspended
    // coroutines, destroyed together with `io`.
    thread.join();
  }

  asio::io_context io;
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<Counters> counters;
  std::thread thread;
};

WsEchoServer::WsEchoServer() : impl_(std::make_shared<Impl>(nullptr)) {}

WsEchoServer::WsEchoServer(const std::string& certificate_file,
                           const std::string& private_key_file) {
  // Asio throws when the certificate or the key cannot be loaded. Impl is made after that, so no
  // thread has been started by then.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(certificate_file);
  tls->use_private_key_file(private_key_file, asio::ssl::context::pem);
  impl_ = std::make_shared<Impl>(std::move(tls));
}
WsEchoServer::~WsEchoServer() = default;

std::uint16_t WsEchoServer::port() const { return impl_->acceptor->local_endpoint().port(); }
std::uint64_t WsEchoServer::sessions() const { return impl_->counters->sessions.load(); }
std::uint64_t WsEchoServer::messages() const { return impl_->counters->messages.load(); }

}  // namespace qor::testing::browser
