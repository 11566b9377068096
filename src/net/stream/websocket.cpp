#include "net/stream/websocket.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <exception>
#include <span>
#include <tuple>

#include "async/failure.hpp"
#include "async/operation.hpp"
#include "base/byte_block.hpp"
#include "net/stream/prefixed.hpp"

namespace qor::net::stream {

namespace asio = boost::asio;
using boost::system::error_code;
using IoOutcome = std::tuple<error_code, std::size_t>;

boost::system::error_code to_error_code(const StreamError& e) {
  using Kind = StreamError::Kind;
  switch (e.kind) {
    case Kind::ConnectionAborted:
      return asio::error::connection_aborted;
    case Kind::TimedOut:
      return asio::error::timed_out;
    case Kind::BrokenPipe:
      return asio::error::broken_pipe;
    case Kind::ConnectionRefused:
      return asio::error::connection_refused;
    case Kind::NotConnected:
      return asio::error::not_connected;
    default:
      return asio::error::connection_reset;
  }
}

namespace {

// Where the failure of a stream operation that ended with an exception is
// reported; the WebSocket sees a reset.
constexpr std::string_view kFailureTarget = "qor_net_stream::websocket";

// The operations a WebSocket starts on its stream, each completing the
// handler its caller waits on. Plain coroutine functions: no capturing
// lambdas.
asio::awaitable<IoOutcome> read_op(std::shared_ptr<ByteStream> stream,
                                   asio::mutable_buffer buffer) {
  if (buffer.size() == 0) co_return IoOutcome{error_code{}, 0};
  auto n =
      co_await stream->read_some(std::span<char>(static_cast<char*>(buffer.data()), buffer.size()));
  if (!n) co_return IoOutcome{to_error_code(n.error()), 0};
  if (*n == 0) co_return IoOutcome{error_code(asio::error::eof), 0};
  co_return IoOutcome{error_code{}, *n};
}

asio::awaitable<IoOutcome> write_op(std::shared_ptr<ByteStream> stream, asio::const_buffer one,
                                    std::string many) {
  std::span<const char> data =
      many.empty() ? std::span<const char>(static_cast<const char*>(one.data()), one.size())
                   : std::span<const char>(many);
  if (data.empty()) co_return IoOutcome{error_code{}, 0};
  auto written = co_await stream->write_all(data);
  if (!written) co_return IoOutcome{to_error_code(written.error()), 0};
  co_return IoOutcome{error_code{}, data.size()};
}

asio::awaitable<void> end_op(std::shared_ptr<ByteStream> stream) {
  (void)co_await stream->shutdown_write();
  // What the peer still sends before its own end is read and dropped.
  base::ByteBlock buffer;
  for (;;) {
    auto n = co_await stream->read_some(buffer.first(base::ByteBlock::kPayload));
    if (!n || *n == 0) break;
  }
  stream->close();
}

// The handler runs on its own executor (the WebSocket's strand).
void complete(IoHandler handler, asio::any_io_executor fallback, IoOutcome outcome) {
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::dispatch(ex, [h = std::move(handler), outcome]() mutable {
    std::move(h)(std::get<0>(outcome), std::get<1>(outcome));
  });
}

}  // namespace

void AsyncByteStream::start_read(asio::mutable_buffer buffer, IoHandler handler) {
  async::start_operation(
      executor_, read_op(stream_, buffer),
      [h = std::move(handler), ex = executor_](std::exception_ptr e, IoOutcome outcome) mutable {
        if (e) {
          async::report_failure(kFailureTarget, e);
          outcome = IoOutcome{error_code(asio::error::connection_reset), 0};
        }
        complete(std::move(h), ex, outcome);
      });
}

void AsyncByteStream::start_write(asio::const_buffer one, std::string many, IoHandler handler) {
  async::start_operation(
      executor_, write_op(stream_, one, std::move(many)),
      [h = std::move(handler), ex = executor_](std::exception_ptr e, IoOutcome outcome) mutable {
        if (e) {
          async::report_failure(kFailureTarget, e);
          outcome = IoOutcome{error_code(asio::error::connection_reset), 0};
        }
        complete(std::move(h), ex, outcome);
      });
}

void AsyncByteStream::end_session(DoneHandler done) {
  async::start_operation(
      executor_, end_op(stream_),
      [h = std::move(done), ex = executor_](std::exception_ptr e) mutable {
        async::report_failure(kFailureTarget, e);
        auto target = asio::get_associated_executor(h, ex);
        asio::dispatch(target, [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
      });
}

void teardown(boost::beast::role_type, AsyncByteStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

void beast_close_socket(AsyncByteStream& stream) { stream.close(); }

asio::awaitable<StreamResult<std::size_t>> HandshakeRecorder::read_some(std::span<char> buffer) {
  auto n = co_await inner().read_some(buffer);
  if (n && *n > 0 && seen_.size() < kMaxSeen) seen_.append(buffer.data(), *n);
  co_return n;
}

std::unique_ptr<ByteStream> HandshakeRecorder::frames(AsyncByteStream& handshaken) {
  auto released = handshaken.release();
  auto& recorder = static_cast<HandshakeRecorder&>(*released);
  const auto end = recorder.seen_.find("\r\n\r\n");
  std::string rest = end == std::string::npos ? std::string() : recorder.seen_.substr(end + 4);
  recorder.seen_ = std::string();
  return std::make_unique<PrefixedStream>(recorder.release_inner(), std::move(rest));
}

}  // namespace qor::net::stream
