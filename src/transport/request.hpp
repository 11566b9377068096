#pragma once
// Correlation identifiers of one HTTP request: the request id (always present)
// and an optional operation id, read from and written to "x-request-id" and
// "x-operation-id".

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor::transport {

inline constexpr std::string_view REQUEST_ID = "x-request-id";
inline constexpr std::string_view OPERATION_ID = "x-operation-id";

// A header value that holds a control byte (below 0x20 other than tab, or 0x7F).
struct InvalidHeaderValue {
  std::string_view display() const { return "failed to parse header value"; }
};

// A fresh random UUID version 4, hyphenated lower-case (36 characters), from
// the operating system's secure random source.
std::string new_uuid_v4();

// A fresh random UUID version 4 for naming a request: from a generator of
// the calling thread, seeded once from the operating system's random source,
// so a busy server pays no system call per request. Unpredictable enough to
// keep ids apart, not meant for secrets: use new_uuid_v4 where the value
// guards anything.
std::string new_request_id();
// The same id written into `out`, for a caller that keeps it in place.
inline constexpr std::size_t kRequestIdSize = 36;
void write_request_id(std::span<char, kRequestIdSize> out);

// True when a received identifier is usable as is: non-empty, and every byte a
// tab or 0x20..0x7E.
bool usable_identifier(std::string_view value);
// True when `value` may be written as a header value.
bool valid_header_value(std::string_view value);

struct RequestContext {
  std::string request_id;
  std::optional<std::string> operation_id;

  // From the first value of each header (nullopt: header absent). An unusable
  // request id is replaced by a fresh UUID; an unusable operation id is dropped.
  static RequestContext from_values(std::optional<std::string_view> request_id,
                                    std::optional<std::string_view> operation_id);

  // From a header map with Beast's interface (find / end / value()).
  template <class Fields>
  static RequestContext from_headers(const Fields& headers) {
    return from_values(first(headers, REQUEST_ID), first(headers, OPERATION_ID));
  }

  bool operator==(const RequestContext&) const = default;

 private:
  template <class Fields>
  static std::optional<std::string_view> first(const Fields& headers, std::string_view name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    auto v = it->value();
    return std::string_view(v.data(), v.size());
  }
};

}  // namespace qor::transport
