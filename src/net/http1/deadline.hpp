#pragma once
// The one deadline of a connection: a single timer that is re-armed lazily.
// Arming only records the new instant when it lies after the one the timer
// waits for; the timer, on firing early, waits again for the recorded
// instant. A request on a keep-alive connection therefore costs no timer
// operation. When the deadline passes, the connection's stream is closed,
// which ends whatever operation was pending on it; a deadline armed with
// `Expiry::Cancel` only ends the pending operations and leaves the stream
// open for an answer. Internal to the HTTP/1.1 layer; everything here runs
// on the connection's executor.

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "net/http1/stream.hpp"

namespace qor::net::http1::detail {

class ConnectionDeadline {
 public:
  using clock = std::chrono::steady_clock;
  enum class Expiry { Close, Cancel };

  ConnectionDeadline(boost::asio::any_io_executor executor, Stream& stream)
      : timer_(std::move(executor)), stream_(&stream) {}

  // `keep` holds the owner of this object and of the stream alive while the
  // timer waits.
  void arm(clock::time_point at, std::shared_ptr<void> keep, Expiry expiry = Expiry::Close) {
    deadline_ = at;
    expiry_ = expiry;
    expired_ = false;
    if (!waiting_) {
      timer_.expires_at(at);
      wait(std::move(keep));
    } else if (at < timer_.expiry()) {
      timer_.expires_at(at);  // the pending wait ends and waits again
    }
  }
  void disarm() { deadline_ = clock::time_point::max(); }
  // Ends the pending wait; the owner is released once it has run.
  void stop() {
    deadline_ = clock::time_point::max();
    timer_.cancel();
  }
  bool expired() const { return expired_; }
  void set_stream(Stream& stream) { stream_ = &stream; }

 private:
  void wait(std::shared_ptr<void> keep) {
    waiting_ = true;
    timer_.async_wait([this, keep = std::move(keep)](boost::system::error_code) mutable {
      waiting_ = false;
      if (deadline_ == clock::time_point::max()) return;
      if (clock::now() >= deadline_) {
        deadline_ = clock::time_point::max();
        expired_ = true;
        if (expiry_ == Expiry::Cancel) {
          stream_->cancel();
        } else {
          stream_->close();
        }
        return;
      }
      timer_.expires_at(deadline_);
      wait(std::move(keep));
    });
  }

  boost::asio::steady_timer timer_;
  Stream* stream_;
  clock::time_point deadline_ = clock::time_point::max();
  Expiry expiry_ = Expiry::Close;
  bool waiting_ = false;
  bool expired_ = false;
};

}  // namespace qor::net::http1::detail
