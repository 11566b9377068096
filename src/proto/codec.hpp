#pragma once
// The proto3 codec of the control protocol: encode, encoded length and decode of
// any message that has a field table (see protocol/wire.hpp for how to write one).
//
//   std::string bytes = qor::proto::encode(spec);
//   auto back = qor::proto::decode<control::EnvironmentSpec>(bytes);
//   if (!back) log(back.error().display());
//
// Encoding never fails. Decoding reads one whole message with a nesting budget of
// 100; on failure the partly read value is dropped and the error names every
// (message, field) pair on the way out, innermost first.
//
// This header is light on purpose: the codec machinery lives in codec.cpp and works
// on type-erased field tables, so including a message header does not instantiate
// the codec.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor::proto {

namespace wire {
struct MessageDesc;
}

// Declares the field table accessor of a message type. Put it right after the
// struct, in the struct's namespace; define it where the table is written.
#define QOR_PROTO_MESSAGE(Type) const ::qor::proto::wire::MessageDesc& proto_descriptor(const Type*)

// A message type: a plain struct with a field table found by argument-dependent
// lookup of proto_descriptor(const T*).
template <class T>
concept ProtoMessage = requires(const T* p) {
  { proto_descriptor(p) } -> std::same_as<const wire::MessageDesc&>;
};

template <ProtoMessage T>
const wire::MessageDesc& descriptor_of() {
  return proto_descriptor(static_cast<const T*>(nullptr));
}

// A failed decode. display() is the fixed text:
//   "failed to decode Protobuf message: " + "Message.field: " per level + description
class DecodeError {
 public:
  struct Frame {
    std::string_view message;
    std::string_view field;
  };

  DecodeError() = default;
  explicit DecodeError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }
  // (message, field) pairs, innermost first. Field names are reported as the
  // error text shows them (a field named "type" reads "r#type").
  const std::vector<Frame>& path() const { return path_; }
  std::string display() const;

  void push(std::string_view message, std::string_view field) { path_.push_back({message, field}); }

 private:
  std::string description_;
  std::vector<Frame> path_;
};

// Encoding into a caller's fixed buffer that is too small.
struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string display() const;
};

namespace wire {
std::string_view message_name(const MessageDesc& desc);
std::size_t encoded_len(const MessageDesc& desc, const void* msg);
void encode_append(const MessageDesc& desc, const void* msg, std::string& out);
std::expected<std::size_t, EncodeError> encode_into(const MessageDesc& desc, const void* msg,
                                                    std::span<char> out);
// Merges the fields of bytes into msg (top-level budget 100). On failure msg holds
// a partly merged value that callers must drop.
std::optional<DecodeError> merge(const MessageDesc& desc, void* msg, std::string_view bytes);
}  // namespace wire

// The package's name of a message type, e.g. "EnvironmentSpec".
template <ProtoMessage T>
std::string_view message_name() {
  return wire::message_name(descriptor_of<T>());
}

// Exact number of bytes encode() produces.
template <ProtoMessage T>
std::size_t encoded_len(const T& msg) {
  return wire::encoded_len(descriptor_of<T>(), &msg);
}

// Appends the encoding of msg to out.
template <ProtoMessage T>
void encode_append(const T& msg, std::string& out) {
  wire::encode_append(descriptor_of<T>(), &msg, out);
}

template <ProtoMessage T>
std::string encode(const T& msg) {
  std::string out;
  wire::encode_append(descriptor_of<T>(), &msg, out);
  return out;
}

// Writes the encoding into out when it fits; otherwise writes nothing and reports
// the required and the available size.
template <ProtoMessage T>
std::expected<std::size_t, EncodeError> encode_into(const T& msg, std::span<char> out) {
  return wire::encode_into(descriptor_of<T>(), &msg, out);
}

// Merges bytes into an existing value, field by field (repeated nested messages
// merge, lists append, scalars are replaced).
template <ProtoMessage T>
std::optional<DecodeError> merge(T& msg, std::string_view bytes) {
  return wire::merge(descriptor_of<T>(), &msg, bytes);
}

template <ProtoMessage T>
std::expected<T, DecodeError> decode(std::string_view bytes) {
  T msg{};
  if (auto err = wire::merge(descriptor_of<T>(), &msg, bytes))
    return std::unexpected(std::move(*err));
  return msg;
}

}  // namespace qor::proto
