#pragma once
// The data-plane ingress running inside the API server process: its start,
// and the handle through which the main task learns that it ended or asks it
// to drain. Includes Asio: include it only from the process entry and tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "apiserver/process/config.hpp"
#include "apiserver/process/startup.hpp"

namespace qor::async {
class Event;
class Workers;
}  // namespace qor::async

namespace qor::agent::activator {
class Environment;
}  // namespace qor::agent::activator

namespace qor::ingress::files {
class EnvironmentDirectory;
}  // namespace qor::ingress::files

namespace qor::apiserver::process {

// The ingress's serve operation: runs until its shutdown event is set or
// closed (the handle asked it to drain, or is gone) or a listener ends;
// success only when the shutdown event ended it.
using ServeFn = std::function<boost::asio::awaitable<std::expected<void, std::string>>(
    std::shared_ptr<async::Event>)>;

class EmbeddedIngress {
 public:
  // Spawns the serve task on `executor`.
  static EmbeddedIngress spawn(const boost::asio::any_io_executor& executor, ServeFn serve);

  EmbeddedIngress(EmbeddedIngress&&) noexcept;
  EmbeddedIngress& operator=(EmbeddedIngress&&) noexcept;
  // Aborts the serve task at once: the ingress does not drain.
  ~EmbeddedIngress();

  // Waits until the serve task ends and gives why, always as an error: the
  // ingress's own error, "embedded Ingress exited" when it ended with success,
  // or the task's failure. Does not use the shutdown signal.
  boost::asio::awaitable<std::string> exited();

  // Sends the shutdown signal (once) and waits for the serve task without a
  // limit: success when the ingress ended with success, otherwise its error
  // text or the task's failure.
  boost::asio::awaitable<std::expected<void, std::string>> stop();

  struct Task;

 private:
  explicit EmbeddedIngress(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  std::shared_ptr<Task> task_;
};

// Raises the open-file soft limit for the ingress's connections and logs
// "embedded Ingress FD limit configured" with the limit in force; returns the
// limit or the error's text.
std::expected<std::uint64_t, std::string> configure_fd_limit();

// Starts the ingress: the open-file limit first, then the ingress's own
// configuration from the environment, its assembly and its serve task; the
// first failure's text, with the setting it concerns. With `environment` (the embedded activator's
// adapter) the ingress also gets `directory` (this process's environment
// service) for its environment file access; without it `directory` is
// released unused. With `workers` the ingress's client connections, relay
// pool and backend pool get one share per worker loop.
boost::asio::awaitable<std::expected<EmbeddedIngress, StartupError>> start_embedded_ingress(
    boost::asio::any_io_executor executor, ::qor::ingress::config::ControlConfig control,
    std::shared_ptr<const ::qor::ingress::files::EnvironmentDirectory> directory,
    std::shared_ptr<agent::activator::Environment> environment,
    std::shared_ptr<async::Workers> workers = nullptr);

}  // namespace qor::apiserver::process
