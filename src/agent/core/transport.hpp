#pragma once
// Small shared helpers of the agent transport: the write-progress flag of one
// operation, wall-clock deadlines in Unix milliseconds (they cross process
// boundaries), and the checks of a service origin URL and a service token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/check.hpp"
#include "base/deadline.hpp"

namespace qor::agent::transport {

// Whether a write may have happened: set once by the first step that may
// write, never cleared. One operation owns it; no atomic access.
class RequestProgress {
 public:
  void start_write() { written_ = true; }
  bool may_have_written() const { return written_; }

 private:
  bool written_ = false;
};

// now + timeout in Unix milliseconds (saturating at 2^64 - 1), replaced by
// `cap` when the cap is present and not later. "clock precedes Unix epoch"
// when the wall clock is set before 1970.
[[nodiscard]] std::expected<std::uint64_t, std::string> capped_deadline(
    std::optional<std::uint64_t> cap, base::Duration timeout);

// Whole milliseconds from now until `deadline_ms`, zero once it has passed.
[[nodiscard]] std::expected<std::chrono::milliseconds, std::string> remaining_time(
    std::uint64_t deadline_ms);

// An accepted service origin: scheme, host and port (absent when default).
struct ServiceUrl {
  std::string scheme;  // "https", or "http" where plaintext is allowed
  std::string host;    // lower case for domains; IPv6 in brackets
  std::optional<std::uint16_t> port;

  // "scheme://host[:port]/"
  std::string serialize() const;
  // The serialisation without its trailing "/".
  std::string origin() const;
};

// Parses `url` the way browsers do (scheme and host lower-cased, default port
// dropped, empty path read as "/") and accepts only an https origin (http too
// with `allow_plaintext`): a host, no user name or password, path "/", no
// query and no fragment, not even empty ones.
[[nodiscard]] std::expected<ServiceUrl, std::string> service_origin(std::string_view url,
                                                                    bool allow_plaintext);

// At least 32 bytes, no line feed and no carriage return.
[[nodiscard]] Check validate_service_token(std::string_view token);

}  // namespace qor::agent::transport
