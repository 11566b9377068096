#pragma once
// Waiting for the end of the process's life.

#include <boost/asio/awaitable.hpp>

namespace qor::process {

// Completes once, on the first SIGINT or SIGTERM after it starts waiting. When
// the signal listeners cannot be installed it completes at once, so that the
// caller begins its shutdown rather than waiting forever. Reports nothing.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace qor::process
