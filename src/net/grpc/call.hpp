#pragma once
// The gRPC call frame: unary and server-streaming calls on a Channel, with
// messages as encoded bytes. Typed helpers that plug in a message codec sit
// at the end of this header.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/grpc/channel.hpp"
#include "net/grpc/codec.hpp"
#include "net/grpc/status.hpp"

namespace qor::net::grpc {

enum class MethodKind : std::uint8_t { Unary, ServerStreaming };

// The constants of one remote method.
struct Method {
  std::string_view service;  // "qor.control.v1.NodeService"
  std::string_view name;     // "CreateSnapshot"
  std::string_view path;     // "/qor.control.v1.NodeService/CreateSnapshot"
  MethodKind kind = MethodKind::Unary;
  MethodIdentity identity() const { return {service, name}; }
};

// Settings of one client object; fixed when it is built.
struct CallOptions {
  // Largest accepted reply message, counted as its encoded length.
  std::size_t receive_limit = kDefaultReceiveLimit;
};

// The request of one call: the encoded request message and the metadata the
// caller sets (trace context, grpc-timeout, ...).
struct CallRequest {
  std::string message;
  Metadata metadata;
};

// Checks (and usually keeps) the first reply message while the call still
// runs: a description of the decode fault, or nullopt when it decoded.
using FirstMessageCheck = std::function<std::optional<std::string>(std::string_view message)>;

struct UnaryReply {
  Metadata metadata;  // response headers with the trailers merged in
  std::string message;
};

// The reply messages of a server-streaming call. Move-only; dropping it before
// its end resets the HTTP/2 stream with CANCEL.
class ReplyStream {
 public:
  ReplyStream();
  ReplyStream(ReplyStream&&) noexcept;
  ReplyStream& operator=(ReplyStream&&) noexcept;
  ~ReplyStream();

  // The next message; nullopt at the end. A failure is reported once, and
  // every later call reports the end.
  boost::asio::awaitable<Result<std::optional<std::string>>> next();

  struct State;
  explicit ReplyStream(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct StreamingReply {
  Metadata metadata;  // response headers only
  ReplyStream stream;
};

// One unary call. `check` (optional) runs on the first message before the
// rest of the body is drained; its fault ends the call with INTERNAL
// "failed to decode Protobuf message: ...".
boost::asio::awaitable<Result<UnaryReply>> unary_call(const Channel& channel, const Method& method,
                                                      CallRequest request, CallOptions options = {},
                                                      FirstMessageCheck check = {});

// One server-streaming call; returns once the response headers arrived.
boost::asio::awaitable<Result<StreamingReply>> server_streaming_call(const Channel& channel,
                                                                     const Method& method,
                                                                     CallRequest request,
                                                                     CallOptions options = {});

// ---- typed helpers ------------------------------------------------------------
// `Encode`: std::string(const Req&). `Decode`: std::expected<Reply, std::string>(std::string_view),
// the error being the codec's description of the fault.

template <class Reply>
struct TypedUnaryReply {
  Metadata metadata;
  Reply message;
};

template <class Reply, class Decode>
boost::asio::awaitable<Result<TypedUnaryReply<Reply>>> typed_unary_call(
    const Channel& channel, const Method& method, std::string encoded_request, Metadata metadata,
    Decode decode, CallOptions options = {}) {
  std::optional<Reply> decoded;
  FirstMessageCheck check = [&decoded,
                             &decode](std::string_view bytes) -> std::optional<std::string> {
    auto r = decode(bytes);
    if (!r) return std::move(r.error());
    decoded = std::move(*r);
    return std::nullopt;
  };
  CallRequest request{std::move(encoded_request), std::move(metadata)};
  auto r = co_await unary_call(channel, method, std::move(request), options, std::move(check));
  if (!r) co_return std::unexpected(std::move(r.error()));
  TypedUnaryReply<Reply> reply{std::move(r->metadata), std::move(*decoded)};
  co_return reply;
}

// Decodes each frame of a ReplyStream when it is asked for.
template <class Reply, class Decode>
class TypedReplyStream {
 public:
  TypedReplyStream(ReplyStream stream, Decode decode)
      : stream_(std::move(stream)), decode_(std::move(decode)) {}

  boost::asio::awaitable<Result<std::optional<Reply>>> next() {
    std::optional<Reply> none;
    if (done_) co_return none;
    auto r = co_await stream_.next();
    if (!r) {
      done_ = true;
      co_return std::unexpected(std::move(r.error()));
    }
    if (!*r) {
      done_ = true;
      co_return none;
    }
    auto m = decode_(**r);
    if (!m) {
      done_ = true;
      stream_ = ReplyStream();  // cancels the HTTP/2 stream
      co_return std::unexpected(decode_failure(m.error()));
    }
    std::optional<Reply> frame(std::move(*m));
    co_return frame;
  }

 private:
  ReplyStream stream_;
  Decode decode_;
  bool done_ = false;
};

}  // namespace qor::net::grpc
