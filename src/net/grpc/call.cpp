#include "net/grpc/call.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/on_strand.hpp"
#include "async/race.hpp"

namespace qor::net::grpc {

namespace asio = boost::asio;
namespace h2 = qor::net::http2;
using asio::awaitable;

namespace {

// Request metadata under these names is never sent: the call sets them itself
// or they belong to the response.
constexpr std::string_view kReservedRequestKeys[] = {
    "te", "user-agent", "content-type", "grpc-status", "grpc-message", "grpc-message-type"};

// Response headers as metadata: binary entries are Base64-decoded. A binary
// value that does not decode is kept as it came, except status details,
// which are dropped (the status still ends the call).
Metadata metadata_from_headers(const h2::Headers& headers) {
  Metadata md;
  for (const auto& h : headers) {
    if (Metadata::is_binary_key(h.name)) {
      if (auto bytes = base64_decode(h.value))
        md.append(h.name, std::move(*bytes));
      else if (h.name != "grpc-status-details-bin")
        md.append(h.name, h.value);
    } else {
      md.append(h.name, h.value);
    }
  }
  return md;
}

// What opening a call leaves for the reading of the body: the stream, the
// response headers and the message reader.
struct OpenCall {
  h2::Stream stream;
  int http_status = 0;
  Metadata headers;
  MessageReader reader{0, {}};
  bool eof = false;
  // The body ended with this final status (trailers-only OK: nullopt = end).
  bool trailers_only_ok = false;
};

awaitable<Result<OpenCall>> open_call(const Channel& channel, const Method& method,
                                      CallRequest request, const CallOptions& options) {
  // A ready connection first.
  auto conn = co_await channel.ready();
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  // The method's identity travels with the request to the interceptor only.
  const MethodIdentity identity = method.identity();
  // The body: exactly one length-prefixed message.
  auto body = frame_message(request.message);
  if (!body) co_return std::unexpected(std::move(body.error()));
  request.message.clear();
  // The caller's metadata without the keys the call sets itself, then the
  // channel's interceptor (the caller identity), which may refuse the call.
  Metadata& md = request.metadata;
  for (auto key : kReservedRequestKeys) md.remove(key);
  if (channel.interceptor()) {
    if (auto refused = channel.interceptor()(md, identity))
      co_return std::unexpected(std::move(*refused));
  }
  std::optional<std::chrono::nanoseconds> timeout;
  if (const std::string* t = md.get("grpc-timeout")) timeout = parse_grpc_timeout(*t);

  h2::Request req;
  req.method = "POST";
  req.scheme = channel.options().scheme;
  req.authority = channel.options().authority;
  req.path = std::string(method.path);
  req.headers.reserve(md.size() + 2);
  req.headers.push_back({"content-type", "application/grpc"});
  req.headers.push_back({"te", "trailers"});
  for (const auto& [k, v] : md.entries())
    req.headers.push_back({k, Metadata::is_binary_key(k) ? base64_encode(v, false) : v});
  // The one message goes out with the headers; the request side ends after it.
  req.body = std::move(*body);
  req.end_stream = true;

  // Send, then wait for the response headers (bounded by grpc-timeout).
  OpenCall call;
  auto send_and_wait = [&]() -> awaitable<h2::Result<h2::ResponseHead>> {
    auto s = co_await (*conn)->open_stream(std::move(req));
    if (!s) co_return std::unexpected(std::move(s.error()));
    call.stream = std::move(*s);
    co_return co_await call.stream.response();
  };
  h2::Result<h2::ResponseHead> head;
  // A timeout too large for the clock never fires.
  constexpr auto kNever = std::chrono::hours(24 * 365 * 100);
  if (timeout && *timeout < kNever) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    timer.expires_after(*timeout);
    // The race runs on a strand of its own: on the shared multi-threaded
    // io_context both branches could otherwise finish on two threads at once.
    auto raced = co_await async::first_of(send_and_wait(),
                                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      Status s(Code::Cancelled, "Timeout expired");
      s.causes.push_back(Cause{Cause::Kind::RequestTimeout, "Timeout expired"});
      co_return std::unexpected(std::move(s));  // dropping call.stream resets it
    }
    head = std::move(std::get<0>(raced));
  } else {
    head = co_await send_and_wait();
  }
  if (!head) co_return std::unexpected(status_from_transport(head.error()));

