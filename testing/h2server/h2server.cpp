#include "testing/h2server/h2server.hpp"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "testing/timeout/factor.hpp"

namespace qor::testing::h2server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

class Session;

// A tunnel reads no more from its target while this much of what it read
// is still waiting for the client's window.
constexpr std::size_t kDownBuffered = 256 * 1024;
// The most buffer a tunnel keeps for its uploads between writes.
constexpr std::size_t kKeptUpload = 1024 * 1024;
// What one read from a tunnel's target takes at most.
constexpr std::size_t kTunnelRead = 256 * 1024;
// The send buffer of the server's and its tunnels' connections (the kernel
// doubles it): a burst of frames leaves in one write, not a buffer's worth
// and then the rest.
constexpr int kSendBuffer = 256 * 1024;

// With Options::send_per_round: the most kicks (answers and other frames
// made) a round holds back before it sends them.
constexpr int kKicksPerSend = 8;
// A write's completion condition that hands the socket everything left at
// once (Asio's default gives it at most 64 KiB per call, which split a
// burst of frames into two sends and two reads at the client).
std::size_t whole_rest(const boost::system::error_code& ec, std::size_t) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

struct StreamData {
  std::int32_t id = 0;
  RequestInfo info;
  bool started = false;    // script started
  bool responded = false;  // response HEADERS submitted
  bool echo = false;
  // Tunnel: the target connection and the client's bytes not yet written.
  std::shared_ptr<tcp::socket> upstream;
  std::shared_ptr<TunnelGate> gate;
  std::string up;
  std::shared_ptr<asio::steady_timer> up_signal;
  bool up_parked = false;  // tunnel_up waits for bytes, nothing in flight
  // Woken when the queued response body shrinks below kDownBuffered.
  std::shared_ptr<asio::steady_timer> down_signal;
  bool client_ended = false;
  // Flow control of what the client sends to a tunnel: its bytes are
  // credited to the stream's window only once written to the target, so a
  // tunnel buffers at most its window. `held` counts the bytes received and
  // not yet credited; the first `credited` bytes of `up` (the body read
  // before the tunnel opened) were credited on arrival.
  std::size_t held = 0;
  std::size_t credited = 0;
  std::string out;          // queued response body
  std::size_t out_off = 0;  // bytes of `out` already handed to nghttp2
  bool out_end = false;     // end the stream after `out`
  std::optional<Headers> trailers;
  bool deferred = false;
  bool closed = false;
};

