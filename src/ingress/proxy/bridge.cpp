#include "ingress/proxy/bridge.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <optional>
#include <span>

#include "async/on_strand.hpp"
#include "async/signal.hpp"
#include "base/byte_block.hpp"

namespace qor::ingress::proxy {

namespace asio = boost::asio;
using pipeline::StreamError;
using Kind = StreamError::Kind;

namespace {

constexpr std::size_t kRelayBuffer = 65536;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

StreamError stream_error(Kind kind, std::string message) {
  StreamError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

StreamError from_code(const boost::system::error_code& ec) {
  if (ec == asio::error::connection_reset)
    return stream_error(Kind::ConnectionAborted, ec.message());
  if (ec == asio::error::broken_pipe) return stream_error(Kind::BrokenPipe, ec.message());
  return stream_error(Kind::Other, ec.message());
}

// The state both directions share; touched only on the relay's strand.
struct Relay {
  explicit Relay(asio::strand<asio::any_io_executor> s, RelayEnds e)
      : strand(std::move(s)), ends(std::move(e)), done(strand) {}

  asio::strand<asio::any_io_executor> strand;
  RelayEnds ends;
  async::Signal done;
  int running = 2;
  bool cancelled = false;
  bool up_done = false;
  bool down_done = false;
  std::optional<StreamError> failure;
  RelayCounts counts;

  // Ends every pending and later operation on both sides.
  void abort() {
    ends.client.close();
    if (ends.environment) ends.environment->stream().cancel();
  }
  // Both directions reached their end: the client connection closes, and the
  // environment's stream, ended both ways, is left to close without a reset.
  void finish() { ends.client.close(); }
  void fail(StreamError e) {
    if (!failure) failure = std::move(e);
    abort();
  }
};

asio::awaitable<std::optional<StreamError>> write_environment(Relay& r,
                                                              std::span<const char> data) {
  while (!data.empty()) {
    if (r.cancelled) co_return stream_error(Kind::ConnectionAborted, std::string(kRouteCancelled));
    auto n = co_await r.ends.environment->stream().write_some(data);
    if (!n) co_return std::move(n.error());
    data = data.subspan(*n);
  }
  co_return std::nullopt;
}

// The end of a client read: end of stream, including a TLS client that
// closes its connection without a close_notify of its own.
bool client_ended(const boost::system::error_code& ec, std::size_t n) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || (!ec && n == 0);
}

// Ends the TLS client's receiving side the way TLS half-closes: a
// close_notify alert, while the client may go on sending. The alert is
// written to the socket directly, so the read of the other direction that
// may be pending on the same TLS stream is left alone; from here on the
// connection's TLS state writes nothing the stream would send.
asio::awaitable<void> send_close_notify(Relay& r) {
  net::http1::TlsSocket* tls = r.ends.client.tls();
  if (tls == nullptr) co_return;
  SSL* ssl = tls->native_handle();
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) co_return;
  SSL_set0_wbio(ssl, out);  // the connection owns `out` from here
  ERR_clear_error();
  (void)SSL_shutdown(ssl);
  ERR_clear_error();
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size <= 0 || data == nullptr) co_return;
  std::string alert(data, static_cast<std::size_t>(size));
  (void)BIO_reset(out);
  auto [ec, n] = co_await asio::async_write(r.ends.client.socket(), asio::buffer(alert), kTuple);
  (void)n;
  (void)ec;  // a client that is gone ends the other direction's read as well
}

// Client to environment.
asio::awaitable<void> copy_up(std::shared_ptr<Relay> r) {
  std::optional<base::ByteBlock> buffer;
  if (!r->ends.client_early.empty()) {
    std::string early = std::move(r->ends.client_early);
    if (auto failed = co_await write_environment(*r, early)) {
      r->fail(std::move(*failed));
      co_return;
    }
    r->counts.up += early.size();
  }
  buffer.emplace();
  for (;;) {
    if (r->cancelled || r->failure) co_return;
    auto [ec, n] =
        co_await r->ends.client.async_read_some(asio::buffer(buffer->data(), kRelayBuffer), kTuple);
    if (r->cancelled || r->failure) co_return;
    if (client_ended(ec, n)) break;
    if (ec) {
      r->fail(from_code(ec));
      co_return;
    }
    if (auto failed = co_await write_environment(*r, std::span<const char>(buffer->data(), n))) {
      r->fail(std::move(*failed));
      co_return;
    }
    r->counts.up += n;
  }
  r->up_done = true;
  auto shut = co_await r->ends.environment->stream().shutdown();
  if (!shut && !r->cancelled) r->fail(std::move(shut.error()));
}

