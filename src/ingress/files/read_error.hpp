#pragma once
// The one error of environment file access: authorisation through an
// environment directory, exec daemon reads and writes, and the start-up of
// the access itself. A plain value without payload, so that nothing a caller
// or a remote service sent (paths, keys, answers) can leak through it.

#include <cstdint>
#include <string_view>

namespace qor::ingress::files {

enum class ReadError : std::uint8_t {
  Identity,
  InvalidPath,
  InvalidRange,
  InvalidLimit,
  NotFound,
  Runtime,
  Route,
  Revoked,
  Clock,
  Timeout,
  Protocol,
  TooLarge,
};

// The text shown to people and answered to clients, e.g. "Environment
// runtime unavailable".
std::string_view display(ReadError error);
// The variant's own name, e.g. "NotFound" (for diagnostics).
std::string_view debug_name(ReadError error);

}  // namespace qor::ingress::files
