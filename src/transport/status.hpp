#pragma once
// A gRPC status as this library produces it: a code (the standard gRPC code
// numbers) and a message, without details or metadata.

#include <cstdint>
#include <string>

#include "base/deadline.hpp"

namespace qor::transport {

struct Status {
  std::int32_t code = 0;
  std::string message;
  bool operator==(const Status&) const = default;
};

namespace status_code {
inline constexpr std::int32_t kInvalidArgument = 3;
inline constexpr std::int32_t kDeadlineExceeded = 4;
inline constexpr std::int32_t kInternal = 13;
}  // namespace status_code

// "operation deadline exceeded" (4), "operation deadline overflow" (3),
// "system clock before epoch" (13).
Status to_status(base::DeadlineError error);

}  // namespace qor::transport
