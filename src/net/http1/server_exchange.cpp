#include "net/http1/server_exchange.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "async/tokens.hpp"
#include "base/ascii.hpp"
#include "net/http1/byte_stream.hpp"
#include "net/http1/codec.hpp"
#include "net/http1/request_framing.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

namespace detail {

namespace {
using qor::async::kTuple;

// The thread's text for a response head on its way to the socket: one kept
// per thread rather than one made per response. A head that grew it past
// a few kilobytes gives the room back the next time.
std::string& head_scratch() {
  constexpr std::size_t kKept = 4096;
  thread_local std::string text;
  if (text.capacity() > kKept) std::string().swap(text);
  return text;
}

std::string_view buffered(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// A Response of an answer given as its parts (see Exchange::respond_text).
Response response_of(unsigned status, std::span<const std::pair<std::string, std::string>> headers,
                     std::string body) {
  Response response;
  response.result(status);
  for (const auto& [name, value] : headers) response.insert(name, value);
  response.body() = std::move(body);
  return response;
}

// Whether an answer given as its parts is the usual one that the server's
// exchange writes straight from them: a status with a body, no framing or
// Connection field of the handler's, and fields a Response could hold.
bool plain_answer(unsigned status, std::span<const std::pair<std::string, std::string>> headers) {
  if (status < 200 || status > 999 || status == 204 || status == 304) return false;
  constexpr std::size_t kFieldMax = 32 * 1024;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name.size() > kFieldMax || value.size() > kFieldMax) return false;
    // Compared only where the length matches: most names have none of these.
    switch (name.size()) {
      case 10:
        if (base::ascii_iequals(name, "connection")) return false;
        break;
      case 14:
        if (base::ascii_iequals(name, "content-length")) return false;
        break;
      case 17:
        if (base::ascii_iequals(name, "transfer-encoding")) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

// Offers `head` and `body` to the socket in one call without waiting: the
// number of bytes it took (0 when its send buffer is full).
std::expected<std::size_t, ErrorCode> send_now(tcp::socket& socket, std::string_view head,
                                               std::string_view body) {
  std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                             iovec{const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = 2;
  for (;;) {
    // One piece goes as it is, without a message header and vector for the
    // kernel to copy in.
    const ssize_t n =
        body.empty()
            ? ::send(socket.native_handle(), head.data(), head.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
            : ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(ErrorCode(errno, boost::system::system_category()));
  }
}

class ExchangeImpl final : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Server::Connection> conn, boost::beast::flat_buffer& buffer,
               RequestHead& head, RequestFraming framing, clock::time_point head_time)
      : conn_(std::move(conn)),
        buffer_(buffer),
        head_(head),
        framing_(framing),
        head_time_(head_time),
        head_method_(head.method() == bhttp::verb::head),
        http10_(head.version() < 11),
        client_keeps_(client_keeps(head)),
        expects_continue_(framing.kind != RequestFraming::Kind::None &&
                          head[bhttp::field::expect] == "100-continue") {
    remaining_ = framing.kind == RequestFraming::Kind::Length ? framing.length : 0;
  }

  const RequestHead& head() const override { return head_; }
  // The facts the exchange needs of the head were noted when it was made.
  RequestHead take_head() override { return std::move(head_); }

  void set_body_limit(std::uint64_t bytes) override { limit_ = bytes; }
  void set_body_deadline(clock::time_point at) override { deadline_ = at; }
  clock::time_point head_time() const override { return head_time_; }
  clock::time_point read_clock() override {
    reading_ = clock::now();
    return reading_;
  }
  std::optional<clock::time_point> last_reading() const {
    if (reading_ == clock::time_point::min()) return std::nullopt;
    return reading_;
  }
  bool body_done() const override {
    switch (framing_.kind) {
      case RequestFraming::Kind::None:
        return true;
      case RequestFraming::Kind::Length:
        return remaining_ == 0;
      case RequestFraming::Kind::Chunked:
        return decoder_.done();
    }
    return true;
  }
  bool body_buffered() const override {
    return framing_.kind == RequestFraming::Kind::Length && remaining_ > 0 &&
           buffer_.size() >= remaining_;
  }
  bool shutting_down() const override { return conn_->shutdown; }
  std::optional<tcp::endpoint> peer() const override { return conn_->peer; }

  asio::awaitable<stream::StreamResult<std::size_t>> read_some(std::span<char> out) override {
    if (body_done() || out.empty()) co_return 0;
    if (failed_) co_return std::unexpected(read_error(failed_));
    if (limit_) {
      if (framing_.kind == RequestFraming::Kind::Length && framing_.length > *limit_)
        co_return std::unexpected(read_error(bhttp::error::body_limit));
      if (read_ >= *limit_) {
        // One byte more than allowed shows whether the body goes on.
        if (out.size() > 1) out = out.first(1);
      } else if (out.size() > *limit_ - read_ + 1) {
        out = out.first(static_cast<std::size_t>(*limit_ - read_ + 1));
      }
    }
    auto& c = *conn_;
    if (!continued_) {
      continued_ = true;
      if (expects_continue_) {
        ResponseHead proceed;
        proceed.result(bhttp::status::continue_);
        std::string out;
        append_response_head(proceed, out);
        auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(out), kTuple);
        (void)n;
        if (ec) co_return std::unexpected(read_error(ec));
      }
    }
    // At the body deadline only the read ends: the handler can still answer
    // (a timeout status), and the connection closes after that answer since
    // the body was not read to its end.
    if (deadline_) c.deadline.arm(*deadline_, detail::ConnectionDeadline::Expiry::Cancel);
    auto reading =
        framing_.kind == RequestFraming::Kind::Length ? read_sized(out) : read_chunked(out);
    auto got = co_await std::move(reading);
    if (deadline_) c.deadline.disarm();
    if (c.deadline.expired()) got = std::unexpected(asio::error::timed_out);
    if (!got) {
      failed_ = got.error();
      co_return std::unexpected(read_error(failed_));
    }
    read_ += *got;
    if (limit_ && read_ > *limit_) co_return std::unexpected(read_error(bhttp::error::body_limit));
    co_return *got;
  }

  asio::awaitable<ErrorCode> respond(Response response) override {
    Responding now = respond_now(std::move(response));
    if (now.done()) co_return now.error;
    co_return co_await std::move(now.rest);
  }

  asio::awaitable<ErrorCode> respond_text(
      unsigned status, std::span<const std::pair<std::string, std::string>> headers,
      std::string body) override {
    Responding now = respond_text_now(status, headers, std::move(body));
    if (now.done()) co_return now.error;
    co_return co_await std::move(now.rest);
  }

  // The usual answer is written straight from its parts, with no field set
  // made and freed for it; any other as the Response made of them.
  Responding respond_text_now(unsigned status,
                              std::span<const std::pair<std::string, std::string>> headers,
                              std::string body) override {
    if (!plain_answer(status, headers)) {
      return respond_now(response_of(status, headers, std::move(body)));
    }
    if (!begin_answer()) return {bhttp::error::unexpected_body, {}};
    std::string& head = head_scratch();
    head.clear();
    append_response_head(status, headers, !keep_, body.size(), head);
    return send_whole(head, std::move(body));
  }

  asio::awaitable<ErrorCode> start_chunks(ResponseHead head) override {
    head.erase(bhttp::field::content_length);
    head.erase(bhttp::field::transfer_encoding);
    Responding now = start(std::move(head), Mode::Chunked, {}, false);
    if (now.done()) co_return now.error;
    co_return co_await std::move(now.rest);
  }

  asio::awaitable<ErrorCode> relay_head(ResponseHead head, std::string_view first,
                                        bool last) override {
    const unsigned code = head.result_int();
    Mode mode = Mode::Chunked;
    // The first of each framing header, in one walk comparing the field
    // codes Beast stored (its header set's search compares names
    // case-blind at every node; repeated headers are kept in order).
    auto te = head.end();
    auto cl = head.end();
    for (auto it = head.begin(); it != head.end(); ++it) {
      if (it->name() == bhttp::field::transfer_encoding) {
        if (te == head.end()) te = it;
      } else if (it->name() == bhttp::field::content_length && cl == head.end()) {
        cl = it;
      }
    }
    if (head_method_ || (code >= 100 && code < 200) || code == 204 || code == 304) {
      mode = Mode::Empty;
    } else if (te != head.end()) {
      // Relayed as it came: the codings before chunked stay; the body is
      // expected to be framed as the last one says.
      if (!last_coding_chunked(head)) head.erase(bhttp::field::transfer_encoding);
      head.erase(bhttp::field::content_length);
    } else if (cl != head.end()) {
      std::uint64_t n = 0;
      const std::string_view text(cl->value().data(), cl->value().size());
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec == std::errc() && p == text.data() + text.size()) {
        mode = Mode::Sized;
        sized_left_ = n;
      } else {
        head.erase(bhttp::field::content_length);
      }
    }
    Responding now = start(std::move(head), mode, first, last);
    if (now.done()) co_return now.error;
    co_return co_await std::move(now.rest);
  }

  asio::awaitable<ErrorCode> write_chunk(std::string_view data) override {
    if (!answered_ || complete_) co_return bhttp::error::unexpected_body;
    if (data.empty() || mode_ == Mode::Empty) co_return ErrorCode{};
    co_return co_await write_body(data);
  }

  asio::awaitable<ErrorCode> finish_chunks() override {
    if (!answered_ || complete_) co_return bhttp::error::unexpected_body;
    complete_ = true;
    switch (mode_) {
      case Mode::Empty:
      case Mode::Raw:
        co_return ErrorCode{};
      case Mode::Sized:
        if (sized_left_ != 0) {
          // Short of its announced length: the client must see it cut off.
          keep_ = false;
          co_return bhttp::error::partial_message;
        }
        co_return ErrorCode{};
      case Mode::Chunked:
        break;
    }
    auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(kLastChunk), kTuple);
    (void)n;
    if (ec) keep_ = false;
    co_return ec;
  }