  // The response headers: an encoding we cannot read, or a final status
  // already there (trailers-only), ends the call here.
  call.http_status = head->status;
  call.headers = metadata_from_headers(head->headers);
  if (const std::string* enc = call.headers.get("grpc-encoding"); enc && *enc != "identity") {
    Status s(Code::Unimplemented,
             fmt::format("Content is compressed with `{}` which isn't supported", *enc));
    s.metadata.append("grpc-accept-encoding", "identity");
    co_return std::unexpected(std::move(s));
  }
  if (call.headers.contains("grpc-status")) {
    Status s = status_from_map(call.headers);
    if (!s.ok()) co_return std::unexpected(std::move(s));
    call.trailers_only_ok = true;
    call.eof = true;
  }
  call.reader = MessageReader(options.receive_limit, http_status_line(call.http_status));
  co_return std::move(call);
}

// The next message of the body; nullopt when the body ended with an OK final
// status.
awaitable<Result<std::optional<std::string>>> next_message(OpenCall& call) {
  using R = Result<std::optional<std::string>>;
  for (;;) {
    if (auto m = call.reader.next()) {
      if (!*m) co_return std::unexpected(std::move(m->error()));
      co_return R(std::move(**m));
    }
    if (call.eof) {
      if (call.trailers_only_ok) co_return R(std::nullopt);
      if (auto e = call.reader.finish()) co_return std::unexpected(std::move(*e));
      Metadata trailers = metadata_from_headers(call.stream.trailers());
      Status final_status = trailers.contains("grpc-status") ? status_from_map(trailers)
                                                             : status_from_http(call.http_status);
      if (!final_status.ok()) co_return std::unexpected(std::move(final_status));
      co_return R(std::nullopt);
    }
    auto chunk = co_await call.stream.read();
    if (!chunk) co_return std::unexpected(status_from_transport(chunk.error()));
    if (!*chunk) {
      call.eof = true;
      continue;
    }
    call.reader.feed(**chunk);
  }
}

awaitable<Result<UnaryReply>> unary_on_connection(const Channel& channel, const Method& method,
                                                  CallRequest request, CallOptions options,
                                                  FirstMessageCheck check) {
  auto opened = co_await open_call(channel, method, std::move(request), options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  OpenCall& call = *opened;

  // The first message is the reply.
  auto first = co_await next_message(call);
  if (!first) {
    Status s = std::move(first.error());
    s.metadata.merge_replacing(call.headers);
    co_return std::unexpected(std::move(s));
  }
  if (!*first) co_return std::unexpected(Status(Code::Internal, "Missing response message."));
  if (check) {
    if (auto fault = check(**first)) co_return std::unexpected(decode_failure(*fault));
  }
  // Later messages are read and discarded, to reach the final status.
  for (;;) {
    auto more = co_await next_message(call);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) break;
  }
  // The reply's metadata: the headers with the trailers merged in.
  UnaryReply reply{std::move(call.headers), std::move(**first)};
  if (!call.trailers_only_ok)
    reply.metadata.merge_replacing(metadata_from_headers(call.stream.trailers()));
  co_return reply;
}

}  // namespace

awaitable<Result<UnaryReply>> unary_call(const Channel& channel, const Method& method,
                                         CallRequest request, CallOptions options,
                                         FirstMessageCheck check) {
  // The whole call runs on its connection's strand, where each stream
  // operation is a direct call rather than a hand-off of its own.
  auto conn = co_await channel.ready();
  if (conn) {
    asio::any_io_executor connection = (*conn)->executor();
    asio::any_io_executor current = co_await asio::this_coro::executor;
    if (current != connection) {
      // The connection's strand is over an io_context's executor when it
      // can be (no heap block per hand-off), otherwise over any executor.
      if (const auto* io = connection.target<asio::strand<asio::io_context::executor_type>>()) {
        auto reply = co_await async::on_strand(
            *io, unary_on_connection(channel, method, std::move(request), std::move(options),
                                     std::move(check)));
        co_return reply;
      }
      if (const auto* strand = connection.target<asio::strand<asio::any_io_executor>>()) {
        auto reply = co_await async::on_strand(
            *strand, unary_on_connection(channel, method, std::move(request), std::move(options),
                                         std::move(check)));
        co_return reply;
      }
    }
  }
  auto reply = co_await unary_on_connection(channel, method, std::move(request), std::move(options),
                                            std::move(check));
  co_return reply;
}

struct ReplyStream::State {
  OpenCall call;
  bool done = false;
};

ReplyStream::ReplyStream() = default;
ReplyStream::ReplyStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReplyStream::ReplyStream(ReplyStream&&) noexcept = default;
ReplyStream& ReplyStream::operator=(ReplyStream&&) noexcept = default;
ReplyStream::~ReplyStream() = default;

awaitable<Result<std::optional<std::string>>> ReplyStream::next() {
  using R = Result<std::optional<std::string>>;
  if (!state_ || state_->done) co_return R(std::nullopt);
  auto r = co_await next_message(state_->call);
  if (!r || !*r) {
    state_->done = true;
    // Whatever remains of the HTTP/2 stream is released (reset if still open).
    state_->call.stream = h2::Stream();
  }
  co_return r;
}

awaitable<Result<StreamingReply>> server_streaming_call(const Channel& channel,
                                                        const Method& method, CallRequest request,
                                                        CallOptions options) {
  auto opened = co_await open_call(channel, method, std::move(request), options);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Metadata headers = opened->headers;
  auto state = std::make_unique<ReplyStream::State>();
  state->call = std::move(*opened);
  StreamingReply reply{std::move(headers), ReplyStream(std::move(state))};
  co_return reply;
}

}  // namespace qor::net::grpc