// Environment to client.
asio::awaitable<void> copy_down(std::shared_ptr<Relay> r) {
  if (!r->ends.environment_early.empty()) {
    std::string early = std::move(r->ends.environment_early);
    auto [ec, n] = co_await asio::async_write(r->ends.client, asio::buffer(early), kTuple);
    if (ec) {
      r->fail(from_code(ec));
      co_return;
    }
    r->counts.down += n;
  }
  base::ByteBlock buffer;
  for (;;) {
    if (r->cancelled || r->failure) co_return;
    auto n = co_await r->ends.environment->stream().read_some(buffer.first(kRelayBuffer));
    if (r->cancelled || r->failure) co_return;
    if (!n) {
      r->fail(std::move(n.error()));
      co_return;
    }
    if (*n == 0) break;
    auto [ec, written] =
        co_await asio::async_write(r->ends.client, asio::buffer(buffer.data(), *n), kTuple);
    if (ec) {
      r->fail(from_code(ec));
      co_return;
    }
    r->counts.down += written;
  }
  r->down_done = true;
  // The client learns the end of the environment's side as the end of ours:
  // a TCP half-close, or over TLS a close_notify; the client may still send.
  if (r->ends.client.has_transport()) {
    if (r->ends.client.is_tls()) {
      co_await send_close_notify(*r);
    } else {
      boost::system::error_code ignored;
      r->ends.client.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    }
  }
}

asio::awaitable<RelayResult> run(std::shared_ptr<Relay> r,
                                 std::shared_ptr<relay::SessionCancel> cancel) {
  auto finished = [r](std::exception_ptr) {
    if (--r->running == 0) r->done.notify();
  };
  std::uint64_t subscription = 0;
  if (cancel) {
    std::weak_ptr<Relay> weak = r;
    std::weak_ptr<relay::SessionCancel> flag = cancel;
    subscription = cancel->subscribe([weak, flag] {
      auto alive = weak.lock();
      auto set = flag.lock();
      if (!alive || !set || !set->cancelled()) return;
      asio::post(alive->strand, [alive] {
        if (alive->running == 0) return;
        alive->cancelled = true;
        alive->abort();
      });
    });
    // Already set: the relay does not start.
    if (cancel->cancelled()) r->cancelled = true;
  }
  if (r->cancelled) {
    r->abort();
    r->running = 0;
  } else {
    asio::co_spawn(r->strand, copy_up(r), finished);
    asio::co_spawn(r->strand, copy_down(r), finished);
  }
  while (r->running > 0) {
    // Whoever awaits the relay gave up on it: both ends close, and the
    // directions end on their own.
    const bool woken = co_await r->done.wait();
    if (!woken) r->abort();
  }
  if (cancel && subscription != 0) cancel->unsubscribe(subscription);
  // A session that ended (rather than a route that changed) closes the flag
  // too; only a set flag counts as a cancellation.
  const bool completed = r->up_done && r->down_done;
  if (cancel && cancel->cancelled() && !completed) r->cancelled = true;
  if (completed && !r->cancelled && !r->failure) {
    r->finish();
  } else {
    r->abort();
  }
  if (r->cancelled) {
    co_return RelayResult(
        std::unexpected(stream_error(Kind::ConnectionAborted, std::string(kRouteCancelled))));
  }
  if (r->failure) co_return RelayResult(std::unexpected(std::move(*r->failure)));
  co_return RelayResult(r->counts);
}

}  // namespace

asio::awaitable<RelayResult> relay_until_cancelled(std::shared_ptr<relay::SessionCancel> cancel,
                                                   RelayEnds ends) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto state = std::make_shared<Relay>(strand, std::move(ends));
  co_return co_await async::on_strand(strand, run(std::move(state), std::move(cancel)));
}

}  // namespace qor::ingress::proxy