  asio::awaitable<std::expected<Upgraded, ErrorCode>> upgrade(ResponseHead head) override {
    if (answered_) co_return std::unexpected(bhttp::error::unexpected_body);
    answered_ = true;
    std::string written;
    append_response_head(head, written);
    auto [ec, n] = co_await asio::async_write(conn_->stream, asio::buffer(written), kTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec);
    upgraded_ = true;
    conn_->deadline.disarm();
    Upgraded out;
    out.buffered.assign(buffered(buffer_));
    buffer_.consume(buffer_.size());
    out.stream = std::move(conn_->stream);
    co_return out;
  }

  bool answered() const { return answered_; }
  bool complete() const { return complete_; }
  bool keep() const { return keep_ && complete_; }
  bool upgraded() const { return upgraded_; }
  // The connection drains what the client still sends before it closes.
  void linger() { conn_->linger = true; }

 private:
  // How the answer's body goes out: in chunks, as is up to an announced
  // length, as is up to the close (an HTTP/1.0 client), or not at all.
  enum class Mode { Chunked, Sized, Raw, Empty };

  // Answers once: false when the exchange already has. The connection's
  // keep decision for every answer is taken here: kept only when both sides
  // want it, the request body was read to its end and the server is not
  // shutting down.
  bool begin_answer() {
    if (answered_) return false;
    answered_ = true;
    keep_ = keep_alive();
    return true;
  }

