#pragma once
// Decoding one received reply or stream frame of a control-plane call (the bytes
// of one gRPC message, its length prefix already removed). A reply that does not
// decode becomes the status internal (code 13) with the decode error's text as its
// message; the partly read message is dropped.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/codec.hpp"

namespace qor::proto {

struct ReplyStatus {
  static constexpr std::int32_t kInternal = 13;
  std::int32_t code = kInternal;
  std::string message;
};

template <ProtoMessage T>
std::expected<T, ReplyStatus> decode_reply(std::string_view bytes) {
  auto msg = decode<T>(bytes);
  if (!msg) return std::unexpected(ReplyStatus{ReplyStatus::kInternal, msg.error().display()});
  return std::move(*msg);
}

}  // namespace qor::proto
