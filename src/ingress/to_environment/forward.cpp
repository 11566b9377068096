#include "ingress/to_environment/forward.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_block.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/to_environment/byte_relay.hpp"
#include "ingress/to_upstream/hop_headers.hpp"
#include "net/http1/client_connection.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::to_environment {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using pipeline::Reply;
using services::IngressStream;
using services::RequestCall;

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

using net::http1::ClientConnection;
using net::http1::ConnectionFailure;

// What a failed write to the environment's stream says.
std::string write_failure(const ConnectionFailure& failure) {
  return failure.kind == ConnectionFailure::Kind::Stream ? failure.stream.display()
                                                         : failure.code.message();
}

// The client's body, reframed as the forwarded head announces it: each read
// goes out as it came, framed where it lies.
asio::awaitable<std::optional<std::string>> send_body(net::http1::Exchange& exchange,
                                                      ClientConnection& conn, bool& malformed) {
  static_assert(net::http1::kChunkRoomFront + kReadChunk + net::http1::kChunkRoomBack <=
                base::ByteBlock::kCapacity);
  base::ByteBlock buffer;
  char* const data = buffer.data() + net::http1::kChunkRoomFront;
  for (;;) {
    auto n = co_await exchange.read_some(std::span<char>(data, kReadChunk));
    if (!n) {
      malformed = net::http1::malformed_body(n.error());
      co_return fmt::format("request body: {}", n.error().message);
    }
    if (*n == 0) break;
    auto written = co_await conn.write_body_in_place(data, *n);
    if (!written) co_return write_failure(written.error());
  }
  auto finished = co_await conn.finish_body();
  if (!finished) co_return write_failure(finished.error());
  co_return std::nullopt;
}

// Parses the final answer head (1xx other than 101 skipped); the error's text
// on failure.
asio::awaitable<std::optional<std::string>> read_head(ClientConnection& conn) {
  auto read = co_await conn.read_head();
  if (read) co_return std::nullopt;
  switch (read.error().kind) {
    case ConnectionFailure::Kind::Stream:
      co_return read.error().stream.display();
    case ConnectionFailure::Kind::Ended:
      co_return std::string("upstream closed before the response head");
    case ConnectionFailure::Kind::Framing:
      break;
  }
  co_return read.error().code.message();
}

// Body bytes into `out`; the count, 0 at the end of the body, or why the
// body could not be read (its display text goes into the 502 and the log).
asio::awaitable<net::stream::StreamResult<std::size_t>> read_body(ClientConnection& conn,
                                                                  std::span<char> out) {
  // Bytes at hand are decoded without a frame for the read.
  auto n = conn.try_read_body(out);
  if (!n) n = co_await conn.read_body(out);
  if (*n) co_return **n;
  const auto& failure = n->error();
  switch (failure.kind) {
    case ConnectionFailure::Kind::Stream:
      co_return std::unexpected(failure.stream);
    case ConnectionFailure::Kind::Ended: {
      net::stream::StreamError early{net::stream::StreamError::Kind::UnexpectedEof,
                                     "upstream body ended early: " + failure.code.message(),
                                     nullptr};
      net::stream::StreamResult<std::size_t> failed = std::unexpected(std::move(early));
      co_return failed;
    }
    case ConnectionFailure::Kind::Framing:
      break;
  }
  net::stream::StreamError invalid{net::stream::StreamError::Kind::InvalidData,
                                   failure.code.message(), nullptr};
  net::stream::StreamResult<std::size_t> failed = std::unexpected(std::move(invalid));
  co_return failed;
}

// The upgrade relay: owns both ends until the relay ends; its result is
// discarded.
asio::awaitable<void> upgrade_relay(RelayEnds ends) {
  auto result = co_await relay_until_cancelled(std::move(ends));
  (void)result;
}

using AnswerHead = bhttp::response_header<>;

// The environment's 101 passed on to the client, whose connection then
// relays both ways with the environment's stream; the relay outlives the
// request, and whatever it throws ends it only.
asio::awaitable<Reply> switch_protocols(RequestCall& call, net::http1::Exchange& exchange,
                                        const AnswerHead& answer, ClientConnection& conn,
                                        std::shared_ptr<IngressStream> stream) {
  net::http1::ResponseHead switching;
  switching.result(bhttp::status::switching_protocols);
  for (const auto& field : answer) switching.insert(field.name_string(), field.value());
  auto client = co_await exchange.upgrade(std::move(switching));
  if (!client) co_return answered(101);
  RelayEnds ends;
  ends.client = std::move(client->stream);
  ends.client_early = std::move(client->buffered);
  // Bytes the environment sent right after its 101 belong to the relay.
  ends.environment_early = conn.take_buffered();
  ends.environment = std::move(stream);
  call.tasks.spawn(co_await asio::this_coro::executor, upgrade_relay(std::move(ends)));
  co_return answered(101);
}

