#include "net/grpc/channel.hpp"

#include <fmt/format.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "async/close_at_shutdown.hpp"
#include "async/event.hpp"
#include "async/on_strand.hpp"
#include "net/grpc/codec.hpp"

namespace qor::net::grpc {

namespace asio = boost::asio;
namespace h2 = qor::net::http2;
using ConnectionPtr = std::shared_ptr<h2::Connection>;

struct Channel::State {
  State(asio::any_io_executor ex, ChannelOptions o)
      : executor(ex), strand(asio::make_strand(ex)), options(std::move(o)) {
    if (options.authority.empty())
      options.authority = fmt::format("{}:{}", options.host, options.port);
  }

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  ChannelOptions options;

  std::mutex mu;  // guards conn and shut (read on the fast path from any thread)
  ConnectionPtr conn;
  bool shut = false;

  // Strand-only.
  bool connecting = false;
  std::optional<Status> last_error;
  // Set when the current connect attempt ends; a new one per attempt. Calls
  // that share an attempt wait on it while their frames hold this state:
  // closed when the context shuts down, so that they go with the context
  // when the attempt does (destroyed, it never sets it).
  std::shared_ptr<async::Event> connected = std::make_shared<async::Event>();
};

namespace {
Status not_ready() { return Status(Code::Unknown, "Service was not ready: transport error"); }
}  // namespace

Channel::Channel(asio::any_io_executor executor, ChannelOptions options)
    : state_(std::make_shared<State>(executor, std::move(options))) {}

Channel Channel::with_interceptor(Interceptor interceptor) const {
  Channel c = *this;
  c.interceptor_ = std::move(interceptor);
  return c;
}

const ChannelOptions& Channel::options() const { return state_->options; }
asio::any_io_executor Channel::executor() const { return state_->executor; }

void Channel::shutdown() const {
  ConnectionPtr conn;
  {
    std::lock_guard lock(state_->mu);
    state_->shut = true;
    conn = std::move(state_->conn);
  }
  if (conn) conn->close();
}

namespace {
// Runs on the channel's strand: one connect at a time, shared by every
// call that waits for it.
asio::awaitable<Result<ConnectionPtr>> connect_on_strand(std::shared_ptr<Channel::State> st) {
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->shut) co_return std::unexpected(not_ready());
      if (st->conn && st->conn->is_open()) co_return st->conn;
    }
    if (st->connecting) {
      // Another call is connecting: share its outcome.
      while (st->connecting) {
        co_await async::wait_for(st->connected);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
          co_return std::unexpected(Status(Code::Cancelled, "call cancelled"));
      }
      std::lock_guard lock(st->mu);
      if (st->conn && st->conn->is_open()) co_return st->conn;
      if (st->last_error) co_return std::unexpected(*st->last_error);
      continue;
    }
    st->connecting = true;
    st->connected = std::make_shared<async::Event>();
    async::close_at_shutdown(asio::query(st->executor, asio::execution::context), st->connected);
    st->last_error.reset();
    h2::ConnectTarget target{st->options.host, st->options.port};
    auto r = co_await h2::Connection::connect(st->executor, target, st->options.http2);
    st->connecting = false;
    if (!r) {
      st->last_error = status_from_transport(r.error());
      if (st->options.on_connect) st->options.on_connect(&*st->last_error);
      st->connected->set();
      co_return std::unexpected(*st->last_error);
    }
    if (st->options.on_connect) st->options.on_connect(nullptr);
    {
      std::lock_guard lock(st->mu);
      if (st->shut) {
        (*r)->close();
        st->connected->set();
        co_return std::unexpected(not_ready());
      }
      st->conn = *r;
    }
    st->connected->set();
    co_return *r;
  }
}
}  // namespace

asio::awaitable<Result<ConnectionPtr>> Channel::ready() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->shut) co_return std::unexpected(not_ready());
    if (state_->conn && state_->conn->is_open()) co_return state_->conn;
  }
  // Carries the caller's cancellation onto the strand without outliving it.
  auto r = co_await async::on_strand(state_->strand, connect_on_strand(state_));
  co_return r;
}

Status status_from_transport(const h2::Http2Error& e) {
  Code code = Code::Unknown;
  auto cause = Cause::Kind::Transport;
  switch (e.kind) {
    case h2::Http2ErrorKind::Connect:
    case h2::Http2ErrorKind::Tls:
    case h2::Http2ErrorKind::HandshakeTimeout:
    case h2::Http2ErrorKind::KeepaliveTimeout:
      code = Code::Unavailable;
      break;
    case h2::Http2ErrorKind::StreamReset:
    case h2::Http2ErrorKind::GoAway:
    case h2::Http2ErrorKind::Protocol:
      code = e.code ? code_from_h2_error(*e.code) : Code::Unknown;
      break;
    case h2::Http2ErrorKind::Cancelled:
      code = Code::Cancelled;
      break;
    case h2::Http2ErrorKind::Closed:
      code = Code::Unknown;
      break;
    case h2::Http2ErrorKind::InvalidArgument:
      code = Code::Unknown;
      cause = Cause::Kind::Other;
      break;
  }
  Status s(code, e.message);
  s.causes.push_back(Cause{cause, e.message});
  return s;
}

}  // namespace qor::net::grpc
