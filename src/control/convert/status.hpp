#pragma once
// The status value of a gRPC call: code, message, details bytes and metadata.
//
// A plain value type with no transport behind it, so that conversions and
// readers of typed failures can build and inspect statuses without the call
// layer. Keys are lower-case gRPC metadata names; a key ending in "-bin" holds
// raw bytes (Base64 is the call layer's business on the wire), every other key
// holds printable ASCII text.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/grpc/status_code.hpp"

namespace qor::control::convert {

using ::qor::net::grpc::StatusCode;

// Ordered by key; the values of one key keep the order in which they were added
// (std::multimap inserts equal keys at the end of their run). Lookups take
// string views without allocating.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

// Whether `key` names a binary entry (ends in "-bin").
bool is_binary_key(std::string_view key);

struct Status {
  StatusCode code = StatusCode::Ok;
  std::string message;
  std::string details;  // opaque bytes; empty when there are none
  Metadata metadata;

  bool ok() const { return code == StatusCode::Ok; }

  // The first value of a text (non "-bin") key, or nullopt when the key is
  // absent or binary.
  std::optional<std::string_view> text_value(std::string_view key) const;
  // The first value of a "-bin" key, or nullopt when absent or not binary.
  std::optional<std::string_view> binary_value(std::string_view key) const;

  bool operator==(const Status&) const = default;
};

}  // namespace qor::control::convert