std::vector<nghttp2_nv> to_nv(const Headers& headers) {
  std::vector<nghttp2_nv> nva;
  for (const auto& h : headers)
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(h.value.data())),
                   h.name.size(), h.value.size(), NGHTTP2_NV_FLAG_NONE});
  return nva;
}

}  // namespace

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  Impl(Handler h, Options o)
      : io(o.io != nullptr ? *o.io : own_io),
        handler(std::move(h)),
        options(std::move(o)),
        acceptor(io) {}

  asio::io_context own_io;
  // own_io, or the loop of the owner (Options::io).
  asio::io_context& io;
  // Waited on for the server's life, never due: the loop's nearest timer
  // stays put while the wake-up timers of the sessions and tunnels (never
  // due either) come and go, instead of each arming and disarming the
  // reactor's timer, a system call each, twice per tunnelled exchange.
  asio::steady_timer steady_deadline{io, asio::steady_timer::time_point::max()};
  Handler handler;
  Options options;
  tcp::acceptor acceptor;
  std::unique_ptr<asio::ssl::context> ssl;
  std::thread thread;
  std::set<std::shared_ptr<Session>> sessions;
  // On an owner's loop: the sessions alive and whether the accept loop
  // runs, which stop() waits for (their coroutines refer to this).
  std::size_t live_sessions = 0;
  bool accepting = false;
  bool stopped = false;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t accepted = 0;
  std::vector<RequestInfo> seen;
  std::vector<std::pair<std::int32_t, std::uint32_t>> resets;
  ClientFlowControl flow;
  std::atomic<std::uint64_t> body_sent{0};
  std::atomic<std::uint64_t> goaways{0};

  void record_request(const RequestInfo& info) {
    std::lock_guard lock(mu);
    seen.push_back(info);
    cv.notify_all();
  }
  void record_reset(std::int32_t id, std::uint32_t code) {
    std::lock_guard lock(mu);
    resets.emplace_back(id, code);
    cv.notify_all();
  }

  awaitable<void> accept_loop();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket sock, std::uint64_t number)
      : server_(server), number_(number), signal_(server.io) {
    {
      std::lock_guard lock(server_.mu);
      ++server_.live_sessions;
    }
    signal_.expires_at(asio::steady_timer::time_point::max());
    if (server.ssl)
      tls_.emplace(std::move(sock), *server.ssl);
    else
      plain_.emplace(std::move(sock));
    // Direct sends (send_now) never wait.
    boost::system::error_code ignored;
    if (plain_) plain_->non_blocking(true, ignored);
  }
  ~Session() {
    if (session_) nghttp2_session_del(session_);
    std::lock_guard lock(server_.mu);
    --server_.live_sessions;
    server_.cv.notify_all();
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(server_.io, run(self), asio::detached);
  }

  void close() {
    closed_ = true;
    boost::system::error_code ec;
    if (tls_) tls_->lowest_layer().close(ec);
    if (plain_) plain_->close(ec);
    signal_.cancel();
    // The tunnels end with their connection: their targets see the close,
    // and their coroutines stop waiting.
    for (auto& [id, sd] : streams_) {
      if (sd->up_signal) sd->up_signal->cancel();
      if (sd->down_signal) sd->down_signal->cancel();
      if (sd->upstream) sd->upstream->close(ec);
    }
  }

  // Ends the connection the way a peer that simply quits does, with a FIN and
  // never a reset: the write side closes at once, and whatever the client
  // still sends (a SETTINGS ack, say) is read and dropped until it closes
  // too. Closing the socket outright would answer that late data with a
  // reset, and the client would see "connection reset" or an end of stream
  // depending on which arrived first.
  void hang_up() {
    hanging_up_ = true;
    boost::system::error_code ec;
    if (tls_) tls_->lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    if (plain_) plain_->shutdown(tcp::socket::shutdown_send, ec);
    signal_.cancel();
  }

 private:
  awaitable<void> run(std::shared_ptr<Session> self) {
    if (tls_) {
      auto io = co_await tls_->async_handshake(asio::ssl::stream_base::server, kAsTuple);
      auto ec = std::get<0>(io);
      if (ec) {
        finish();
        co_return;
      }
    }
    if (server_.options.silent) {
      std::array<char, 4096> buf;
      for (;;) {
        auto io = co_await read_some(asio::buffer(buf));
        if (std::get<0>(io)) break;
      }
      finish();
      co_return;
    }
    setup();
    asio::co_spawn(server_.io, write_loop(self), asio::detached);
    std::vector<std::uint8_t> buf(64 * 1024);
    while (!closed_) {
      auto io = co_await read_some(asio::buffer(buf));
      auto ec = std::get<0>(io);
      auto n = std::get<1>(io);
      if (ec || closed_) break;
      if (hanging_up_) continue;
      in_session_ = true;
      const auto taken = nghttp2_session_mem_recv(session_, buf.data(), n);
      in_session_ = false;
      if (taken < 0) break;
      pass_up();
      kick();
    }
    close();
    finish();
  }

  void finish() { server_.sessions.erase(shared_from_this()); }

  awaitable<std::tuple<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer b) {
    if (tls_) co_return co_await tls_->async_read_some(b, kAsTuple);
    co_return co_await plain_->async_read_some(b, kAsTuple);
  }

  awaitable<void> write_loop(std::shared_ptr<Session> keep) {
    (void)keep;
    std::string& out = wire_;
    while (!closed_ && !hanging_up_) {
      // What a direct send (send_now) left goes first.
      if (!wire_pending_) out.clear();
      wire_pending_ = false;
      fill_wire();
      if (out.empty()) {
        if (close_after_flush_) {
          close();
          break;
        }
        writer_parked_ = true;
        co_await signal_.async_wait(kAsTuple);
        writer_parked_ = false;
        continue;
      }
      boost::system::error_code ec;
      if (tls_)
        std::tie(ec, std::ignore) = co_await asio::async_write(*tls_, asio::buffer(out), kAsTuple);
      else
        std::tie(ec, std::ignore) =
            co_await asio::async_write(*plain_, asio::buffer(out), whole_rest, kAsTuple);
      if (ec) break;
    }
  }

  void setup() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    nghttp2_session_callbacks_set_send_data_callback(cbs, &Session::send_data);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::on_frame_send);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    if (server_.options.ping_acks >= 0 || server_.options.close_on_ping)
      nghttp2_option_set_no_auto_ping_ack(opt, 1);
    // Window credit is returned as the bytes are taken (see on_data).
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    std::vector<nghttp2_settings_entry> iv = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, server_.options.max_concurrent_streams}};
    if (server_.options.initial_window_size != 0)
      iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, server_.options.initial_window_size});
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
    if (server_.options.connection_window_size > 65535) {
      nghttp2_session_set_local_window_size(
          session_, NGHTTP2_FLAG_NONE, 0,
          static_cast<std::int32_t>(server_.options.connection_window_size));
    }
  }

  // Client bytes for parked tunnels go to their targets from here, with one
  // non-blocking send each, rather than by waking each tunnel's writer and
  // handing its write's completion back; what a full socket leaves (or an
  // error, or a closed gate) is the writer's.
  void pass_up() {
    for (const auto id : up_ready_) {
      auto* sd = find(this, id);
      if (!sd || !sd->up_parked || sd->up.empty() || !sd->upstream) continue;
      if (sd->gate && !sd->gate->admits()) {
        sd->up_parked = false;
        sd->up_signal->cancel();
        continue;
      }
      boost::system::error_code ec;
      const std::size_t sent = sd->upstream->send(asio::buffer(sd->up), 0, ec);
      if (!ec && sent > 0) {
        sd->up.erase(0, sent);
        credit(*sd, sent);
      }
      if (ec || !sd->up.empty()) {
        // The writer takes the rest; it counts as busy from here.
        sd->up_parked = false;
        sd->up_signal->cancel();
      }
    }
    up_ready_.clear();
  }

  void kick() {
    if (server_.options.send_per_round) {
      // What every handler ready now adds goes out together once they ran
      // (a post runs behind them), rather than a send for each; a long
      // round sends every kKicksPerSend kicks, so that the first answers of
      // a round do not wait for all of its handlers.
      if (send_due_) {
        if (++kicks_due_ < kKicksPerSend) return;
        kicks_due_ = 0;
        send_or_wake();
        return;
      }
      send_due_ = true;
      kicks_due_ = 1;
      // Weak: a send still queued when the loop stops is dropped with the
      // loop, and must not end the session there, after the server's state.
      asio::post(server_.io, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
          self->send_due_ = false;
          self->send_or_wake();
        }
      });
      return;
    }
    send_or_wake();
  }

  void send_or_wake() {
    if (send_now()) return;
    // From here the loop owns `wire_` (and what a direct send left in it):
    // it counts as running until it parks again, although it resumes only
    // on a later turn, so a kick meanwhile wakes it instead of sending past
    // it.
    writer_parked_ = false;
    signal_.cancel();
  }

  // Appends the session's frames ready now to `wire_`.
  void fill_wire() {
    in_session_ = true;
    for (;;) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      wire_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    in_session_ = false;
  }

  // The frames ready now go out from here while the write loop is parked:
  // one non-blocking send instead of a wake of the loop and the hand-back of
  // its write's completion. Plain connections only, outside nghttp2's
  // callbacks; false leaves the rest (or an error) to the loop.
  bool send_now() {
    if (!writer_parked_ || wire_pending_ || in_session_ || closed_ || hanging_up_ ||
        close_after_flush_ || !plain_)
      return false;
    wire_.clear();
    fill_wire();
    if (wire_.empty()) return true;
    boost::system::error_code ec;
    const std::size_t sent = plain_->send(asio::buffer(wire_), 0, ec);
    if (!ec && sent == wire_.size()) {
      wire_.clear();
      return true;
    }
    wire_.erase(0, ec ? 0 : sent);
    wire_pending_ = true;
    return false;
  }

  static StreamData* find(Session* s, std::int32_t id) {
    auto it = s->streams_.find(id);
    return it == s->streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto sd = std::make_shared<StreamData>();
    sd->id = frame->hd.stream_id;
    sd->info.connection = s->number_;
    sd->info.stream_id = frame->hd.stream_id;
    s->streams_[sd->id] = sd;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* sd = find(s, frame->hd.stream_id);
    if (!sd || sd->started) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      sd->info.method = v;
    else if (n == ":path")
      sd->info.path = v;
    else if (n == ":authority")
      sd->info.authority = v;
    else if (n == ":scheme")
      sd->info.scheme = v;
    else
      sd->info.headers.push_back({n, v});
    return 0;
  }

  // The connection's window is credited on arrival, so a stream that cannot
  // pass its bytes on holds back its own window only, never the other
  // streams'. A tunnel's window is credited once its bytes were written to
  // the target; other streams' bytes (a body kept for the test, an echo,
  // which a client may send whole before it reads any of it back) are
  // credited on arrival.
  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id,
                     const std::uint8_t* data, std::size_t len, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* sd = find(s, id);
    nghttp2_session_consume_connection(session, len);
    const std::string_view bytes(reinterpret_cast<const char*>(data), len);
    if (sd && sd->up_signal) {
      sd->held += len;
      sd->up.append(bytes);
      // A parked tunnel gets them from the read loop once nghttp2 is done
      // (pass_up); a busy one finds them after its write.
      if (sd->up_parked) s->up_ready_.push_back(id);
      return 0;
    }
    if (sd && sd->echo) {
      append_out(*sd, bytes);
      s->resume(*sd);
    } else if (sd) {
      sd->info.body.append(bytes);
    }
    nghttp2_session_consume_stream(session, id, len);
    return 0;
  }

  // Appends to the stream's queued body, first dropping what nghttp2 has
  // already taken, so the string holds only what waits.
  static void append_out(StreamData& sd, std::string_view bytes) {
    if (sd.out_off > 0) {
      sd.out.erase(0, sd.out_off);
      sd.out_off = 0;
    }
    sd.out.append(bytes);
  }

  // `n` bytes the client sent into a tunnel were written to its target:
  // the stream's window gets them back (but for those credited on arrival).
  void credit(StreamData& sd, std::size_t n) {
    const std::size_t early = std::min(n, sd.credited);
    sd.credited -= early;
    n = std::min(n - early, sd.held);
    if (n == 0) return;
    sd.held -= n;
    if (!sd.closed) nghttp2_session_consume_stream(session_, sd.id, n);
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* sd = find(s, frame->hd.stream_id);
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
      std::lock_guard lock(s->server_.mu);
      for (std::size_t i = 0; i < frame->settings.niv; ++i)
        s->server_.flow.settings.emplace_back(frame->settings.iv[i].settings_id,
                                              frame->settings.iv[i].value);
    }
    if (frame->hd.type == NGHTTP2_WINDOW_UPDATE && frame->hd.stream_id == 0) {
      std::lock_guard lock(s->server_.mu);
      s->server_.flow.connection_window_updates.push_back(
          frame->window_update.window_size_increment);
    }
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
        s->server_.options.close_on_ping) {
      s->hang_up();
      return 0;
    }
    if (frame->hd.type == NGHTTP2_PING && !(frame->hd.flags & NGHTTP2_FLAG_ACK) &&
        s->server_.options.ping_acks >= 0) {
      if (s->pings_acked_ < s->server_.options.ping_acks) {
        ++s->pings_acked_;
        nghttp2_submit_ping(s->session_, NGHTTP2_FLAG_ACK, frame->ping.opaque_data);
      }
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      s->server_.record_reset(frame->hd.stream_id, frame->rst_stream.error_code);
      return 0;
    }
    if (!sd) return 0;
    bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (sd->info.method == "CONNECT" || s->server_.options.respond_on_headers)
        s->start_script(*sd);
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end) {
      sd->client_ended = true;
      if (sd->up_signal) sd->up_signal->cancel();
      if (sd->echo) {
        sd->out_end = true;
        s->resume(*sd);
      }
      if (!sd->started) s->start_script(*sd);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Session*>(user)->server_.goaways.fetch_add(1);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* s = static_cast<Session*>(user);
    auto it = s->streams_.find(id);
    if (it != s->streams_.end()) {
      it->second->closed = true;
      if (it->second->up_signal) it->second->up_signal->cancel();
      if (it->second->down_signal) it->second->down_signal->cancel();
      if (it->second->upstream) {
        boost::system::error_code ignored;
        it->second->upstream->close(ignored);
      }
      s->streams_.erase(it);
    }
    return 0;
  }

  // Sizes the next DATA frame; its payload is written by send_data.
  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* /*buf*/,
                           std::size_t len, std::uint32_t* flags, nghttp2_data_source* src,
                           void* /*user*/) {
    auto* sd = static_cast<StreamData*>(src->ptr);
    if (sd->out_off == sd->out.size()) {
      sd->out.clear();
      sd->out_off = 0;
      if (sd->trailers) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nva = to_nv(*sd->trailers);
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
        return 0;
      }
      if (sd->out_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      sd->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    // The payload goes from `out` straight into the write loop's buffer
    // (send_data), not through nghttp2's frame buffer first.
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(len, sd->out.size() - sd->out_off));
  }

  // The DATA frame read_body sized: its header, then the payload from the
  // stream's queue, appended to what the write loop sends next (nghttp2
  // calls this from nghttp2_session_mem_send, in frame order).
  static int send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                       std::size_t length, nghttp2_data_source* src, void* user) {
    auto* s = static_cast<Session*>(user);
    auto* sd = static_cast<StreamData*>(src->ptr);
    s->wire_.append(reinterpret_cast<const char*>(framehd), 9);
    const std::size_t padlen = frame->data.padlen;
    if (padlen > 0) s->wire_.push_back(static_cast<char>(padlen - 1));
    s->wire_.append(sd->out, sd->out_off, length);
    if (padlen > 1) s->wire_.append(padlen - 1, '\0');
    sd->out_off += length;
    s->server_.body_sent.fetch_add(length);
    if (sd->down_signal && sd->out.size() - sd->out_off < kDownBuffered) sd->down_signal->cancel();
    return 0;
  }

  void resume(StreamData& sd) {
    if (sd.deferred) {
      sd.deferred = false;
      nghttp2_session_resume_data(session_, sd.id);
    }
    kick();
  }

  awaitable<void> open_tunnel(std::shared_ptr<StreamData> sd, std::string fixed_ip,
                              std::uint16_t fixed_port, std::shared_ptr<TunnelGate> gate) {
    const std::string fixed_port_text = std::to_string(fixed_port);
    const std::string* ip = fixed_ip.empty() ? sd->info.find("x-qor-target-ip") : &fixed_ip;
    const std::string* port =
        fixed_ip.empty() ? sd->info.find("x-qor-target-port") : &fixed_port_text;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(ip ? *ip : "", ec);
    auto socket = std::make_shared<tcp::socket>(server_.io);
    std::uint16_t port_number = 0;
    if (port) std::from_chars(port->data(), port->data() + port->size(), port_number);
    if (!ec && port_number != 0) {
      auto [cec] = co_await socket->async_connect(tcp::endpoint(address, port_number), kAsTuple);
      ec = cec;
      // Tunnelled bytes go on as they come: no Nagle wait for the peer's ACK.
      boost::system::error_code ignored;
      if (!ec) {
        socket->set_option(tcp::no_delay(true), ignored);
        // Bytes the read loop passes on directly (pass_up) never wait.
        socket->non_blocking(true, ignored);
        socket->set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
      }
    } else {
      ec = asio::error::invalid_argument;
    }
    if (sd->closed || closed_) co_return;
    if (ec) {
      respond(*sd, {{":status", "502"}}, true);
      co_return;
    }
    if (gate && !gate->admits()) {
      // Shut as it opened: the target sees the close, the client an empty
      // tunnel.
      socket->close(ec);
      respond(*sd, {{":status", "200"}}, true);
      co_return;
    }
    sd->upstream = socket;
    if (gate) {
      sd->gate = gate;
      std::weak_ptr<Server::Impl> server = server_.weak_from_this();
      std::weak_ptr<StreamData> weak = sd;
      gate->bind([server, weak] {
        auto impl = server.lock();
        if (!impl) return;
        asio::post(impl->io, [weak] {
          if (auto open = weak.lock()) end_tunnel(*open);
        });
      });
    }
    sd->up = std::move(sd->info.body);
    sd->credited = sd->up.size();
    sd->up_signal = std::make_shared<asio::steady_timer>(server_.io);
    sd->down_signal = std::make_shared<asio::steady_timer>(server_.io);
    respond(*sd, {{":status", "200"}}, false);
    auto self = shared_from_this();
    asio::co_spawn(server_.io, tunnel_up(self, sd), asio::detached);
    asio::co_spawn(server_.io, tunnel_down(self, sd), asio::detached);
  }

  // Client bytes to the target; the client's end of stream ends the
  // target's receive side.
  awaitable<void> tunnel_up(std::shared_ptr<Session> self, std::shared_ptr<StreamData> sd) {
    std::string chunk;
    while (!closed_ && !sd->closed) {
      if (sd->up.empty()) {
        if (sd->client_ended) {
          boost::system::error_code ignored;
          sd->upstream->shutdown(tcp::socket::shutdown_send, ignored);
          break;
        }
        sd->up_signal->expires_at(asio::steady_timer::time_point::max());
        sd->up_parked = true;
        co_await sd->up_signal->async_wait(kAsTuple);
        sd->up_parked = false;
        continue;
      }
      // Swapped rather than moved: the stream's buffer keeps the written
      // chunk's capacity for the bytes that arrive meanwhile (growing it
      // from nothing each time cost a tenth of the tunnel's throughput).
      // A chunk buffer above kKeptUpload is let go after its write, so a
      // burst's buffer (up to the stream's window) is not kept for the
      // tunnel's life.
      if (sd->gate && !sd->gate->admits()) {
        end_tunnel(*sd);
        break;
      }
      chunk.clear();
      chunk.swap(sd->up);
      auto [ec, n] = co_await asio::async_write(*sd->upstream, asio::buffer(chunk), kAsTuple);
      if (ec) break;
      if (closed_ || sd->closed) break;
      credit(*sd, chunk.size());
      if (chunk.capacity() > kKeptUpload) std::string().swap(chunk);
      kick();
    }
    (void)self;
  }

  // Closes the tunnel's target connection: the target sees the close, and
  // the client's stream ends once what was read from the target is out.
  static void end_tunnel(StreamData& sd) {
    boost::system::error_code ignored;
    if (sd.upstream) sd.upstream->close(ignored);
  }

  // Target bytes back to the client, then the end of stream. Reading pauses
  // while kDownBuffered bytes wait for the client's window.
  awaitable<void> tunnel_down(std::shared_ptr<Session> self, std::shared_ptr<StreamData> sd) {
    // Room for a whole answer of the usual sizes (a 64 KiB range and its
    // head) in one read, passed on in one write.
    std::vector<char> buf(kTunnelRead);
    for (;;) {
      if (sd->out.size() - sd->out_off >= kDownBuffered) {
        sd->down_signal->expires_at(asio::steady_timer::time_point::max());
        co_await sd->down_signal->async_wait(kAsTuple);
        if (closed_ || sd->closed) break;
        continue;
      }
      auto [ec, n] = co_await sd->upstream->async_read_some(asio::buffer(buf), kAsTuple);
      if (closed_ || sd->closed) break;
      if (n > 0) append_out(*sd, std::string_view(buf.data(), n));
      if (ec) {
        sd->out_end = true;
        resume(*sd);
        break;
      }
      resume(*sd);
    }
    (void)self;
  }

  void respond(StreamData& sd, const Headers& headers, bool end) {
    auto nva = to_nv(headers);
    const bool interim = !headers.empty() && headers.front().name == ":status" &&
                         headers.front().value.starts_with("1");
    if (interim) {
      // An informational head (100, 103) ahead of the response.
      nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, sd.id, nullptr, nva.data(), nva.size(),
                             nullptr);
      kick();
      return;
    }
    if (end) {
      nghttp2_submit_response(session_, sd.id, nva.data(), nva.size(), nullptr);
    } else {
      nghttp2_data_provider p{};
      p.source.ptr = &sd;
      p.read_callback = &Session::read_body;
      nghttp2_submit_response(session_, sd.id, nva.data(), nva.size(), &p);
    }
    sd.responded = true;
  }

  void start_script(StreamData& sd) {
    sd.started = true;
    server_.record_request(sd.info);
    Script script = server_.handler(sd.info);
    auto keep = streams_[sd.id];
    asio::co_spawn(server_.io, run_script(shared_from_this(), keep, std::move(script)),
                   asio::detached);
  }

  awaitable<void> run_script(std::shared_ptr<Session> self, std::shared_ptr<StreamData> sd,
                             Script script) {
    for (auto& a : script) {
      if (closed_) co_return;
      switch (a.kind) {
        case Action::Kind::Headers:
          if (!sd->closed) respond(*sd, a.headers, a.end_stream);
          break;
        case Action::Kind::Data:
          sd->out.append(a.data);
          if (a.end_stream) sd->out_end = true;
          if (!sd->closed) resume(*sd);
          break;
        case Action::Kind::Trailers:
          sd->trailers = a.headers;
          if (!sd->closed) resume(*sd);
          break;
        case Action::Kind::Reset:
          if (!sd->closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, sd->id, a.code);
          break;
        case Action::Kind::GoAway:
          nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, a.last_stream_id, a.code, nullptr, 0);
          break;
        case Action::Kind::Delay: {
          asio::steady_timer t(server_.io, a.delay);
          co_await t.async_wait(kAsTuple);
          break;
        }
        case Action::Kind::Close:
          close_after_flush_ = true;
          break;
        case Action::Kind::Echo:
          sd->echo = true;
          sd->out = std::move(sd->info.body);
          sd->out_off = 0;
          if (sd->client_ended) sd->out_end = true;
          if (!sd->closed) respond(*sd, {{":status", "200"}}, false);
          break;
        case Action::Kind::Hang:
          break;
        case Action::Kind::Tunnel:
          co_await open_tunnel(sd, a.data, static_cast<std::uint16_t>(a.code), a.gate);
          break;
      }
      kick();
    }
    (void)self;
  }

  Server::Impl& server_;
  std::uint64_t number_;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer signal_;
  std::map<std::int32_t, std::shared_ptr<StreamData>> streams_;
  bool closed_ = false;
  bool hanging_up_ = false;
  std::string wire_;  // the bytes the write loop sends next
  bool close_after_flush_ = false;
  // The write loop waits for work with nothing in flight; `wire_` starts
  // with bytes a direct send left for it; nghttp2 is running.
  bool writer_parked_ = false;
  // Streams whose parked tunnels got client bytes in this read.
  std::vector<std::int32_t> up_ready_;
  bool wire_pending_ = false;
  bool in_session_ = false;
  // A send of this round's frames is queued (Options::send_per_round).
  bool send_due_ = false;
  int kicks_due_ = 0;  // kicks since the last send of the round
  int pings_acked_ = 0;
};

