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

namespace qor::protocol {

// The 17 gRPC status codes, numbered as gRPC numbers them.
enum class StatusCode : std::uint8_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The canonical upper-case name, e.g. "DEADLINE_EXCEEDED".
std::string_view to_string(StatusCode code);
// The code of a gRPC status number; nullopt outside 0..16.
std::optional<StatusCode> status_code_from_number(std::int64_t number);
constexpr std::int32_t number(StatusCode code) { return static_cast<std::int32_t>(code); }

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

}  // namespace qor::protocol
