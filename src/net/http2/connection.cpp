// The connection's state and its end, the service that fails the connections
// of a context that shuts down, and the public Connection.

#include "net/http2/connection.hpp"

#include "net/http2/connection_impl.hpp"

namespace qor::net::http2 {

void Connection::Impl::close_socket() {
  boost::system::error_code ec;
  if (auto* secure = tls.stream()) secure->lowest_layer().close(ec);
  if (plain) plain->close(ec);
  resolver.cancel();
}

Http2Error Connection::Impl::goaway_error() const {
  return make_error(Http2ErrorKind::GoAway,
                    fmt::format("http2 error: connection closed by peer with GOAWAY: {}",
                                error_code_name(goaway_code)),
                    goaway_code);
}

Http2Error Connection::Impl::unprocessed_error() const {
  Http2Error e = goaway_error();
  e.unprocessed = true;
  return e;
}

bool Connection::Impl::beyond_goaway(std::int32_t stream_id) const {
  return goaway_received && stream_id > goaway_last_id;
}

void Connection::Impl::fail(Http2Error e) {
  if (failure) return;
  failure = std::move(e);
  usable = false;
  close_socket();
  auto open = std::move(streams);
  streams.clear();
  // nghttp2 goes with the connection: nothing refers to these any more.
  never_started.clear();
  for (auto& [id, st] : open) {
    st->closed = true;
    if (!st->error && !st->eof) st->error = beyond_goaway(id) ? unprocessed_error() : *failure;
    if (!st->send_done) st->send_done = true;
    st->notify();
  }
  active = 0;
  for (auto& [k, p] : pings)
    if (p.timer) p.timer->cancel();
  if (keepalive_timer) keepalive_timer->cancel();
  closed_signal.notify();
  write_signal.notify();
}

void Connection::Impl::notify_all_streams() {
  for (auto& [id, st] : streams) st->notify();
}

void Connection::Impl::maybe_finish() {
  if (handle_dropped && streams.empty() && !closing && !failure) begin_close();
}

void Connection::Impl::begin_close() {
  if (closing || failure) return;
  closing = true;
  usable = false;
  nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
  kick();
}

void Connection::Impl::release_credit(StreamState& st, std::size_t n) {
  if (n == 0 || failure) return;
  if (st.closed)
    nghttp2_session_consume_connection(session, n);
  else
    nghttp2_session_consume(session, st.id, n);
  kick();
}

void Connection::Impl::reset_stream(StreamState& st, std::uint32_t code) {
  if (st.id < 0 || st.closed || failure) return;
  // Both directions are complete (our END_STREAM may still be queued
  // behind other frames): the exchange ended, nothing is abandoned, and
  // the stream closes by itself once that frame is out.
  if (st.eof && (st.send_done || (st.send_end && st.pending_send() == 0))) return;
  st.local_reset = true;
  if (!st.error) st.error = make_error(Http2ErrorKind::Cancelled, "stream cancelled", code);
  std::size_t unread = st.unread();
  st.drop_unread();
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st.id, code);
  release_credit(st, unread);
  st.notify();
  kick();
}

// The connections open on one execution context. A loop parked on a Wake is
// held by the Wake's event, not by the context, and the loop holds its
// connection, which holds the Wake: destroying the context would free
// neither. When the context shuts down, each connection still open on it
// fails, which hands its parked waiters to the context to be destroyed with
// it and empties its stream table.
namespace {
class OpenConnections : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit OpenConnections(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Connection::Impl>& impl) {
    std::lock_guard lock(mutex_);
    if (open_.size() >= sweep_at_) {
      std::erase_if(open_, [](const auto& w) { return w.expired(); });
      sweep_at_ = std::max<std::size_t>(64, 2 * open_.size());
    }
    open_.push_back(impl);
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Connection::Impl>> open_;
  std::size_t sweep_at_ = 64;
};
}  // namespace

StreamState::StreamState(std::shared_ptr<Connection::Impl> c)
    : conn(std::move(c)), signal(conn->strand) {}

namespace {
// No thread runs the context any more, so each connection is touched here
// alone. The timers of its PING waits lived in coroutine frames the context
// may have destroyed already: they are forgotten, not cancelled.
void OpenConnections::shutdown() {
  std::vector<std::weak_ptr<Connection::Impl>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(open_);
  }
  for (const auto& weak : open) {
    if (auto impl = weak.lock()) {
      impl->pings.clear();
      impl->fail(make_error(Http2ErrorKind::Closed, "http2 error: connection closed"));
    }
  }
}
}  // namespace

// ---- Connection -----------------------------------------------------------------

namespace {

awaitable<Result<std::shared_ptr<Connection>>> connect_on_strand(
    std::shared_ptr<Connection::Impl> impl, ConnectTarget target) {
  auto r = co_await impl->open(target);
  if (!r) co_return std::unexpected(r.error());
  co_return std::make_shared<Connection>(impl);
}

awaitable<Result<Stream>> open_on_strand(std::shared_ptr<Connection::Impl> impl, Request request) {
  co_return co_await impl->open_stream(request);
}

awaitable<Result<void>> ping_on(std::shared_ptr<Connection::Impl> impl,
                                std::chrono::milliseconds timeout) {
  co_return co_await impl->ping_on_strand(timeout);
}

awaitable<Http2Error> wait_closed_on(std::shared_ptr<Connection::Impl> impl) {
  while (!impl->failure) {
    bool woke = co_await impl->closed_signal.wait();
    if (!woke) co_return make_error(Http2ErrorKind::Cancelled, "wait cancelled");
  }
  co_return *impl->failure;
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  auto impl = std::move(impl_);
  asio::dispatch(impl->strand, [impl]() {
    impl->handle_dropped = true;
    impl->usable = false;
    impl->maybe_finish();
  });
}

awaitable<Result<std::shared_ptr<Connection>>> Connection::connect(asio::any_io_executor executor,
                                                                   ConnectTarget target,
                                                                   Settings settings) {
  auto impl = std::make_shared<Impl>(executor, std::move(settings));
  asio::use_service<OpenConnections>(asio::query(executor, asio::execution::context)).add(impl);
  co_return co_await on_conn(impl->strand, connect_on_strand(impl, std::move(target)));
}

awaitable<Result<Stream>> Connection::open_stream(Request request) {
  co_return co_await on_conn(impl_->strand, open_on_strand(impl_, std::move(request)));
}

awaitable<Result<void>> Connection::ping(std::chrono::milliseconds timeout) {
  co_return co_await on_conn(impl_->strand, ping_on(impl_, timeout));
}

awaitable<Http2Error> Connection::closed_watch() const {
  return on_conn(impl_->strand, wait_closed_on(impl_));
}

bool Connection::is_open() const { return impl_->usable.load(); }

bool Connection::can_open_stream() const {
  return impl_->usable.load() && impl_->active.load() < impl_->remote_max_streams.load();
}

std::size_t Connection::active_streams() const { return impl_->active.load(); }

asio::any_io_executor Connection::executor() const { return impl_->strand; }

std::uint64_t pooled_block_bytes() { return pooled_bytes.load(std::memory_order_relaxed); }

std::uint64_t pooled_block_bound_bytes() { return BlockPool::kProcessBytes; }

void Connection::close() {
  auto impl = impl_;
  asio::dispatch(impl->strand, [impl]() { impl->begin_close(); });
}

}  // namespace qor::net::http2
