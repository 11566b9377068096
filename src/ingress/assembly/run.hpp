#pragma once
// Running the assembled ingress: the route subscription and the route
// reconciler in the background, one task per listener (TLS, plain, health),
// until the caller asks it to stop or a listener ends; then the drain: new
// streams refused, listeners told to stop, open streams given up to the
// drain timeout, and whatever is left aborted. Includes Asio: include it only
// from the process entry and tests.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "async/event.hpp"
#include "ingress/assembly/error.hpp"
#include "ingress/assembly/service.hpp"

namespace qor::ingress::assembly {

inline constexpr const char* kListenerSetStopped = "Ingress listener set stopped unexpectedly";
inline constexpr const char* kListenerStopped = "Ingress listener stopped unexpectedly";

// Serves until `shutdown` is set (or closed: its owner can no longer ask) or
// a listener ends, and never returns before the drain is complete. Success
// only when the shutdown request started a drain that no listener error
// spoiled; a listener that ended by itself gives its error (or "Ingress
// listener stopped unexpectedly").
[[nodiscard]] boost::asio::awaitable<std::expected<void, IngressError>> serve(
    IngressService service, std::shared_ptr<async::Event> shutdown);

}  // namespace qor::ingress::assembly
