/*
 * Turns the exception that ended a piece of work into one report, unless it only echoes a
 * cancellation. The coroutine awaits its task, catches what it throws and passes it on with its
 * cancellation state; what is not filtered out there is rendered as text and given to the
 * process-wide reporter. That hook is the only shared state, and it is atomic so that it can be
 * installed while other threads report.
 */
#include "async/failure.hpp"

#include <atomic>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

namespace qor::async {

namespace asio = boost::asio;

namespace {

// Null selects to_standard_error; report_failure makes that choice at each call.
std::atomic<FailureReporter> g_reporter{nullptr};

void to_standard_error(std::string_view target, std::string_view event, std::string_view what) {
  std::fprintf(stderr, "ERROR %.*s: %.*s error=\"%.*s\"\n", static_cast<int>(target.size()),
               target.data(), static_cast<int>(event.size()), event.data(),
               static_cast<int>(what.size()), what.data());
}

}  // namespace

bool aborted_wait(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    // A channel's wait reports its cancellation with a code of its own.
    return e.code() == asio::error::operation_aborted ||
           e.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    // Anything else is no aborted wait; the caller reports it.
  }
  return false;
}

bool ended_by_cancellation(const std::exception_ptr& failure,
                           const asio::cancellation_state& cancellation) {
  // Both must hold: a cancelled coroutine that ends with connection_reset is still reported,
  // because that code is no aborted wait.
  return cancellation.cancelled() != asio::cancellation_type::none && aborted_wait(failure);
}

void set_failure_reporter(FailureReporter reporter) {
  g_reporter.store(reporter, std::memory_order_release);
}

std::string describe_failure(const std::exception_ptr& failure, std::string_view otherwise) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Copied into the returned string, so the text outlives the exception.
    return e.what();
  } catch (...) {
    // No text to take: `otherwise` names it.
  }
  return std::string(otherwise);
}

void report_failure(std::string_view target, const std::exception_ptr& failure,
                    std::string_view event) {
  if (!failure) return;
  const std::string what = describe_failure(failure);
  // Loaded once, so the null check and the call use the same pointer even if another thread
  // installs a new one between them.
  const FailureReporter reporter = g_reporter.load(std::memory_order_acquire);
  (reporter != nullptr ? reporter : &to_standard_error)(target, event, what);
}

void report_unless_cancelled(std::string_view target, const std::exception_ptr& failure,
                             const asio::cancellation_state& cancellation, std::string_view event) {
  if (failure && !ended_by_cancellation(failure, cancellation)) {
    report_failure(target, failure, event);
  }
}

asio::awaitable<void> reported(std::string_view target, asio::awaitable<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  // The spawn's last step (a post before its completion) would throw the
  // cancellation again, out of the spawn.
  co_await asio::this_coro::throw_if_cancelled(false);
  // Read after the task has ended, so a cancellation that arrived while it ran is seen.
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  report_unless_cancelled(target, failure, cancellation);
}

}  // namespace qor::async