int select_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned int inlen, void*) {
  unsigned char* sel = nullptr;
  if (nghttp2_select_next_protocol(&sel, outlen, in, inlen) != 1) return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto io = co_await acceptor.async_accept(kAsTuple);
    auto ec = std::get<0>(io);
    auto sock = std::move(std::get<1>(io));
    if (ec) {
      std::lock_guard lock(mu);
      accepting = false;
      cv.notify_all();
      break;
    }
    std::uint64_t n;
    {
      std::lock_guard lock(mu);
      n = ++accepted;
    }
    boost::system::error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    sock.set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
    auto s = std::make_shared<Session>(*this, std::move(sock), n);
    sessions.insert(s);
    s->start();
  }
}

Server::Server(Handler handler, Options options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {
  auto& o = impl_->options;
  if (!o.certificate_file.empty()) {
    impl_->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(o.certificate_file);
    impl_->ssl->use_private_key_file(o.private_key_file, asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->ssl->native_handle(), &select_h2, nullptr);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), o.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accepting = true;
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->steady_deadline.async_wait([](boost::system::error_code) {});
  if (o.io == nullptr) impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

void Server::stop() {
  const bool own_loop = impl_->options.io == nullptr;
  if (own_loop ? !impl_->thread.joinable() : impl_->stopped) return;
  impl_->stopped = true;
  std::promise<void> done;
  asio::post(impl_->io, [this, &done] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->steady_deadline.cancel();
    auto sessions = impl_->sessions;
    for (auto& s : sessions) s->close();
    done.set_value();
  });
  done.get_future().wait();
  if (!own_loop) {
    // The owner's loop goes on: the sessions' coroutines see their closed
    // sockets and end, and with the last of them the sessions go.
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, std::chrono::seconds(10),
                       [&] { return impl_->live_sessions == 0 && !impl_->accepting; });
    return;
  }
  // Let the sessions' coroutines observe the closed sockets, then stop.
  asio::post(impl_->io, [this] { impl_->io.stop(); });
  impl_->thread.join();
}

std::uint64_t Server::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->live_sessions;
}

std::vector<RequestInfo> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::vector<std::pair<std::int32_t, std::uint32_t>> Server::client_resets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->resets;
}

bool Server::wait_for_resets(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, ::qor::testing::scaled(timeout),
                            [&] { return impl_->resets.size() >= count; });
}

ClientFlowControl Server::client_flow_control() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flow;
}

std::uint64_t Server::body_bytes_sent() const { return impl_->body_sent.load(); }

std::uint64_t Server::goaways_sent() const { return impl_->goaways.load(); }

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, ::qor::testing::scaled(timeout),
                            [&] { return impl_->seen.size() >= count; });
}

}  // namespace qor::testing::h2server
