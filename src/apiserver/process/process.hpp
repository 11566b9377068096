#pragma once
// The API server's main task: start-up in its fixed order, the accept loop,
// and the shutdown that drains connections before the process ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "apiserver/process/startup.hpp"

namespace qor::async {
class Workers;
}  // namespace qor::async

namespace qor::apiserver::process {

// Why the main task ended without success: what standard error shows, and
// whether the process had started (said it listens) before it failed.
struct TaskFailure {
  StartupError error;
  bool started = false;
};

// Runs the main task with the command line `args` (args[0] is the program).
// Success, or the failure for "Error: " (and "Detail: ") on standard error.
// Run it on a strand of the multi-threaded `runtime`, on which the listener,
// the connection tasks and the ingress run in parallel. The embedded
// ingress's client connections live on the `workers` loops when given.
boost::asio::awaitable<std::expected<void, TaskFailure>> main_task(
    std::vector<std::string> args, boost::asio::any_io_executor runtime,
    std::shared_ptr<async::Workers> workers = nullptr);

// Builds the runtime, runs the main task on it and returns the exit status.
int run(int argc, char** argv);

}  // namespace qor::apiserver::process
