#include "ingress/proxy/forward.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_block.hpp"
#include "ingress/forward/hop_headers.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/proxy/bridge.hpp"
#include "net/http1/codec.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::proxy {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using pipeline::Reply;
using upstream::IngressStream;
using upstream::RequestCall;

namespace {

constexpr std::string_view kLogTarget = "data_plane_gateway::ingress::server";
// Read size from the environment's stream.
constexpr std::size_t kReadChunk = 65536;
// A whole answer body up to this size goes back as one Reply (with its
// length); anything larger, unframed by a length or still arriving is
// streamed.
constexpr std::size_t kInlineBody = 65536;
constexpr std::size_t kHeaderLimit = 64 * 1024;

Reply bad_gateway(std::string text) { return pipeline::plain(502, std::move(text)); }

Reply answered(unsigned status) {
  Reply r = pipeline::empty(status);
  r.answered = true;
  return r;
}

// Framing and connection handling belong to each hop: the client's
// connection keeps its own.
bool connection_scoped(std::string_view name) {
  return pipeline::ascii_iequals(name, "content-length") ||
         pipeline::ascii_iequals(name, "transfer-encoding") ||
         pipeline::ascii_iequals(name, "connection") || pipeline::ascii_iequals(name, "keep-alive");
}

// Reads from the environment's stream into `in`, after what is there.
struct UpstreamReader {
  IngressStream& stream;
  std::string in;
  std::size_t pos = 0;
  bool eof = false;

  std::size_t available() const { return in.size() - pos; }
  asio::const_buffer pending() const { return asio::buffer(in.data() + pos, in.size() - pos); }
  asio::awaitable<std::optional<pipeline::StreamError>> fill() {
    // Only the unread rest is kept.
    if (pos > 0) {
      in.erase(0, pos);
      pos = 0;
    }
    const std::size_t old = in.size();
    in.resize(old + kReadChunk);
    auto n = co_await stream.stream().read_some(std::span<char>(in.data() + old, kReadChunk));
    if (!n) {
      in.resize(old);
      co_return std::move(n.error());
    }
    in.resize(old + *n);
    if (*n == 0) eof = true;
    co_return std::nullopt;
  }
};

asio::awaitable<std::optional<pipeline::StreamError>> write_all(IngressStream& stream,
                                                                std::string_view data) {
  while (!data.empty()) {
    auto n = co_await stream.stream().write_some(std::span<const char>(data.data(), data.size()));
    if (!n) co_return std::move(n.error());
    data.remove_prefix(*n);
  }
  co_return std::nullopt;
}

// The client's body, reframed as the forwarded head announces it.
asio::awaitable<std::optional<std::string>> send_body(net::http1::Exchange& exchange,
                                                      IngressStream& stream, bool chunked,
                                                      bool& malformed) {
  base::ByteBlock buffer;
  for (;;) {
    auto n = co_await exchange.read_some(buffer.first(kReadChunk));
    if (!n) {
      malformed = net::http1::malformed_body(n.error());
      co_return fmt::format("request body: {}", n.error().message());
    }
    if (*n == 0) break;
    std::string_view data(buffer.data(), *n);
    std::optional<pipeline::StreamError> failed;
    if (chunked) {
      std::string framed;
      net::http1::append_chunk(data, framed);
      failed = co_await write_all(stream, framed);
    } else {
      failed = co_await write_all(stream, data);
    }
    if (failed) co_return failed->display();
  }
  if (chunked) {
    if (auto failed = co_await write_all(stream, net::http1::kLastChunk))
      co_return failed->display();
  }
  co_return std::nullopt;
}

using net::http1::ResponseReader;

// Parses the final answer head (1xx other than 101 skipped); the error's text
// on failure.
asio::awaitable<std::optional<std::string>> read_head(UpstreamReader& up, ResponseReader& reader) {
  for (;;) {
    if (up.available() > 0) {
      std::string_view in(up.in.data() + up.pos, up.available());
      auto done = reader.head(in);
      up.pos = up.in.size() - in.size();
      if (!done) co_return done.error().message();
      if (*done) co_return std::nullopt;
    }
    if (up.eof) co_return std::string("upstream closed before the response head");
    if (auto failed = co_await up.fill()) co_return failed->display();
  }
}

// Body bytes into `out`; the count, 0 at the end of the body, or an error text.
asio::awaitable<std::expected<std::size_t, std::string>> read_body(UpstreamReader& up,
                                                                   ResponseReader& reader,
                                                                   std::span<char> out) {
  for (;;) {
    if (reader.done()) co_return 0;
    if (up.available() > 0) {
      std::string_view in(up.in.data() + up.pos, up.available());
      auto got = reader.body(in, out);
      up.pos = up.in.size() - in.size();
      if (!got) co_return std::unexpected(got.error().message());
      if (*got > 0 || reader.done()) co_return *got;
    }
    if (up.eof) {
      auto ended = reader.end_of_stream();
      if (!ended)
        co_return std::unexpected(std::string("upstream body ended early: ") +
                                  ended.error().message());
      co_return 0;
    }
    if (auto failed = co_await up.fill()) co_return std::unexpected(failed->display());
  }
}

// The upgrade bridge: owns both ends until the relay ends; its result is
// discarded.
asio::awaitable<void> bridge(std::shared_ptr<async::Event> cancel, RelayEnds ends) {
  auto result = co_await relay_until_cancelled(std::move(cancel), std::move(ends));
  (void)result;
}

}  // namespace

void inject_trace(const observability::trace::SpanContext& span, pipeline::Fields& fields) {
  pipeline::inject_trace(span, fields);
}

