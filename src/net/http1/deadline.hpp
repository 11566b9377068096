#pragma once
// The one deadline of a connection (its header, idle, handshake, body or
// call deadline, whichever is armed): the instant it passes and what its
// passing does. Expiry closes the connection's stream, which ends whatever
// operation was pending on it; a deadline armed with `Expiry::Cancel` only
// ends the pending operations and leaves the stream open for an answer.
// Arming only stores the instant, so a request on a keep-alive connection
// costs no timer operation.
//
// The deadline holds no timer. What looks at it decides how many it watches
// at once: the server's one sweep looks at all of its connections' deadlines
// a few times a second (an idle connection holds no timer), and a
// `DeadlineTimer` watches one deadline with a timer of its own (a client
// call). Internal to the HTTP/1.1 layer; everything but `due` runs on the
// connection's executor, `due` may be read from any.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>

#include "net/http1/stream.hpp"

namespace qor::net::http1::detail {

class ConnectionDeadline {
 public:
  using clock = std::chrono::steady_clock;
  enum class Expiry : std::uint8_t { Close, Cancel };

  void arm(clock::time_point at, Expiry expiry = Expiry::Close) {
    expiry_ = expiry;
    expired_ = false;
    at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  void disarm() { at_.store(kNever, std::memory_order_relaxed); }
  bool armed() const { return at_.load(std::memory_order_relaxed) != kNever; }
  // The armed instant (the clock's end when disarmed).
  clock::time_point at() const {
    return clock::time_point(clock::duration(at_.load(std::memory_order_relaxed)));
  }
  // The deadline passed (until it is armed again).
  bool expired() const { return expired_; }
  bool due(clock::time_point now) const {
    return at_.load(std::memory_order_relaxed) <= now.time_since_epoch().count();
  }
  // Ends `stream`'s operations (or the stream) when the deadline is due;
  // whether it did.
  bool expire_if_due(Stream& stream, clock::time_point now = clock::now()) {
    if (!due(now)) return false;
    disarm();
    expired_ = true;
    if (expiry_ == Expiry::Cancel) {
      stream.cancel();
    } else {
      stream.close();
    }
    return true;
  }

 private:
  static constexpr clock::rep kNever = std::numeric_limits<clock::rep>::max();
  static_assert(clock::time_point::max().time_since_epoch().count() == kNever);

  std::atomic<clock::rep> at_{kNever};
  Expiry expiry_ = Expiry::Close;
  bool expired_ = false;
};

// One deadline watched by a timer of its own, re-armed lazily: arming moves
// the timer only when the new instant lies before the one it waits for; on
// firing early it waits again for the armed instant.
class DeadlineTimer {
 public:
  using clock = ConnectionDeadline::clock;
  using Expiry = ConnectionDeadline::Expiry;

  DeadlineTimer(boost::asio::any_io_executor executor, Stream& stream)
      : timer_(std::move(executor)), stream_(&stream) {}

  // `keep` holds the owner of this object and of the stream alive while the
  // timer waits.
  void arm(clock::time_point at, std::shared_ptr<void> keep, Expiry expiry = Expiry::Close) {
    deadline_.arm(at, expiry);
    if (!waiting_) {
      timer_.expires_at(at);
      wait(std::move(keep));
    } else if (at < timer_.expiry()) {
      timer_.expires_at(at);  // the pending wait ends and waits again
    }
  }
  void disarm() { deadline_.disarm(); }
  // Ends the pending wait; the owner is released once it has run.
  void stop() {
    deadline_.disarm();
    timer_.cancel();
  }
  bool expired() const { return deadline_.expired(); }

 private:
  void wait(std::shared_ptr<void> keep) {
    waiting_ = true;
    timer_.async_wait([this, keep = std::move(keep)](boost::system::error_code) mutable {
      waiting_ = false;
      if (!deadline_.armed() || deadline_.expire_if_due(*stream_)) return;
      timer_.expires_at(deadline_.at());
      wait(std::move(keep));
    });
  }

  ConnectionDeadline deadline_;
  boost::asio::steady_timer timer_;
  Stream* stream_;
  bool waiting_ = false;
};

}  // namespace qor::net::http1::detail
