#pragma once
// Event loops of one thread each, for the data plane. A client connection,
// the relay session its requests ride on and its pooled upstream connections
// all live on one worker, so a read or a write among them is a call on the
// same thread: no strand, no hand-off, no other thread woken. Work that no
// connection owns (control-plane clients, stores, timers of shared services)
// stays on the process's shared runtime.
//
//   async::Workers workers(4);
//   workers.start();
//   listener.async_accept(workers.next(), ...);   // the connection's home
//   ...
//   workers.stop();      // ends the loops, joins their threads
//   workers.shutdown();  // drops what is still queued, before other runtimes go

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace boost::asio {
class execution_context;
class io_context;
}  // namespace boost::asio

namespace qor::async {

class Workers {
 public:
  // `count` loops (at least one), not running yet.
  explicit Workers(std::size_t count);
  // Stops the loops, joins their threads and drops what is still queued.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  std::size_t size() const { return loops_.size(); }
  // The executor of worker `index`: the loop's own, with no strand over it,
  // since one thread already serialises everything on it.
  boost::asio::any_io_executor executor(std::size_t index) const;
  // The next worker in turn, from any thread.
  boost::asio::any_io_executor next();
  // The worker whose thread runs `executor` (its loop's own executor or a
  // strand over it); nothing for any other executor.
  std::optional<std::size_t> index_of(const boost::asio::any_io_executor& executor) const;

  // Runs one thread per loop; the loops keep running without work until
  // `stop`. Once only.
  void start();
  // Ends the loops and joins their threads; work still queued stays queued.
  void stop();
  // After `stop`: destroys what is still queued on the loops (coroutine
  // frames and the objects they hold). Call it before another runtime those
  // objects use is destroyed.
  void shutdown();

  struct Loop;

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> turn_{0};
  bool shut_down_ = false;
};

// Marks `context` as run by one thread only, as each loop of a Workers is:
// its maker promises it, and work on its executor then needs no strand. Call
// it before the context's executor is handed out.
void mark_one_thread(boost::asio::execution_context& context);

// Whether `executor` runs on a context marked by mark_one_thread (its own
// executor or a strand over it): one thread runs everything there, one
// handler at a time.
bool on_one_thread(const boost::asio::any_io_executor& executor);

// Work a loop's thread may put off to the end of its round: `flush(arg)` runs
// once, on this thread, after the handlers that are ready now and before the
// loop next waits for I/O or ends, so nothing put off waits on the network.
// The same pair registered again before it ran runs once. False on a thread
// that runs no worker loop: the caller does the work now.
bool at_round_end(void (*flush)(void*), void* arg);

}  // namespace qor::async
