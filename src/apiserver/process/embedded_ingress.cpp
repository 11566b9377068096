/*
 * Runs the ingress as one background task inside this process and gives the owner a handle to
 * watch or end it. start_embedded_ingress reads the environment settings, binds the service and
 * spawns its serve loop. The task leaves its outcome in a mutex-guarded slot, which exited() and
 * stop() read after joining it. stop() asks for an orderly shutdown and waits, while destroying
 * the handle cancels the task without waiting.
 */
#include "apiserver/process/embedded_ingress.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <optional>

#include "async/event.hpp"
#include "async/failure.hpp"
#include "async/task_group.hpp"
#include "ingress/assembly/run.hpp"
#include "ingress/assembly/service.hpp"
#include "observability/log.hpp"
#include "process/resource.hpp"

namespace qor::apiserver::process {

namespace asio = boost::asio;

struct EmbeddedIngress::Task {
  explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  // How the serve task ended, set by the task as its last step.
  struct Outcome {
    std::mutex mutex;
    std::optional<std::expected<void, std::string>> result;
  };

  asio::strand<asio::any_io_executor> strand;
  // Set by `stop`, closed when the handle goes.
  std::shared_ptr<async::Event> shutdown = std::make_shared<async::Event>();
  // Shared with the coroutine, which may still write its result after the handle and this Task are
  // gone.
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  // The serve task alone: the handle's end cancels it, `exited` and `stop`
  // join it.
  async::TaskGroup serving{"qor_apiserver_process::ingress"};
};

namespace {

// The serve task. What it throws is its result, which the process reports as
// the reason the ingress ended.
asio::awaitable<void> serve_to_end(ServeFn serve, std::shared_ptr<async::Event> shutdown,
                                   std::shared_ptr<EmbeddedIngress::Task::Outcome> outcome) {
  std::expected<void, std::string> result;
  try {
    auto served = co_await serve(std::move(shutdown));
    result = std::move(served);
  } catch (...) {
    result = std::unexpected("embedded Ingress task failed: " +
                             async::describe_failure(std::current_exception()));
  }
  // The lock is taken after the last co_await, so the mutex is never held across a suspension.
  std::lock_guard lock(outcome->mutex);
  outcome->result = std::move(result);
}

}  // namespace

EmbeddedIngress EmbeddedIngress::spawn(const asio::any_io_executor& executor, ServeFn serve) {
  auto task = std::make_shared<Task>(executor);
  // The coroutine receives the two shared members and not the Task, so it does not keep alive the
  // group that it runs in.
  task->serving.spawn(task->strand, serve_to_end(std::move(serve), task->shutdown, task->outcome));
  return EmbeddedIngress(std::move(task));
}

// A moved-from handle has no task. The destructor tests for that, but exited() and stop()
// dereference the pointer unchecked and must not be called on one.
EmbeddedIngress::EmbeddedIngress(EmbeddedIngress&&) noexcept = default;
EmbeddedIngress& EmbeddedIngress::operator=(EmbeddedIngress&&) noexcept = default;

EmbeddedIngress::~EmbeddedIngress() {
  if (!task_) return;
  task_->serving.cancel();
  // The close is posted so that it runs on the serve task's strand. The lambda holds its own
  // reference to the event because the Task may be destroyed before it runs.
  asio::post(task_->strand, [shutdown = task_->shutdown] { shutdown->close(); });
}

namespace {

constexpr const char* kWaitCancelled = "embedded Ingress wait cancelled";

// The end is read from the task once the group is empty; a join cut short
// by the waiter's cancellation finds no result yet.
asio::awaitable<std::expected<void, std::string>> ended(EmbeddedIngress::Task& task) {
  co_await task.serving.join();
  // The cancellation text is the starting value and survives only if no outcome has been stored.
  std::expected<void, std::string> out = std::unexpected(std::string(kWaitCancelled));
  {
    std::lock_guard lock(task.outcome->mutex);
    // Copied, not moved, so that exited() and stop() can both report the same end.
    if (task.outcome->result) out = *task.outcome->result;
  }
  co_return out;
}

}  // namespace

// Gives a text in every case: a fixed one for a normal end, otherwise the failure or the cancelled
// wait. The handle must outlive the wait, since ended() works on a reference to its Task.
asio::awaitable<std::string> EmbeddedIngress::exited() {
  auto result = co_await ended(*task_);
  co_return result ? std::string("embedded Ingress exited") : result.error();
}

asio::awaitable<std::expected<void, std::string>> EmbeddedIngress::stop() {
  // Set before joining; otherwise the join would wait for a service that had not been told to
  // stop.
  task_->shutdown->set();
  co_return co_await ended(*task_);
}

std::expected<std::uint64_t, std::string> configure_fd_limit() {
  auto limit = ::qor::process::resource::raise_nofile_soft_limit_from_env();
  if (!limit) return std::unexpected(limit.error().display());
  QOR_INFO("qor_apiserver_process::ingress", "embedded Ingress FD limit configured",
           {"nofile_soft_limit", *limit});
  return *limit;
}

namespace {

// The service is moved out of the shared pointer, so this can run only once per service. Holding
// the pointer as a parameter keeps the object alive in the coroutine frame.
asio::awaitable<std::expected<void, std::string>> run_service(
    std::shared_ptr<::qor::ingress::assembly::IngressService> service,
    std::shared_ptr<async::Event> shutdown) {
  auto served = co_await ::qor::ingress::assembly::serve(std::move(*service), std::move(shutdown));
  std::expected<void, std::string> result;
  if (!served) result = std::unexpected(served.error().display());
  co_return result;
}

}  // namespace

asio::awaitable<std::expected<EmbeddedIngress, StartupError>> start_embedded_ingress(
    asio::any_io_executor executor, ::qor::ingress::config::ControlConfig control,
    std::shared_ptr<const ::qor::ingress::files::EnvironmentDirectory> directory,
    std::shared_ptr<agent::activator::Environment> environment,
    std::shared_ptr<async::Workers> workers) {
  namespace assembly = ::qor::ingress::assembly;
  // Starts as an empty error that every path below replaces before returning.
  std::expected<EmbeddedIngress, StartupError> result =
      std::unexpected(StartupError(std::string()));
  // The descriptor limit comes first, so a bad limit setting ends the start before anything is
  // bound. Only failure matters here; the returned number is dropped.
  if (auto limit = configure_fd_limit(); !limit) {
    result = std::unexpected(StartupError{limit.error(), "QOR_NOFILE_SOFT_LIMIT"});
    co_return result;
  }
  auto config = ::qor::ingress::config::IngressConfig::from_env();
  if (!config) {
    result = std::unexpected(StartupError{config.error().display(), config.error().detail});
    co_return result;
  }
  auto send = ::qor::process::resource::send_timeout_from_env();
  if (!send) {
    result = std::unexpected(StartupError{send.error().display(), "QOR_HTTP_SEND_TIMEOUT_SEC"});
    co_return result;
  }
  // The send timeout comes from its own variable and has to be stored before `config` is moved
  // into the bind call.
  config->send_timeout = *send;
  // Without the adapter the ingress has neither the embedded activator nor
  // this process's environment service.
  std::expected<assembly::IngressService, assembly::IngressError> bound =
      std::unexpected(assembly::IngressError("embedded Ingress not assembled"));
  // `directory` is used only together with `environment`; without the latter it is ignored.
  if (environment) {
    assembly::EnvironmentServicePair pair;
    pair.environment = std::move(environment);
    pair.directory = std::move(directory);
    bound = co_await assembly::IngressService::bind_with_environment_service(
        std::move(*config), std::move(control), std::move(pair), std::move(workers));
  } else {
    bound = co_await assembly::IngressService::bind(std::move(*config), std::move(control),
                                                    std::move(workers));
  }
  if (!bound) {
    result = std::unexpected(StartupError{bound.error().text, bound.error().detail});
    co_return result;
  }
  // The shared pointer makes the lambda below copyable even if the service itself is not.
  auto service = std::make_shared<assembly::IngressService>(std::move(*bound));
  result = EmbeddedIngress::spawn(executor, [service](std::shared_ptr<async::Event> shutdown) {
    return run_service(service, std::move(shutdown));
  });
  co_return result;
}

}  // namespace qor::apiserver::process