asio::awaitable<Reply> proxy_http(RequestCall& call, pipeline::RequestHead head,
                                  IngressStream opened, ForwardOptions options) {
  net::http1::Exchange* exchange = call.exchange;
  if (exchange == nullptr) co_return bad_gateway("client connection is not available");
  auto stream = std::make_shared<IngressStream>(std::move(opened));
  const bool upgrade_requested = head.find(bhttp::field::upgrade) != head.end();
  const bool head_request = head.method() == bhttp::verb::head;
  // What the client's head announces decides the body; the forwarded head
  // says the same.
  const bool chunked = forward::last_coding_chunked(head);
  const bool has_body = chunked || (head.find(bhttp::field::content_length) != head.end() &&
                                    head[bhttp::field::content_length] != "0");
  // The body is sent without waiting for a go-ahead.
  head.erase(bhttp::field::expect);
  if (options.strip_hop_by_hop) {
    // The body keeps the framing the client gave it, codings included.
    forward::strip_hop_by_hop_keep_framing(head);
  }
  // The environment continues the request's trace under the ingress's span.
  if (call.span.valid()) inject_trace(call.span, head);
  call.frame.deadline.forwarded();

  std::string wire;
  net::http1::append_request_head(head, wire);
  if (auto failed = co_await write_all(*stream, wire)) co_return bad_gateway(failed->display());
  if (has_body && !exchange->body_done()) {
    bool malformed = false;
    if (auto failed = co_await send_body(*exchange, *stream, chunked, malformed)) {
      // A body the client framed wrongly or cut short is its own fault; the
      // environment's stream is dropped with the half-sent request.
      if (malformed) co_return pipeline::plain(400, "malformed request body");
      co_return bad_gateway(*failed);
    }
  }

  UpstreamReader up{*stream, {}, 0, false};
  ResponseReader reader(head_request, kHeaderLimit);
  if (auto failed = co_await read_head(up, reader)) co_return bad_gateway(*failed);
  auto& answer = reader.get();
  answer.erase("x-qor-error-code");
  if (options.strip_hop_by_hop) {
    forward::strip_hop_by_hop_keep_framing(answer);
  }
  const unsigned status = answer.result_int();

  if (status == 101 && upgrade_requested) {
    net::http1::ResponseHead switching;
    switching.result(bhttp::status::switching_protocols);
    for (const auto& field : answer) switching.insert(field.name_string(), field.value());
    auto client = co_await exchange->upgrade(std::move(switching));
    if (!client) co_return answered(101);
    RelayEnds ends;
    ends.client = std::move(client->stream);
    ends.client_early = std::move(client->buffered);
    // Bytes the environment sent right after its 101 belong to the bridge.
    ends.environment_early = up.in.substr(up.pos);
    auto cancel = stream->route_cancelled();
    ends.environment = std::move(stream);
    // The bridge outlives the request; whatever it throws ends it only.
    call.tasks.spawn(co_await asio::this_coro::executor,
                     bridge(std::move(cancel), std::move(ends)));
    co_return answered(101);
  }

  // The answer keeps its framing: the head goes out with the environment's
  // Content-Length or Transfer-Encoding.
  auto relayed_head = [&] {
    net::http1::ResponseHead out;
    out.result(status);
    for (const auto& field : answer) {
      if (pipeline::ascii_iequals(field.name_string(), "connection") ||
          pipeline::ascii_iequals(field.name_string(), "keep-alive"))
        continue;
      out.insert(field.name_string(), field.value());
    }
    return out;
  };
  if (head_request || status < 200 || status == 204 || status == 304) {
    // No body follows: the head alone, its headers as they came.
    auto ec = co_await exchange->relay_head(relayed_head(), {}, true);
    (void)ec;
    co_return answered(status);
  }

  // A small answer that announces a length within the inline bound goes
  // back as a Reply (with that length); everything else is relayed.
  std::string body;
  base::ByteBlock chunk;
  const auto announced = reader.content_length();
  const bool answer_chunked = answer.find(bhttp::field::transfer_encoding) != answer.end();
  const bool inline_body = !answer_chunked && announced && *announced <= kInlineBody;
  if (inline_body) {
    while (!reader.done()) {
      auto n = co_await read_body(up, reader, chunk.first(kReadChunk));
      if (!n) co_return bad_gateway(std::move(n.error()));
      if (*n == 0 && reader.done()) break;
      body.append(chunk.data(), *n);
    }
    Reply reply;
    reply.status = status;
    for (const auto& field : answer) {
      if (connection_scoped(field.name_string())) continue;
      reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.body = std::move(body);
    co_return reply;
  }

  std::size_t first = 0;
  if (up.available() > 0 && !reader.done()) {
    // Body bytes that came with the head go out in the same write.
    auto n = co_await read_body(up, reader, chunk.first(kReadChunk));
    if (n) first = *n;
  }
  if (auto ec = co_await exchange->relay_head(relayed_head(), std::string_view(chunk.data(), first),
                                              reader.done()))
    co_return answered(status);
  if (reader.done()) co_return answered(status);
  for (;;) {
    auto n = co_await read_body(up, reader, chunk.first(kReadChunk));
    if (!n) {
      // Cut off: without the last chunk the client sees a broken answer
      // and the connection closes.
      QOR_DEBUG(kLogTarget, "upstream HTTP connection closed", {"error", n.error()},
                {"upstream", std::string("environment")});
      co_return answered(status);
    }
    if (*n > 0) {
      if (auto ec = co_await exchange->write_chunk(std::string_view(chunk.data(), *n)))
        co_return answered(status);
    }
    if (reader.done()) break;
  }
  auto ec = co_await exchange->finish_chunks();
  (void)ec;
  co_return answered(status);
}

}  // namespace qor::ingress::proxy
