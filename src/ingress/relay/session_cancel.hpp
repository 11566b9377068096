#pragma once
// The route-cancellation flag of one open session: the session registry sets
// it on a route change or goes away when the session ends; whoever relays
// over the session's stream waits for either. The flag itself is the
// general watched flag of src/async, so that lower layers (the agent-session
// bridge) can wait for it too.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "async/watched_flag.hpp"

namespace qor::ingress::relay {

using SessionCancel = async::WatchedFlag;

// Completes when the flag is set or its owning side is gone; never completes
// without a flag. Cancelling the awaiting coroutine ends the wait.
inline boost::asio::awaitable<void> wait_for_route_cancellation(
    std::shared_ptr<SessionCancel> cancel) {
  return async::wait_for_flag(std::move(cancel));
}

}  // namespace qor::ingress::relay
