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
#include <exception>
#include <string>
#include <string_view>

namespace qor::async {

// Called once per failed task, on the thread where the task ended; it must
// not throw.
using FailureReporter = void (*)(std::string_view target, std::string_view what);

// Installs `reporter` for the whole process (nullptr: standard error).
void set_failure_reporter(FailureReporter reporter);

// What `failure` says: a std::exception's what(), else `otherwise`.
std::string describe_failure(const std::exception_ptr& failure,
                             std::string_view otherwise = "unknown exception");

// Reports `failure` under `target` (nothing when it is null).
void report_failure(std::string_view target, const std::exception_ptr& failure);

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
