#pragma once
// The head of one request to an environment's exec daemon, as it goes on the
// wire.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/files/files.hpp"

namespace qor::ingress::files {

// The exec daemon is reached through the stream, never by name: one fixed
// internal name for every environment.
inline constexpr std::string_view kExecdHost = "execd.internal";

// The request line and the fields in their fixed order: "host", the token
// ("x-auth"), "x-trace-id", "connection", "content-type", "content-length"
// and, with a range, "range". Nothing for a method that is no HTTP method or
// a target that is not an absolute path of visible ASCII.
[[nodiscard]] std::optional<std::string> execd_request_head(
    std::string_view token, std::string_view method, std::string_view target,
    std::string_view trace_id, std::size_t body_size, const std::optional<ByteRange>& range);

}  // namespace qor::ingress::files
