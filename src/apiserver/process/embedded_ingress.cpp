#include "apiserver/process/embedded_ingress.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>

#include "async/event.hpp"
#include "async/failure.hpp"
#include "ingress/assembly/run.hpp"
#include "ingress/assembly/service.hpp"
#include "observability/log.hpp"
#include "process/resource.hpp"

namespace qor::apiserver::process {

namespace asio = boost::asio;
struct EmbeddedIngress::Task {
  explicit Task(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)) {}

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort;  // used on `strand` only
  // Set by `stop`, closed when the handle goes.
  std::shared_ptr<async::Event> shutdown = std::make_shared<async::Event>();
  std::shared_ptr<async::Event> done = std::make_shared<async::Event>();  // the serve task ended
  std::mutex mutex;
  std::optional<std::expected<void, std::string>> result;  // set when the task ended
};

EmbeddedIngress EmbeddedIngress::spawn(const asio::any_io_executor& executor, ServeFn serve) {
  auto task = std::make_shared<Task>(executor);
  asio::co_spawn(
      task->strand,
      [serve = std::move(serve), shutdown = task->shutdown]() { return serve(shutdown); },
      asio::bind_cancellation_slot(
          task->abort.slot(),
          [task](std::exception_ptr failure, std::expected<void, std::string> result) {
            // What the task threw is its result, which the process reports
            // as the reason the ingress ended.
            if (failure) {
              result = std::unexpected("embedded Ingress task failed: " +
                                       async::describe_failure(failure));
            }
            {
              std::lock_guard lock(task->mutex);
              task->result = std::move(result);
            }
            task->done->set();
          }));
  return EmbeddedIngress(std::move(task));
}

EmbeddedIngress::EmbeddedIngress(EmbeddedIngress&&) noexcept = default;
EmbeddedIngress& EmbeddedIngress::operator=(EmbeddedIngress&&) noexcept = default;

EmbeddedIngress::~EmbeddedIngress() {
  if (!task_) return;
  auto task = task_;
  asio::post(task->strand, [task] {
    task->abort.emit(asio::cancellation_type::all);
    task->shutdown->close();
  });
}

namespace {

constexpr const char* kWaitCancelled = "embedded Ingress wait cancelled";

std::optional<std::expected<void, std::string>> result_of(EmbeddedIngress::Task& task) {
  std::lock_guard lock(task.mutex);
  return task.result;
}

// The end is read from the task; `done` only wakes the wait. The event stays
// set, so a wait that starts after the end returns at once.
asio::awaitable<std::expected<void, std::string>> ended(EmbeddedIngress::Task& task) {
  std::expected<void, std::string> out = std::unexpected(std::string(kWaitCancelled));
  for (;;) {
    if (auto result = result_of(task)) {
      out = std::move(*result);
      break;
    }
    co_await async::wait_for(task.done);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::string> EmbeddedIngress::exited() {
  auto result = co_await ended(*task_);
  co_return result ? std::string("embedded Ingress exited") : result.error();
}

asio::awaitable<std::expected<void, std::string>> EmbeddedIngress::stop() {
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
  // Results are named before every co_return: see "Coroutine rules" in docs/development.md.
  std::expected<EmbeddedIngress, StartupError> result =
      std::unexpected(StartupError(std::string()));
  if (auto limit = configure_fd_limit(); !limit) {
    result = std::unexpected(StartupError{limit.error(), "QOR_NOFILE_SOFT_LIMIT"});
    co_return result;
  }
  auto config = ::qor::ingress::config::IngressConfig::from_env();
  if (!config) {
    result = std::unexpected(StartupError{config.error().display(), config.error().detail});
    co_return result;
  }
  // Without the adapter the ingress has neither the embedded activator nor
  // this process's environment service.
  std::expected<assembly::IngressService, assembly::IngressError> bound =
      std::unexpected(assembly::IngressError("embedded Ingress not assembled"));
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
  auto service = std::make_shared<assembly::IngressService>(std::move(*bound));
  result = EmbeddedIngress::spawn(executor, [service](std::shared_ptr<async::Event> shutdown) {
    return run_service(service, std::move(shutdown));
  });
  co_return result;
}

}  // namespace qor::apiserver::process