  // A whole-body answer given as a Response: its head as the one writer
  // writes it (see codec.hpp), then the body, the way every whole-body
  // answer goes (send_whole).
  Responding respond_now(Response response) {
    if (!begin_answer()) return {bhttp::error::unexpected_body, {}};
    response.version(11);
    // A Connection field of the handler's is rewritten to say what happens;
    // without one an answer that closes says so in the writer's own line,
    // and a kept HTTP/1.1 answer says nothing.
    bool close = false;
    if (response.find(bhttp::field::connection) != response.end()) {
      response.keep_alive(keep_);
    } else {
      close = !keep_;
    }
    const unsigned code = response.result_int();
    // The length of the body, announced by the head's writer rather than
    // stored in the fields, when the handler set no framing field of its
    // own (the usual answer): what prepare_payload would write, without a
    // field made and freed for it.
    std::optional<std::uint64_t> length;
    if ((code >= 100 && code < 200) || code == 204 || code == 304) {
      // These answers never have a body, and 1xx and 204 must not announce
      // one; a 304 keeps the Content-Length it was given (that of the
      // representation), which is all it may carry.
      response.body().clear();
      response.erase(bhttp::field::transfer_encoding);
      if (code != 304) response.erase(bhttp::field::content_length);
    } else if (response.find(bhttp::field::content_length) == response.end() &&
               response.find(bhttp::field::transfer_encoding) == response.end()) {
      length = response.body().size();
    } else {
      response.prepare_payload();
    }
    std::string& head = head_scratch();
    head.clear();
    append_response_head(response.base(), head, length, close);
    return send_whole(head, std::move(response.body()));
  }

