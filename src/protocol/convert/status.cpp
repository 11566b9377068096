/*
 * Names gRPC status codes, turns numbers into codes and looks up metadata values. The two value
 * lookups share one search and differ only in the kind of key they accept, so a given key can be
 * answered by at most one of them.
 */
#include "protocol/convert/status.hpp"

#include <array>

namespace qor::protocol {
namespace {

// Indexed by the code's number, so the order must follow StatusCode: entry 4 is DEADLINE_EXCEEDED.
constexpr std::array<std::string_view, 17> kNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

std::optional<std::string_view> first_value(const Metadata& metadata, std::string_view key) {
  // lower_bound: the first of the equal keys, which is the first one added.
  auto it = metadata.lower_bound(key);
  // When the key is absent, lower_bound stops at the next greater one, hence the comparison. The
  // returned view points into the map entry and must not outlive it.
  if (it == metadata.end() || it->first != key) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

std::string_view to_string(StatusCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view("UNKNOWN");
}

std::optional<StatusCode> status_code_from_number(std::int64_t number) {
  // The range is checked before the cast because the enum is one byte wide: 256 would otherwise
  // wrap to 0 and read as Ok.
  if (number < 0 || number > 16) return std::nullopt;
  return static_cast<StatusCode>(number);
}

bool is_binary_key(std::string_view key) { return key.ends_with("-bin"); }

std::optional<std::string_view> Status::text_value(std::string_view key) const {
  if (is_binary_key(key)) return std::nullopt;
  return first_value(metadata, key);
}

std::optional<std::string_view> Status::binary_value(std::string_view key) const {
  if (!is_binary_key(key)) return std::nullopt;
  return first_value(metadata, key);
}

}  // namespace qor::protocol
