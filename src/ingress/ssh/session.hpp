#pragma once
// The session task of an accepted session channel: started by the channel
// handler with everything in SessionStart, owned by the connection (it is
// cancelled when the connection ends), never awaited by the handler.

#include <boost/asio/awaitable.hpp>

#include "ingress/ssh/channel.hpp"

namespace qor::ingress::ssh {

[[nodiscard]] boost::asio::awaitable<void> run_session(SessionStart start);

}  // namespace qor::ingress::ssh