// The answer's head as the client gets it when it is relayed: with the
// environment's Content-Length or Transfer-Encoding, without its
// connection handling.
net::http1::ResponseHead relayed_head(const AnswerHead& answer, unsigned status) {
  net::http1::ResponseHead out;
  out.result(status);
  for (const auto& field : answer) {
    if (pipeline::ascii_iequals(field.name_string(), "connection") ||
        pipeline::ascii_iequals(field.name_string(), "keep-alive"))
      continue;
    out.insert(field.name_string(), field.value());
  }
  return out;
}

// A small answer read whole, as a Reply that the client's connection frames.
Reply inline_reply(unsigned status, const AnswerHead& answer, std::string body) {
  Reply reply;
  reply.status = status;
  for (const auto& field : answer) {
    if (connection_scoped(field.name_string())) continue;
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(body);
  return reply;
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
  const auto framing = net::http1::body_framing(head);
  if (!framing) co_return pipeline::plain(400, "malformed request body");
  const bool has_body = framing->has_body();
  // The body is sent without waiting for a go-ahead.
  head.erase(bhttp::field::expect);
  if (options.strip_hop_by_hop) {
    // The body keeps the framing the client gave it, codings included.
    to_upstream::strip_hop_by_hop_keep_framing(head);
  }
  // The environment continues the request's trace under the ingress's span.
  if (call.span.valid()) inject_trace(call.span, head);
  call.frame.deadline.forwarded();

  ClientConnection::Options connection;
  connection.header_limit = kHeaderLimit;
  connection.min_read = kReadChunk;
  connection.max_read = kReadChunk;
  ClientConnection conn(*stream, connection);
  conn.begin(*framing, head_request);
  auto prepared = conn.prepare_head(head);
  if (!prepared) co_return bad_gateway(write_failure(prepared.error()));
  if (auto sent = co_await conn.send_prepared(); !sent)
    co_return bad_gateway(sent.error().display());
  if (has_body && !exchange->body_done()) {
    bool malformed = false;
    if (auto failed = co_await send_body(*exchange, conn, malformed); failed) {
      // A body the client framed wrongly or cut short is its own fault; the
      // environment's stream is dropped with the half-sent request.
      if (malformed) co_return pipeline::plain(400, "malformed request body");
      co_return bad_gateway(*failed);
    }
  }

  if (auto failed = co_await read_head(conn); failed) co_return bad_gateway(*failed);
  auto& reader = conn.reader();
  auto& answer = reader.get();
  answer.erase("x-qor-error-code");
  if (options.strip_hop_by_hop) {
    to_upstream::strip_hop_by_hop_keep_framing(answer);
  }
  const unsigned status = answer.result_int();

  if (status == 101 && upgrade_requested) {
    auto switched = switch_protocols(call, *exchange, answer, conn, std::move(stream));
    co_return co_await std::move(switched);
  }

  if (head_request || status < 200 || status == 204 || status == 304) {
    // No body follows: the head alone, its headers as they came.
    auto ec = co_await exchange->relay_head(relayed_head(answer, status), {}, true);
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
      auto n = co_await read_body(conn, chunk.first(kReadChunk));
      if (!n) co_return bad_gateway(n.error().display());
      if (*n == 0 && reader.done()) break;
      body.append(chunk.data(), *n);
    }
    co_return inline_reply(status, answer, std::move(body));
  }

  std::size_t first = 0;
  if (conn.buffered_bytes() > 0 && !reader.done()) {
    // Body bytes that came with the head go out in the same write.
    auto n = co_await read_body(conn, chunk.first(kReadChunk));
    if (n) first = *n;
  }
  if (auto ec = co_await exchange->relay_head(relayed_head(answer, status),
                                              std::string_view(chunk.data(), first), reader.done());
      ec)
    co_return answered(status);
  if (reader.done()) co_return answered(status);
  for (;;) {
    auto n = co_await read_body(conn, chunk.first(kReadChunk));
    if (!n) {
      // Cut off: without the last chunk the client sees a broken answer
      // and the connection closes.
      QOR_DEBUG(kLogTarget, "upstream HTTP connection closed", {"error", n.error().display()},
                {"upstream", std::string("environment")});
      co_return answered(status);
    }
    if (*n > 0) {
      if (auto ec = co_await exchange->write_chunk(std::string_view(chunk.data(), *n)); ec)
        co_return answered(status);
    }
    if (reader.done()) break;
  }
  auto ec = co_await exchange->finish_chunks();
  (void)ec;
  co_return answered(status);
}

}  // namespace qor::ingress::to_environment
