#pragma once
// Running the assembled ingress: the route subscription and the route
// reconciler in the background, one task per listener (TLS, plain, health),
// until the caller asks it to stop or a listener ends; then the drain: new
// streams refused, listeners told to stop, open streams given up to the
// drain timeout, and whatever is left aborted. Includes Asio: include it only
// from the process entry and tests.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>

#include "ingress/assembly/error.hpp"
#include "ingress/assembly/service.hpp"

namespace qor::ingress::assembly {

// Completes when the owner asks the ingress to stop (or can no longer ask).
using ShutdownTrigger = std::function<boost::asio::awaitable<void>()>;

inline constexpr const char* kListenerSetStopped = "Ingress listener set stopped unexpectedly";
inline constexpr const char* kListenerStopped = "Ingress listener stopped unexpectedly";

// Serves until `shutdown` completes or a listener ends, and never returns
// before the drain is complete. Success only when the shutdown trigger
// started a drain that no listener error spoiled; a listener that ended by
// itself gives its error (or "Ingress listener stopped unexpectedly").
[[nodiscard]] boost::asio::awaitable<std::expected<void, IngressError>> serve(
    IngressService service, ShutdownTrigger shutdown);

// The drain's wait: returns once `active` reads 0 or `timeout` has passed
// since the call, reading it first and then every 50 ms.
boost::asio::awaitable<void> wait_for_streams(std::function<std::uint64_t()> active,
                                              std::chrono::milliseconds timeout);

}  // namespace qor::ingress::assembly
