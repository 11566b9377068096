#pragma once
// The accepting every listener of the process shares: the pause after a
// failed accept, the admission of an accepted connection (its peer, a
// permit of a bounded count) and the executor it is handed to.
//
//   AcceptOptions options;
//   options.retry = {.retried = [](const ErrorCode&) { return true; },
//                    .first = 10ms, .max = 1s, .failed = log_it};
//   options.loops = workers.get();                 // or a strand of its own
//   options.permits = std::make_shared<ConnectionPermits>(64);
//   auto ended = co_await accept_each(listener, options, adopt);
//   ...
//   co_await options.permits->idle();   // every admitted connection has ended
//
// Includes Asio: include it only where listeners run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qor::async {

class Event;
class Workers;

// What a listener does when an accept fails. An interrupted accept is tried
// again at once, whatever is set here.
struct AcceptRetry {
  // The errors tried again after a pause; any other ends accepting with it.
  // Without it no error is tried again.
  bool (*retried)(const boost::system::error_code&) = nullptr;
  // The first pause; each further failure in a row doubles it, up to `max`.
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds max{0};
  // Told of every failure that is tried again, with the pause before the
  // next accept, on the accepting coroutine.
  std::function<void(const boost::system::error_code&, std::chrono::milliseconds)> failed;
};

// Accept errors that come from a momentary lack of resources (descriptors,
// buffers, memory) or from a peer that left before being accepted: a
// listener reports them and accepts again after a pause.
bool transient_accept_error(const boost::system::error_code& ec);

// How many more descriptors the process may open before its soft open-file
// limit (the free numbers below it); nothing when that cannot be told (no
// /proc, no limit).
std::optional<std::uint64_t> descriptors_left();

// The pauses of one run of failed accepts.
class AcceptPauses {
 public:
  explicit AcceptPauses(const AcceptRetry& retry) : retry_(retry), next_(retry.first) {}
  // The pause before the next accept after `ec` (reported to `failed`), or
  // nothing when `ec` ends accepting.
  std::optional<std::chrono::milliseconds> after(const boost::system::error_code& ec);

 private:
  const AcceptRetry& retry_;
  std::chrono::milliseconds next_;
};

// The executor an accepted connection lives on: an io_context's own
// executor as it is when one thread runs that context (mark_one_thread in
// workers.hpp: every handler runs on that thread already), else a strand of
// its own over it. A strand over any other executor for the rest.
boost::asio::any_io_executor connection_home(const boost::asio::any_io_executor& base);

// A bounded count of admitted connections. Permits are taken and given back
// from any thread.
class ConnectionPermits : public std::enable_shared_from_this<ConnectionPermits> {
 public:
  // One admitted connection's share; given back when destroyed. An empty
  // one holds nothing.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ConnectionPermits;
    explicit Permit(std::shared_ptr<ConnectionPermits> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<ConnectionPermits> owner_;
  };

  explicit ConnectionPermits(std::uint64_t limit) : limit_(limit) {}

  // A permit while fewer than the limit are held, else an empty one.
  Permit try_acquire();
  // Completes once no permit is held: at once when none is, else when the
  // last one is given back (no polling). Cancelling the awaiting coroutine
  // ends the wait.
  boost::asio::awaitable<void> idle();

 private:
  void release();

  const std::uint64_t limit_;
  mutable std::mutex mutex_;
  std::uint64_t held_ = 0;
  // Set when the count next falls to zero.
  std::vector<std::shared_ptr<Event>> idle_waiters_;

  friend class ConnectionPermitsPeer;  // tests/async/accept_peer.hpp
};

struct AcceptOptions {
  AcceptRetry retry;
  // The loops accepted connections live on, each the next in turn; without
  // them each connection gets connection_home(the listener's executor).
  Workers* loops = nullptr;
  // The connection's descriptor leaves the socket at once (handed to
  // another library): it stays on the listener's executor, no home made.
  bool unserved = false;
  // Admission, in this order: the peer's address is still known, `admit`
  // (when set) takes it, a permit (when `permits` is set) is free. A refused
  // connection is closed at once.
  std::function<bool(const boost::asio::ip::tcp::endpoint&)> admit;
  std::shared_ptr<ConnectionPermits> permits;
};

// One accepted connection and its peer.
struct Accepted {
  boost::asio::ip::tcp::socket socket;
  boost::asio::ip::tcp::endpoint peer;
};

// The next connection of `listener`, on its home (see AcceptOptions), after
// as many failed accepts and pauses as `options.retry` allows. A home that
// cannot take the connection (a loop whose reactor cannot be made at the
// open-file limit) counts as a failed accept with that error. Fails with
// the error that ends accepting, or operation_aborted once the awaiting
// coroutine is cancelled. No admission here.
boost::asio::awaitable<std::expected<Accepted, boost::system::error_code>> accept_next(
    boost::asio::ip::tcp::acceptor& listener, const AcceptOptions& options);

// Accepts connections of `listener` and hands each admitted one, with its
// permit (empty without `permits`), to `adopt` until an accept fails for
// good (that error is returned) or the awaiting coroutine is cancelled
// (operation_aborted).
boost::asio::awaitable<boost::system::error_code> accept_each(
    boost::asio::ip::tcp::acceptor& listener, AcceptOptions options,
    const std::function<void(boost::asio::ip::tcp::socket, ConnectionPermits::Permit)>& adopt);

}  // namespace qor::async
