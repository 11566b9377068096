#pragma once
// What every control-plane service client shares: the request wrapper, the
// typed reply of a unary call, the frame stream of a server-streaming call, and
// the client base that holds the channel and the call settings.
//
// A client is cheap (a channel handle and its settings): build one per call on
// the channel held for the peer, and drop it when the call ends. Calls add no
// time-out, retry or compression of their own; a status from the peer or the
// transport comes back unchanged.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "net/grpc/call.hpp"
#include "net/grpc/caller.hpp"
#include "net/grpc/channel.hpp"
#include "proto/codec.hpp"

namespace qor::control::clients {

namespace grpc = ::qor::net::grpc;
using ::qor::proto::DecodeError;

// A request message with the metadata the caller sets (trace context,
// grpc-timeout). The caller identity is stamped by the channel's interceptor.
template <class Message>
struct Request {
  Message message;
  grpc::Metadata metadata;
};

// The path-and-description part of a decode error's display text: what follows
// "failed to decode Protobuf message: ", which the call layer puts in front.
std::string decode_description(const DecodeError& error);

// Decodes one reply message with our codec.
template <class Message>
struct MessageDecoder {
  [[nodiscard]] std::expected<Message, std::string> operator()(std::string_view bytes) const {
    auto decoded = qor::proto::decode<Message>(bytes);
    if (!decoded) return std::unexpected(decode_description(decoded.error()));
    return std::move(*decoded);
  }
};

// A unary reply: the response headers with the trailers merged in, and the
// first reply message.
template <class Reply>
using UnaryReply = grpc::TypedUnaryReply<Reply>;

template <class Reply>
using UnaryResult = boost::asio::awaitable<grpc::Result<UnaryReply<Reply>>>;

// The frames of a server stream, decoded one at a time as they are asked for.
// next() gives a frame, nullopt at the end, or one status, after which it
// reports the end. Dropping it before its end cancels the HTTP/2 stream.
template <class Frame>
using FrameStream = grpc::TypedReplyStream<Frame, MessageDecoder<Frame>>;

// An opened server stream: the response headers only, and the frames.
template <class Frame>
struct StreamReply {
  grpc::Metadata metadata;
  FrameStream<Frame> stream;
};

template <class Frame>
using StreamResult = boost::asio::awaitable<grpc::Result<StreamReply<Frame>>>;

// The channel of an intercepted pair (grpc::intercept): a handle on
// the same connection whose requests pass through the pair's caller, which
// stamps "qor-component" (and "qor-node-id-bin" for a node) in network mode and
// nothing in mTLS mode. A refusal ends the call with the caller's status.
grpc::Channel intercepted(const grpc::Intercepted<grpc::Channel>& pair);

// The channel and settings of one client object.
class ServiceClient {
 public:
  // `channel` is the peer's channel, already carrying its interceptor if any.
  explicit ServiceClient(grpc::Channel channel, grpc::CallOptions options = {})
      : channel_(std::move(channel)), options_(options) {}
  // The peer's channel paired with the process's caller identity.
  explicit ServiceClient(const grpc::Intercepted<grpc::Channel>& pair,
                         grpc::CallOptions options = {})
      : ServiceClient(intercepted(pair), options) {}

  const grpc::Channel& channel() const { return channel_; }
  const grpc::CallOptions& options() const { return options_; }

 protected:
  grpc::Channel channel_;
  grpc::CallOptions options_;
};

// The settings of the two directory-stream clients: frames up to 64 MiB.
inline grpc::CallOptions directory_stream_options() {
  grpc::CallOptions o;
  o.receive_limit = grpc::kDirectoryReceiveLimit;
  return o;
}

}  // namespace qor::control::clients