  // Sends a whole-body answer: `head` (the thread's scratch text) and then
  // `body`, which a HEAD request does not get (its Content-Length describes
  // the body a GET would get). A small body goes in the same text as the
  // head: one piece to send.
  Responding send_whole(std::string& head, std::string body) {
    constexpr std::size_t kJoined = 2048;
    if (head_method_) body.clear();
    if (body.size() <= kJoined) {
      head.append(body);
      body.clear();
    }
    return send_answer(head, std::move(body), true);
  }

  // The answer's head, with the body bytes already at hand, goes out in one
  // write (see send_answer).
  Responding start(ResponseHead head, Mode mode, std::string_view first, bool last) {
    if (!begin_answer()) return {bhttp::error::unexpected_body, {}};
    const std::string& out = prepare_start(std::move(head), mode, first, last);
    return send_answer(out, {}, false);
  }

  // Offers `head` and then `body` to the socket at once (see write_now):
  // when it takes them whole (the usual case) no coroutine is made and the
  // outcome is here; otherwise `rest` writes what is left, owning it (the
  // head is the thread's scratch text, reused before the rest runs). A
  // failed write ends the connection after the answer; `whole`: the answer
  // is complete once this write is.
  Responding send_answer(std::string_view head, std::string body, bool whole) {
    std::size_t sent = 0;
    if (auto done = write_now(head, body, sent)) {
      if (*done) keep_ = false;
      if (whole) complete_ = true;
      return {*done, {}};
    }
    std::string head_left;
    std::size_t body_from = 0;
    if (sent < head.size()) {
      head_left.assign(head.substr(sent));
    } else {
      body_from = sent - head.size();
    }
    return {ErrorCode{}, write_rest(std::move(head_left), std::move(body), body_from, whole)};
  }

  // The bytes of an answer's start (see start), in the thread's scratch text.
  const std::string& prepare_start(ResponseHead head, Mode mode, std::string_view first,
                                   bool last) {
    head.version(11);
    if (mode == Mode::Chunked) {
      if (http10_) {
        // An HTTP/1.0 client gets the bytes unframed, ended by the close.
        keep_ = false;
        mode = Mode::Raw;
        head.erase(bhttp::field::transfer_encoding);
      } else if (head.find(bhttp::field::transfer_encoding) == head.end()) {
        head.set(bhttp::field::transfer_encoding, "chunked");
      }
    }
    mode_ = mode;
    bhttp::response<bhttp::empty_body> res(std::move(head));
    res.keep_alive(keep_);
    std::string& out = head_scratch();
    out.clear();
    append_response_head(res.base(), out);
    if (!first.empty() && mode_ != Mode::Empty) append_body(out, first);
    if (last) {
      if (mode_ == Mode::Chunked) out.append(kLastChunk);
      if (mode_ == Mode::Sized && sized_left_ != 0) keep_ = false;
      complete_ = true;
    }
    if (mode_ == Mode::Empty) complete_ = true;
    return out;
  }

  // Offers `head` and then `body` to a plain socket in one gathered call,
  // without waiting: the outcome when that was the whole write (an answer
  // that fits the socket's send buffer), else nothing, with what the socket
  // took in `sent`; write_rest then sends the rest.
  std::optional<ErrorCode> write_now(std::string_view head, std::string_view body,
                                     std::size_t& sent) {
    sent = 0;
    auto& stream = conn_->stream;
    if (!stream.has_transport() || stream.is_tls() || !stream.socket().is_open()) {
      return std::nullopt;
    }
    auto now = send_now(stream.socket(), head, body);
    if (!now) return now.error();
    sent = *now;
    if (sent == head.size() + body.size()) return ErrorCode{};
    return std::nullopt;
  }

