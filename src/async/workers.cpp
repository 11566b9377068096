#include "async/workers.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <utility>
#include <vector>

namespace qor::async {

namespace asio = boost::asio;

namespace {

// The mark of a context that one thread runs, which other contexts lack.
struct OneThreadMark : asio::execution_context::service {
  inline static asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
};

}  // namespace

// An io_context that may be shut down before it is destroyed: the pending
// handlers of every loop go while every other loop's services still exist.
struct Workers::Loop : asio::io_context {
  Loop() : asio::io_context(1), guard(asio::make_work_guard(*this)) { mark_one_thread(*this); }
  using asio::io_context::shutdown;
  asio::executor_work_guard<asio::io_context::executor_type> guard;

  using Flush = std::pair<void (*)(void*), void*>;
  // What waits for the end of this round: the handler that ends it is
  // queued whenever this is not empty. Only the loop's thread touches them.
  std::vector<Flush> round_end;
  std::vector<Flush> running;

  void end_round() {
    // A flush may put work off again; that runs at the end of the next round.
    running.swap(round_end);
    for (auto [flush, arg] : running) flush(arg);
    running.clear();
  }
};

namespace {
thread_local Workers::Loop* t_loop = nullptr;
}  // namespace

bool at_round_end(void (*flush)(void*), void* arg) {
  Workers::Loop* loop = t_loop;
  if (loop == nullptr) return false;
  for (const auto& due : loop->round_end) {
    if (due.first == flush && due.second == arg) return true;
  }
  if (loop->round_end.empty()) {
    // Queued behind every handler ready now: the loop polls for I/O without
    // waiting while a handler is queued, and runs this before it may block.
    asio::post(*loop, [loop] { loop->end_round(); });
  }
  loop->round_end.emplace_back(flush, arg);
  return true;
}

void mark_one_thread(asio::execution_context& context) {
  if (!asio::has_service<OneThreadMark>(context)) asio::make_service<OneThreadMark>(context);
}

bool on_one_thread(const asio::any_io_executor& executor) {
  if (!executor) return false;
  return asio::has_service<OneThreadMark>(asio::query(executor, asio::execution::context));
}

Workers::Workers(std::size_t count) {
  if (count == 0) count = 1;
  loops_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
}

Workers::~Workers() {
  stop();
  shutdown();
}

asio::any_io_executor Workers::executor(std::size_t index) const {
  return loops_[index]->get_executor();
}

asio::any_io_executor Workers::next() {
  const std::size_t n = turn_.fetch_add(1, std::memory_order_relaxed);
  return executor(n % loops_.size());
}

std::optional<std::size_t> Workers::index_of(const asio::any_io_executor& executor) const {
  if (!executor) return std::nullopt;
  const auto* context = &asio::query(executor, asio::execution::context);
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (static_cast<const asio::execution_context*>(loops_[i].get()) == context) return i;
  }
  return std::nullopt;
}

void Workers::start() {
  if (!threads_.empty()) return;
  threads_.reserve(loops_.size());
  for (auto& loop : loops_) {
    threads_.emplace_back([l = loop.get()] {
      t_loop = l;
      l->run();
      // A stopped loop drops its queued handlers, not what was put off.
      l->end_round();
      t_loop = nullptr;
    });
  }
}

void Workers::stop() {
  for (auto& loop : loops_) {
    loop->guard.reset();
    loop->stop();
  }
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void Workers::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& loop : loops_) loop->shutdown();
}

}  // namespace qor::async
