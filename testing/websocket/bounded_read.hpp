#pragma once
// Bounds on the blocking reads of a test's Beast or Asio client (a
// WebSocket, a TLS stream). A socket's receive timeout (SO_RCVTIMEO) does
// not bound Asio's synchronous reads: on its expiry they wait for the socket
// again, so a frame the server never sends holds the test until its own
// timeout. Two ways out:
//
// - ReadWatchdog: the reads stay synchronous; a thread of the watchdog
//   shuts the socket down when one of them has waited past the bound, so
//   that it fails (the client is of no further use).
//
//     qor::testing::ReadWatchdog watchdog(socket.native_handle(), bound);
//     {
//       auto reading = watchdog.read();
//       ws.read(buffer, ec);
//     }
//     if (watchdog.fired()) ...  // it waited in vain
//
// - read_within: one read run as an asynchronous one on the client's own
//   context for at most the bound; past it the socket is cancelled and the
//   read gives `timed_out`.
//
//     auto [ec, n] = qor::testing::read_within(io, bound, socket, [&](auto done) {
//       ws.async_read(buffer, std::move(done));
//     });

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace qor::testing {

class ReadWatchdog {
 public:
  using Clock = std::chrono::steady_clock;

  ReadWatchdog(int fd, Clock::duration bound)
      : fd_(fd), bound_(bound), thread_([this] { watch(); }) {}
  ~ReadWatchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ReadWatchdog(const ReadWatchdog&) = delete;
  ReadWatchdog& operator=(const ReadWatchdog&) = delete;

  // One read in progress while it lives; two stores of the reading thread,
  // nothing more (the watchdog looks on its own).
  class Reading {
   public:
    explicit Reading(ReadWatchdog& dog) : dog_(dog) {
      dog_.since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      dog_.reading_.store(true, std::memory_order_release);
    }
    ~Reading() { dog_.reading_.store(false, std::memory_order_release); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    ReadWatchdog& dog_;
  };
  Reading read() { return Reading(*this); }

  // Whether a read waited past the bound (and the socket was shut down).
  bool fired() const { return fired_.load(); }

 private:
  // Looks twenty times a bound (at least every 50 ms).
  void watch() {
    const auto look = std::max<Clock::duration>(bound_ / 20, std::chrono::milliseconds(50));
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, look, [&] { return stop_; })) {
      if (!reading_.load(std::memory_order_acquire)) continue;
      const Clock::time_point since(Clock::duration(since_.load(std::memory_order_relaxed)));
      if (Clock::now() - since < bound_) continue;
      fired_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
  }

  const int fd_;
  const Clock::duration bound_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> reading_{false};
  std::atomic<Clock::rep> since_{0};
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: it starts once the rest is in place
};

struct BoundedRead {
  boost::system::error_code error;
  std::size_t bytes = 0;
};

// `start(handler)` begins the read with a handler of (error_code, size_t);
// `io` runs nothing else meanwhile. `socket` (anything with cancel()) is
// cancelled when the bound passes; the stream is then of no further use.
template <class Socket, class Start>
BoundedRead read_within(boost::asio::io_context& io, std::chrono::nanoseconds bound, Socket& socket,
                        Start start) {
  BoundedRead out;
  bool done = false;
  start([&](boost::system::error_code ec, std::size_t n) {
    out.error = ec;
    out.bytes = n;
    done = true;
  });
  io.restart();
  io.run_for(bound);
  if (!done) {
    boost::system::error_code ignored;
    socket.cancel(ignored);
    io.restart();
    io.run();
    out.error = boost::asio::error::timed_out;
  }
  return out;
}

}  // namespace qor::testing
