// Opening a connection: TCP, TLS, the preface and the verifying PING, and
// opening a stream on it.

#include "net/http2/connection_impl.hpp"

namespace qor::net::http2 {

// Creates the nghttp2 session and queues the first frames in it. Nothing reaches the socket here:
// the write loop takes the bytes out with its first fill_wire, and nghttp2 puts the client preface
// ahead of the SETTINGS.
Result<void> Connection::Impl::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Impl::on_frame_send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, &Impl::send_data);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Without automatic updates the peer gets window back through release_credit, as readers take
  // body bytes, so a slow reader holds the sender back.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // `this` becomes the user data that nghttp2 passes to the callbacks. The session keeps its own
  // copy of callbacks and options, so both are freed before rv is looked at, on success and
  // failure alike.
  int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return std::unexpected(make_error(Http2ErrorKind::Protocol, nghttp2_strerror(rv)));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initial_window_size},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, settings.max_frame_size},
  };
  rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv != 0)
    return std::unexpected(
        make_error(Http2ErrorKind::InvalidArgument,
                   fmt::format("invalid HTTP/2 settings: {}", nghttp2_strerror(rv))));
  // SETTINGS can set stream windows but not the connection's, which starts at 65535 and grows by
  // WINDOW_UPDATE. A setting of 1000000 queues an increment of 934465; one of 65535 or less leaves
  // the starting window as it is.
  if (settings.connection_window_size > 65535) {
    rv = nghttp2_session_set_local_window_size(
        session, NGHTTP2_FLAG_NONE, 0, static_cast<std::int32_t>(settings.connection_window_size));
    if (rv != 0)
      return std::unexpected(
          make_error(Http2ErrorKind::InvalidArgument,
                     fmt::format("invalid connection window: {}", nghttp2_strerror(rv))));
  }
  return {};
}

// Runs open_inner under one deadline for all its steps together, and marks the connection usable
// only when they have succeeded.
awaitable<Result<void>> Connection::Impl::open(const ConnectTarget& target) {
  auto self = shared_from_this();
  asio::steady_timer watchdog(strand);
  watchdog.expires_after(settings.handshake_timeout);
  // The timer's handler holds a weak pointer, so a pending watchdog does not keep the connection
  // alive. Cancelling the wait calls the handler with an error code, which it ignores.
  std::weak_ptr<Impl> weak = self;
  watchdog.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto p = weak.lock())
      p->fail(make_error(Http2ErrorKind::HandshakeTimeout,
                         "http2 error: connection handshake timed out"));
  });
  auto r = co_await open_inner(target);
  watchdog.cancel();
  // A recorded failure goes before r. If the watchdog fires in the middle of the TLS handshake,
  // the caller gets HandshakeTimeout and not the error that the closed socket caused in the
  // handshake.
  if (failure) co_return std::unexpected(*failure);
  if (!r) {
    fail(r.error());
    co_return r;
  }
  usable = true;
  co_return r;
}

// Does the steps in order: resolve, connect, TLS, session, loops, PING. The connection can fail
// while a step is suspended, so `failure` is tested after the wait and before the step's own error
// code, which may be a mere result of that failure.
awaitable<Result<void>> Connection::Impl::open_inner(const ConnectTarget& target) {
  auto self = shared_from_this();
  auto resolved =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), kAsTuple);
  auto rec = std::get<0>(resolved);
  auto endpoints = std::get<1>(resolved);
  if (failure) co_return std::unexpected(*failure);
  if (rec)
    co_return std::unexpected(make_error(
        Http2ErrorKind::Connect,
        fmt::format("connect to {}:{} failed: {}", target.host, target.port, rec.message())));
  plain.emplace(strand);
  auto connected = co_await asio::async_connect(*plain, endpoints, kAsTuple);
  auto cec = std::get<0>(connected);
  if (failure) co_return std::unexpected(*failure);
  if (cec)
    co_return std::unexpected(make_error(
        Http2ErrorKind::Connect,
        fmt::format("connect to {}:{} failed: {}", target.host, target.port, cec.message())));
  boost::system::error_code ec;
  // Turns off Nagle's algorithm, so small frames do not wait for the peer's acknowledgement of
  // earlier ones. The result in ec is not looked at: a refused option does not stop the opening.
  plain->set_option(tcp::no_delay(true), ec);
  // Direct sends (send_now) never wait; the loops' operations are
  // asynchronous either way.
  if (!settings.tls) plain->non_blocking(true, ec);
  if (settings.tls) {
    if (auto r = tls.start(*settings.tls, target.host, plain); !r) co_return r;
    auto shaken = co_await tls.handshake();
    if (failure) co_return std::unexpected(*failure);
    if (!shaken) co_return shaken;
  }
  // The session must exist before the loops are spawned, since both use it, and TLS must be up
  // first because read_some and write_all choose their stream by it.
  if (auto r = start_session(); !r) co_return r;
  // The connection's own loops: `fail` closes the socket and cancels the
  // keep-alive timer, which ends all three; the handle's end begins that
  // close.
  loops.spawn(strand, read_loop(self));
  loops.spawn(strand, write_loop(self));
  // The PING needs both loops running: one sends it, the other receives the acknowledgement that
  // ends the wait.
  if (settings.verify_with_ping) {
    // The watchdog of `open` bounds this wait.
    auto r = co_await ping_on_strand(std::chrono::hours(24));
    if (!r) co_return r;
  }
  // Started after the verifying PING, so the two do not overlap. An interval of zero or less means
  // no keep-alive.
  if (settings.keepalive_interval.count() > 0) loops.spawn(strand, keepalive_loop(self));
  Result<void> started;
  co_return started;
}