  // What send_answer could not write at once: the rest of the head (which may
  // hold the body), then the body from `body_from`.
  asio::awaitable<ErrorCode> write_rest(std::string head_left, std::string body,
                                        std::size_t body_from, bool whole) {
    const std::array<asio::const_buffer, 2> rest{
        asio::buffer(head_left), asio::buffer(body.data() + body_from, body.size() - body_from)};
    auto [ec, n] = co_await asio::async_write(conn_->stream, rest, kTuple);
    (void)n;
    if (ec) keep_ = false;
    if (whole) complete_ = true;
    co_return ec;
  }

  // Frames `data` for the body's mode onto `out`.
  void append_body(std::string& out, std::string_view data) {
    if (mode_ == Mode::Chunked) {
      append_chunk(data, out);
      return;
    }
    if (mode_ == Mode::Sized) {
      // Never more than announced: the rest would be read as a new answer.
      if (data.size() > sized_left_) {
        data = data.substr(0, static_cast<std::size_t>(sized_left_));
        keep_ = false;
      }
      sized_left_ -= data.size();
    }
    out.append(data);
  }

  asio::awaitable<ErrorCode> write_body(std::string_view data) {
    ErrorCode ec;
    if (mode_ == Mode::Chunked) {
      char line[kChunkLineMax];
      const auto pieces = chunk_pieces(data, line);
      const std::array<asio::const_buffer, 3> chunk{
          asio::buffer(pieces[0]), asio::buffer(pieces[1]), asio::buffer(pieces[2])};
      std::tie(ec, std::ignore) = co_await asio::async_write(conn_->stream, chunk, kTuple);
    } else {
      if (mode_ == Mode::Sized) {
        if (data.size() > sized_left_) {
          data = data.substr(0, static_cast<std::size_t>(sized_left_));
          keep_ = false;
        }
        sized_left_ -= data.size();
        if (data.empty()) co_return ErrorCode{};
      }
      std::tie(ec, std::ignore) =
          co_await asio::async_write(conn_->stream, asio::buffer(data), kTuple);
    }
    if (ec) keep_ = false;
    co_return ec;
  }

  // A body of known length: what is buffered first, then straight from the
  // stream into `out`.
  asio::awaitable<std::expected<std::size_t, ErrorCode>> read_sized(std::span<char> out) {
    if (out.size() > remaining_) out = out.first(static_cast<std::size_t>(remaining_));
    if (buffer_.size() > 0) {
      const std::size_t n = std::min(out.size(), buffer_.size());
      std::memcpy(out.data(), buffered(buffer_).data(), n);
      buffer_.consume(n);
      remaining_ -= n;
      co_return n;
    }
    auto [ec, n] =
        co_await conn_->stream.async_read_some(asio::buffer(out.data(), out.size()), kTuple);
    if (ec == asio::error::eof) co_return std::unexpected(bhttp::error::partial_message);
    if (ec) co_return std::unexpected(ec);
    remaining_ -= n;
    co_return n;
  }

  asio::awaitable<std::expected<std::size_t, ErrorCode>> read_chunked(std::span<char> out) {
    for (;;) {
      if (buffer_.size() > 0) {
        auto step = decoder_.put(buffered(buffer_), out);
        if (!step) co_return std::unexpected(bhttp::error::bad_chunk);
        buffer_.consume(step->consumed);
        if (step->produced > 0 || decoder_.done()) co_return step->produced;
      }
      auto [ec, n] = co_await conn_->stream.async_read_some(buffer_.prepare(kReadStep), kTuple);
      if (ec == asio::error::eof) co_return std::unexpected(bhttp::error::partial_message);
      if (ec) co_return std::unexpected(ec);
      buffer_.commit(n);
    }
  }

  // The connection stays open only for a complete exchange that both sides
  // want to keep, and not once the server is shutting down.
  bool keep_alive() const { return client_keeps_ && body_done() && !conn_->shutdown; }

