#pragma once
// Failures of work nobody awaits. A task spawned on its own (a member of a
// TaskGroup, a detached coroutine, a loop whose completion handler reads no
// result) may end with an exception that no caller sees; each such failure
// is reported here once, with the target of the code that started the task.
//
// The process's logging installs the reporter (an ERROR event of that
// target); until one is installed, a report is one line on standard error.
// This layer sits below the logging, so it only names the hook.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <exception>
#include <string>
#include <string_view>

namespace qor::async {

// What a report says failed when its caller names nothing else.
inline constexpr std::string_view kTaskFailed = "task failed";

// Called once per failure, on the thread where it was caught: `event` says
// what failed ("task failed"), `what` what was thrown. It must not throw.
using FailureReporter = void (*)(std::string_view target, std::string_view event,
                                 std::string_view what);

// Installs `reporter` for the whole process (nullptr: standard error).
void set_failure_reporter(FailureReporter reporter);

// What `failure` says: a std::exception's what(), else `otherwise`.
std::string describe_failure(const std::exception_ptr& failure,
                             std::string_view otherwise = "unknown exception");

// Reports `failure` under `target` as `event` (nothing when it is null).
void report_failure(std::string_view target, const std::exception_ptr& failure,
                    std::string_view event = kTaskFailed);

// Whether `failure` is a wait's operation_aborted error, or a channel
// wait's channel_cancelled one (an async mutex's lock, for one).
bool aborted_wait(const std::exception_ptr& failure);

// Whether `failure` is the cancellation the owner of a coroutine asked for:
// an aborted wait (above) once the coroutine's `cancellation` state says it
// was cancelled. A wait aborted while nobody cancelled (its socket closed
// under it) is a failure like any other.
bool ended_by_cancellation(const std::exception_ptr& failure,
                           const boost::asio::cancellation_state& cancellation);

// For a coroutine that catches a failure and goes on: reports `failure`
// unless it is the coroutine's own cancellation. `cancellation` is what
// `co_await this_coro::cancellation_state` gave after the catch.
void report_unless_cancelled(std::string_view target, const std::exception_ptr& failure,
                             const boost::asio::cancellation_state& cancellation,
                             std::string_view event = kTaskFailed);

// The body of a spawn whose owner may cancel it: runs `task`, and reports the
// exception that ends it unless that is the task's own cancellation (an
// operation_aborted error once its cancellation state says it was
// cancelled). It ends normally either way, and no later step of the spawn
// throws for the cancellation. `target` outlives the task (a log target).
boost::asio::awaitable<void> reported(std::string_view target, boost::asio::awaitable<void> task);

// The completion handler of a spawn that nobody cancels and whose result
// nobody reads: a failure is reported, a result dropped. `target` is static
// text (a log target).
struct ReportFailure {
  std::string_view target;
  void operator()(const std::exception_ptr& failure) const { report_failure(target, failure); }
  template <class T>
  void operator()(const std::exception_ptr& failure, T&& /*dropped*/) const {
    report_failure(target, failure);
  }
};

}  // namespace qor::async