// Submits the request and registers its stream without suspending in between, so no other work on
// the strand sees a half-registered stream.
awaitable<Result<Stream>> Connection::Impl::open_stream(Request& req) {
  if (failure) co_return std::unexpected(*failure);
  if (goaway_received) co_return std::unexpected(unprocessed_error());
  if (closing || handle_dropped)
    co_return std::unexpected(
        make_error(Http2ErrorKind::Closed, "http2 error: connection is closing"));
  std::vector<nghttp2_nv> nva;
  auto add = [&](const std::string& n, const std::string& v) {
    // The entries only borrow pointers. The names are static or belong to req, as the values do,
    // so they stay valid until nghttp2_submit_request copies them.
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                             reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(),
                             v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority",
                           kPath = ":path";
  add(kMethod, req.method);
  // A CONNECT request carries neither :scheme nor :path. Pseudo-headers have to come before the
  // ordinary fields, hence the loop over req.headers follows.
  if (req.method != "CONNECT") {
    add(kScheme, req.scheme);
    add(kPath, req.path);
  }
  add(kAuthority, req.authority);
  for (const auto& h : req.headers) {
    // nghttp2's name check refuses upper-case letters but accepts a leading colon, so the last
    // test is what keeps a caller's ":path" from adding a second pseudo-header.
    if (!nghttp2_check_header_name(reinterpret_cast<const std::uint8_t*>(h.name.data()),
                                   h.name.size()) ||
        !nghttp2_check_header_value(reinterpret_cast<const std::uint8_t*>(h.value.data()),
                                    h.value.size()) ||
        h.name.starts_with(':'))
      co_return std::unexpected(make_error(Http2ErrorKind::InvalidArgument,
                                           fmt::format("invalid header field {:?}", h.name)));
    add(h.name, h.value);
  }
  auto st = std::make_shared<StreamState>(shared_from_this());
  nghttp2_data_provider provider{};
  provider.source.ptr = st.get();
  provider.read_callback = &Impl::read_body;
  // With no body to come, the null provider makes HEADERS end the stream, and has_body stays false
  // so that later writes are refused. An empty body without end_stream still gets a provider,
  // which leaves the stream open for writes.
  const bool headers_only = req.end_stream && req.body.empty();
  st->has_body = !headers_only;
  st->send_buf = std::move(req.body);
  st->send_end = req.end_stream;
  if (headers_only) st->send_done = true;
  auto id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(),
                                   headers_only ? nullptr : &provider, st.get());
  if (id < 0) {
    if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
      // The connection can open no more streams, but `failure` stays unset, so those already
      // running go on.
      usable = false;
      co_return std::unexpected(
          make_error(Http2ErrorKind::Closed, "http2 error: stream ids exhausted"));
    }
    co_return std::unexpected(make_error(Http2ErrorKind::InvalidArgument,
                                         fmt::format("http2 error: {}", nghttp2_strerror(id))));
  }
  st->id = id;
  // The id and the map entry are set before kick, which may send at once and so run nghttp2
  // callbacks for this stream. nghttp2 itself holds just a raw pointer to the state; the map
  // shares its ownership.
  streams.emplace(id, st);
  active = streams.size();
  kick();
  co_return Stream(std::move(st));
}

}  // namespace qor::net::http2
