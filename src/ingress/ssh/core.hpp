#pragma once
// The state that a connection's SSH-session thread shares with the tasks on
// the ingress's executor: the work handed to the thread, the channel's event
// backlog, and the one-shot wake-ups back to waiting coroutines. Internal to
// this folder. Includes Asio.

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ingress/ssh/channel.hpp"
#include "ingress/ssh/error.hpp"

namespace qor::ingress::ssh::detail {

// The resumption of one waiting coroutine, callable from any thread: the
// first `claim` wins (a result, or the coroutine's own cancellation), and
// `deliver` then resumes the coroutine on its own executor.
template <class T>
class Waiter {
 public:
  explicit Waiter(std::function<void(T)> resume) : resume_(std::move(resume)) {}
  bool claim() { return !claimed_.exchange(true); }
  void deliver(T value) { resume_(std::move(value)); }
  // claim, then deliver; false when someone else claimed first.
  bool complete(T value) {
    if (!claim()) return false;
    deliver(std::move(value));
    return true;
  }

 private:
  std::atomic<bool> claimed_{false};
  std::function<void(T)> resume_;
};

template <class T>
using WaiterPtr = std::shared_ptr<Waiter<T>>;

// Awaits a Waiter handed to `start` (called at once). When the awaiting
// coroutine is cancelled first, it resumes with `on_cancel`.
template <class T, class Start>
boost::asio::awaitable<T> await_waiter(Start start, T on_cancel) {
  // The value travels beside the completion, which carries nothing: the
  // waiter's claim makes its writer the only one, and the post orders the
  // write before the read.
  auto result = std::make_shared<std::optional<T>>();
  // The initiation holds shared state.
  auto initiation = [start = std::move(start), on_cancel = std::move(on_cancel),
                     result](auto handler) mutable {
    using Handler = decltype(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto waiter = std::make_shared<Waiter<T>>([shared, result](T value) {
      // emplace: T may itself be an optional.
      result->emplace(std::move(value));
      auto executor = boost::asio::get_associated_executor(*shared);
      boost::asio::post(executor, [shared]() mutable { (*shared)(); });
    });
    if (slot.is_connected()) {
      slot.assign([waiter, on_cancel](boost::asio::cancellation_type) mutable {
        waiter->complete(std::move(on_cancel));
      });
    }
    start(waiter);
  };
  auto operation = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  co_await std::move(operation);
  T out = std::move(**result);
  co_return out;
}

class SessionCore {
 public:
  SessionCore();
  ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // ---- Work for the session thread ----
  // One step of a command, run on the session thread: true when the command
  // is done, false to be run again later (a write that waits for the
  // client's window). Commands run one after another, in order.
  using Step = std::function<bool(ssh_session_struct*)>;
  // Queues a command; false when the thread has ended (`step` never runs).
  bool submit(Step step);
  // Session thread: runs queued commands in order until one waits.
  void run_commands(ssh_session_struct* session);
  // Session thread, at its end: no more commands are taken; each queued one
  // is run once with a null session so that it can fail its waiter.
  void close_commands();
  // Wakes the session thread's poll, from any thread.
  void wake();
  int wake_fd() const { return wake_fd_; }
  void drain_wake();

  // ---- The channel's events (written on the session thread) ----
  void push_event(ChannelEvent event);
  // Ends the stream: the reader gets every queued event, then nothing.
  void end_events();
  std::size_t event_backlog() const;
  void next_event(WaiterPtr<std::optional<ChannelEvent>> waiter);
  // The next event if one is queued, or the end of the stream (`out` left
  // empty), without waiting: false when neither is there yet.
  bool try_next_event(std::optional<ChannelEvent>& out);

  // ---- Session thread only ----
  ssh_channel_struct* channel = nullptr;
  bool channel_closed = false;
  bool eof_sent = false;  // our EOF went out on the channel

  // ---- State seen by the connection task ----
  enum class Phase : int { Starting, Running, Ended };
  std::atomic<Phase> phase{Phase::Starting};
  std::atomic<bool> authenticated{false};
  // The session's error when it ended with one (set before Ended).
  std::optional<Error> end_error;
  // The connection task's wake-up: one waiter at a time; a notice that
  // arrives while none waits is kept for the next.
  void notify();
  void wait_notice(WaiterPtr<bool> waiter);

  // Disconnect requested by another task (its description), taken by the
  // session thread.
  void request_disconnect(std::string description);
  std::optional<std::string> take_disconnect();

  int socket_fd = -1;

 private:
  mutable std::mutex mutex_;
  std::deque<Step> commands_;
  bool accepting_ = true;
  std::deque<ChannelEvent> events_;
  bool events_ended_ = false;
  WaiterPtr<std::optional<ChannelEvent>> reader_;
  WaiterPtr<bool> notice_waiter_;
  bool notice_pending_ = false;
  std::optional<std::string> disconnect_;
  int wake_fd_ = -1;
};

}  // namespace qor::ingress::ssh::detail