  // Whether the client's Connection header (and version) keep the
  // connection open.
  static bool client_keeps(const RequestHead& head) {
    bool close = false;
    bool keep = false;
    for (auto it = head.find(bhttp::field::connection);
         it != head.end() && it->name() == bhttp::field::connection; ++it) {
      for (const auto token : bhttp::token_list{it->value()}) {
        if (boost::beast::iequals(token, "close")) close = true;
        if (boost::beast::iequals(token, "keep-alive")) keep = true;
      }
    }
    return head.version() >= 11 ? !close : keep && !close;
  }

  std::shared_ptr<Server::Connection> conn_;
  boost::beast::flat_buffer& buffer_;
  RequestHead& head_;
  RequestFraming framing_;
  clock::time_point head_time_;
  // The handler's last read_clock; the earliest instant while it took none
  // (the exchange has room for one instant more, not for an optional one).
  clock::time_point reading_ = clock::time_point::min();
  // Of the head, noted when the exchange is made: the handler may take it.
  bool head_method_;
  bool http10_;
  bool client_keeps_;
  bool expects_continue_;
  ChunkedDecoder decoder_;
  std::uint64_t remaining_ = 0;
  ErrorCode failed_;
  std::optional<std::uint64_t> limit_;
  std::optional<clock::time_point> deadline_;
  std::uint64_t read_ = 0;
  std::uint64_t sized_left_ = 0;
  Mode mode_ = Mode::Chunked;
  bool continued_ = false;
  bool answered_ = false;
  bool complete_ = false;
  bool keep_ = false;
  bool upgraded_ = false;
};

// The answer to a request refused before any handler saw it; the connection
// closes after it.
asio::awaitable<void> answer_refusal(Server::Connection& c, const RequestRefusal& refusal) {
  std::string body(refusal.reason);
  body.push_back('\n');
  ResponseHead head;
  head.result(refusal.status);
  head.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  head.set(bhttp::field::content_length, std::to_string(body.size()));
  head.set(bhttp::field::connection, "close");
  std::string out;
  append_response_head(head, out);
  out.append(body);
  auto [ec, n] = co_await asio::async_write(c.stream, asio::buffer(out), kTuple);
  (void)ec;
  (void)n;
}

}  // namespace

RequestState::~RequestState() {
  if (exchange_ != nullptr) static_cast<ExchangeImpl*>(exchange_)->~ExchangeImpl();
}

Exchange& RequestState::start(const std::shared_ptr<Server::Connection>& conn,
                              boost::beast::flat_buffer& buffer, RequestFraming framing,
                              clock::time_point head_time) {
  static_assert(sizeof(ExchangeImpl) <= kExchangeRoom);
  static_assert(alignof(ExchangeImpl) <= alignof(std::max_align_t));
  auto& c = *conn;
  c.idle = false;
  c.deadline.disarm();
  exchange_ = new (room_) ExchangeImpl(conn, buffer, head_, framing, head_time);
  return *exchange_;
}

Exchange* RequestState::begin_whole(const std::shared_ptr<Server::Connection>& conn,
                                    boost::beast::flat_buffer& buffer,
                                    clock::time_point head_time) {
  const std::size_t size = read_whole_head(buffered(buffer), head_);
  if (size == 0) return nullptr;
  auto framing = frame_request(head_);
  if (!framing) {
    // Refused: serve_request reads it again and answers why.
    head_ = RequestHead();
    return nullptr;
  }
  buffer.consume(size);
  return &start(conn, buffer, *framing, head_time);
}

std::optional<clock::time_point> RequestState::last_reading() const {
  if (exchange_ == nullptr) return std::nullopt;
  return static_cast<const ExchangeImpl*>(exchange_)->last_reading();
}

RequestState::After RequestState::after_handler() {
  auto& exchange = *static_cast<ExchangeImpl*>(exchange_);
  if (exchange.upgraded()) return After::Close;
  if (!exchange.answered()) return After::Unanswered;
  // Whatever of the request is still unread is drained before the close, so
  // the client reads the answer rather than a reset.
  if (!exchange.body_done()) exchange.linger();
  return exchange.keep() ? After::Keep : After::Close;
}

asio::awaitable<void> RequestState::answer_unanswered() {
  Response internal{bhttp::status::internal_server_error, 11};
  co_await exchange_->respond(std::move(internal));
}

// Reads one request head as it arrives and lets the handler answer;
// whether the connection stays open for another request.
asio::awaitable<bool> serve_request(const std::shared_ptr<Server::Connection>& conn,
                                    boost::beast::flat_buffer& buffer, RequestTurn& turn) {
  auto& c = *conn;
  HeadScanner scanner;
  std::size_t head_size = 0;
  // Whether the head's bytes were waited for after the turn's clock reading.
  bool waited = false;
  for (;;) {
    auto found = scanner.scan(buffered(buffer));
    if (!found) {
      c.idle = false;
      c.deadline.disarm();
      turn.failure = bhttp::error::bad_value;
      co_await answer_refusal(c, found.error());
      c.linger = true;
      co_return false;
    }
    if (*found > 0) {
      head_size = *found;
      break;
    }
    waited = true;
    auto [ec, n] = co_await c.stream.async_read_some(buffer.prepare(kReadStep), kTuple);
    buffer.commit(n);
    if (ec) {
      // Closed between requests, timed out or shut down is a clean end; a
      // protocol error or a client gone mid-head is not.
      const bool between = ec == asio::error::eof && buffer.size() == 0;
      if (!between && ec != asio::error::operation_aborted && !c.deadline.expired() &&
          !c.shutdown) {
        turn.failure = ec == asio::error::eof ? ErrorCode(bhttp::error::partial_message) : ec;
      }
      co_return false;
    }
  }
  c.idle = false;
  c.deadline.disarm();

  RequestState state;
  auto parsed = parse_request_head(buffered(buffer).substr(0, head_size), state.head_);
  buffer.consume(head_size);
  std::expected<RequestFraming, RequestRefusal> framing =
      parsed ? frame_request(state.head_) : std::unexpected(parsed.error());
  if (!framing) {
    turn.failure = bhttp::error::bad_value;
    co_await answer_refusal(c, framing.error());
    c.linger = true;
    co_return false;
  }

  // The turn's reading serves as the head's arrival unless the head was
  // still being waited for then.
  const clock::time_point head_time = waited ? clock::now() : turn.read_at;
  Exchange& exchange = state.start(conn, buffer, *framing, head_time);
  std::optional<asio::awaitable<void>> rest = turn.handler.start(exchange);
  if (rest) co_await std::move(*rest);
  const auto after = state.after_handler();
  if (after == RequestState::After::Unanswered) {
    co_await state.answer_unanswered();
    co_return false;
  }
  co_return after == RequestState::After::Keep;
}

}  // namespace detail

asio::awaitable<ErrorCode> Exchange::respond_text(
    unsigned status, std::span<const std::pair<std::string, std::string>> headers,
    std::string body) {
  Response response = detail::response_of(status, headers, std::move(body));
  co_return co_await respond(std::move(response));
}

Exchange::Responding Exchange::respond_text_now(
    unsigned status, std::span<const std::pair<std::string, std::string>> headers,
    std::string body) {
  return {ErrorCode{}, respond_text(status, headers, std::move(body))};
}

bool malformed_body(const stream::StreamError& error) {
  using Kind = stream::StreamError::Kind;
  return error.kind == Kind::InvalidData || error.kind == Kind::UnexpectedEof;
}

asio::awaitable<stream::StreamResult<std::string>> read_body(Exchange& exchange,
                                                             std::uint64_t limit) {
  exchange.set_body_limit(limit);
  std::string body;
  // A request without a body (most of them) needs no room for one.
  if (exchange.body_done()) co_return body;
  // Read straight into the string: no buffer of its own in the frame.
  constexpr std::size_t kStep = 16 * 1024;
  for (;;) {
    const std::size_t before = body.size();
    body.resize(before + kStep);
    auto n = co_await exchange.read_some(std::span<char>(body.data() + before, kStep));
    if (!n) co_return std::unexpected(n.error());
    body.resize(before + *n);
    if (*n == 0) break;
  }
  co_return body;
}

}  // namespace qor::net::http1
