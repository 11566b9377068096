// Accepting connections, and balancing them across the loops that accept
// for themselves: each loop takes new connections from its own descriptor
// of the listener while it holds no more than its share.

#include "net/http1/server_accept.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <functional>
#include <utility>

#include "async/accept.hpp"
#include "async/exclusive_wakeup.hpp"
#include "async/on_strand.hpp"
#include "async/tokens.hpp"
#include "async/workers.hpp"
#include "net/http1/server.hpp"
#include "net/http1/server_connection.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1 {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_ptr<tcp::acceptor> Server::LoopAccepts::acceptor_on(
    int listener, const asio::any_io_executor& loop, std::optional<async::ExclusiveWait>& exclusive,
    ErrorCode& why) const {
  const int fd = ::fcntl(listener, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    why.assign(errno, boost::system::system_category());
    return nullptr;
  }
  std::shared_ptr<tcp::acceptor> acceptor;
  try {
    acceptor = std::make_shared<tcp::acceptor>(loop);
    acceptor->assign(protocol, fd, why);
  } catch (const boost::system::system_error& failure) {
    why = failure.code();
  }
  if (!acceptor || why) {
    ::close(fd);
    return nullptr;
  }
  acceptor->non_blocking(true, why);
  if (why) return nullptr;  // the acceptor closes its descriptor
  exclusive = async::wake_one_waiter(fd);
  return acceptor;
}

void Server::LoopAccepts::stop() {
  stopping.store(true, std::memory_order_release);
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    asio::post(loops[i], [acceptor = acceptors[i]] {
      ErrorCode ignored;
      acceptor->close(ignored);
    });
  }
}

namespace {
using qor::async::kTuple;

// How often a loop holding more than its share looks again.
constexpr auto kShareRecheck = std::chrono::milliseconds(10);

// An accepted descriptor on its way to the registry's strand, closed if it
// never gets there.
class AcceptedFd {
 public:
  explicit AcceptedFd(int fd) : fd_(fd) {}
  AcceptedFd(AcceptedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AcceptedFd& operator=(AcceptedFd&&) = delete;
  ~AcceptedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

// How the server meets a failed accept: a transient failure is reported to
// `failed` and accepting goes on after the fixed pause; any other ends it.
async::AcceptRetry accept_retry(const Server::Registry& registry,
                                std::function<void(const ErrorCode&)> failed) {
  async::AcceptRetry retry;
  retry.retried = &transient_accept_error;
  retry.first = registry.limits.accept_backoff;
  retry.max = registry.limits.accept_backoff;
  if (failed) {
    retry.failed = [failed = std::move(failed)](const ErrorCode& ec, std::chrono::milliseconds) {
      failed(ec);
    };
  }
  return retry;
}

// One loop's accepting. The connection stays on this loop; its socket is
// made, admitted and registered on the registry's strand, like any other
// connection's, so that what it holds comes from the same allocator arena
// as before and a loop's own arena does not grow with the connections it
// accepts. While the loop holds more than its share it accepts nothing, and
// its descriptor of the listener (`acceptor`, used only on this loop) leaves
// the loop's epoll set, which takes the loop out of those the kernel wakes
// for a new connection. Without `exclusive` every idle loop is woken anyway.
asio::awaitable<void> accept_on_loop(std::shared_ptr<Server::LoopAccepts> state,
                                     std::shared_ptr<tcp::acceptor> acceptor,
                                     std::optional<async::ExclusiveWait> exclusive,
                                     std::uint8_t loop,
                                     std::shared_ptr<Server::Registry> registry) {
  const auto executor = acceptor->get_executor();
  const auto stopping = [&state] { return state->stopping.load(std::memory_order_acquire); };
  const auto cancelled = []() -> asio::awaitable<bool> {
    auto cancellation = co_await asio::this_coro::cancellation_state;
    co_return cancellation.cancelled() != asio::cancellation_type::none;
  };
  asio::steady_timer pause(executor);
  // The report of a failure goes to the server's strand, where its events
  // are called.
  const auto retry = accept_retry(*registry, [registry](const ErrorCode& ec) {
    asio::post(registry->executor, [registry, ec] {
      if (registry->events.accept_failed) registry->events.accept_failed(ec);
    });
  });
  async::AcceptPauses pauses(retry);
  for (;;) {
    if (state->load->over_share(loop)) {
      if (exclusive) exclusive->pause();
      while (state->load->over_share(loop) && !stopping()) {
        pause.expires_after(kShareRecheck);
        co_await pause.async_wait(kTuple);
        if (const bool gone = co_await cancelled(); gone) co_return;
      }
      if (stopping()) co_return;
      if (exclusive) exclusive->resume();
    }
    // What is queued first; the wait only once nothing is (the loop's
    // descriptor is edge-triggered: a wait with connections still queued
    // could wait for the next one to arrive).
    const int fd =
        ::accept4(acceptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      state->load->joined(loop);
      asio::post(registry->executor, [registry, executor, loop, protocol = state->protocol,
                                      accepted = AcceptedFd(fd)]() mutable {
        tcp::socket socket(executor);
        ErrorCode ec;
        // Accepted as the server stopped accepting: closed unserved, as the
        // connections still queued on the listener will be.
        if (!registry->draining && !registry->stopped) {
          // The socket owns the descriptor only once assigned.
          socket.assign(protocol, accepted.get(), ec);
          if (!ec) {
            accepted.release();
            detail::spawn_connection(registry, std::move(socket), loop);
            return;
          }
        }
        registry->load->left(loop);
      });
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      auto [ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read, kTuple);
      (void)ec;  // only the stop closes the descriptor
      if (stopping()) co_return;
      if (const bool gone = co_await cancelled(); gone) co_return;
      continue;
    }
    if (error == EINTR) continue;
    const ErrorCode ec(error, boost::system::system_category());
    const auto delay = pauses.after(ec);
    if (!delay) {
      asio::post(registry->executor, [state, ec] {
        if (!state->failure) state->failure = ec;
        state->ended.cancel();
      });
      co_return;
    }
    pause.expires_after(*delay);
    co_await pause.async_wait(kTuple);
    if (stopping()) co_return;
    if (const bool gone = co_await cancelled(); gone) co_return;
  }
}

}  // namespace

asio::awaitable<std::optional<std::expected<void, ErrorCode>>> Server::accept_on_loops() {
  const int listener = listener_.native_handle();
  ErrorCode ec;
  const auto local = listener_.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  const std::size_t loops = std::min(loops_->size(), detail::LoopLoad::kMaxLoops);
  // The connections of an earlier accept loop still count (and are given
  // back) where they were counted.
  auto load = registry_->load ? registry_->load : std::make_shared<detail::LoopLoad>(loops);
  auto state = std::make_shared<LoopAccepts>(executor_, load, local.protocol());
  auto& acceptors = state->acceptors;
  std::vector<std::optional<async::ExclusiveWait>> exclusive(loops);
  // The loops' descriptors (each loop's copy of the listener and, on its
  // first use, its reactor's three) take at most half of what the
  // open-file limit leaves: the rest is for connections. Where not every
  // loop can have its copy, the loops that have one accept for all.
  constexpr std::uint64_t kLoopCost = 4;
  const auto left = async::descriptors_left();
  ErrorCode why;
  for (std::size_t i = 0; i < loops; ++i) {
    if (left) {
      const std::uint64_t now = async::descriptors_left().value_or(0);
      const std::uint64_t used = *left - std::min(*left, now);
      if (used + kLoopCost > *left / 2) {
        why = ErrorCode(EMFILE, boost::system::system_category());
        break;
      }
    }
    auto executor = loops_->executor(i);
    auto acceptor = state->acceptor_on(listener, executor, exclusive[i], why);
    if (!acceptor) break;
    state->loops.push_back(std::move(executor));
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.size() < loops_->size() && registry_->events.fewer_accepting_loops) {
    registry_->events.fewer_accepting_loops(acceptors.size(), loops_->size(), why);
  }
  // No loop could have a copy: the accept loop accepts for them all.
  if (acceptors.empty()) co_return std::nullopt;
  load->accepting.store(acceptors.size(), std::memory_order_relaxed);
  registry_->load = load;
  // The listener leaves the reactor of the server's executor while the
  // loops accept, since its thread would otherwise wake for every new
  // connection with nothing to do; it stays open, unserved once the loops
  // stop, until the server is destroyed.
  const auto listening = async::current_wait(listener);
  if (listening) listening->pause();
  loop_accepts_ = state;
  for (std::size_t i = 0; i < acceptors.size(); ++i) {
    registry_->tasks.spawn(
        state->loops[i],
        accept_on_loop(state, acceptors[i], exclusive[i], static_cast<std::uint8_t>(i), registry_));
  }
  // Until our caller cancels us or a loop fails for good.
  auto [ended] = co_await state->ended.async_wait(kTuple);
  (void)ended;
  state->stop();
  if (listening) listening->resume();
  // `failure` is set on the strand, where the wait above completed.
  if (state->failure) co_return std::expected<void, ErrorCode>(std::unexpected(*state->failure));
  co_return std::expected<void, ErrorCode>{};
}

asio::awaitable<std::expected<void, ErrorCode>> Server::accept_loop() {
  // Whoever awaits it, the loop runs on the registry's strand: it registers
  // the connections it accepts and reads what the loops' accepting reports.
  co_return co_await async::on_strand(executor_, accept_here());
}

asio::awaitable<std::expected<void, ErrorCode>> Server::accept_here() {
  if (loops_) {
    if (auto ended = co_await accept_on_loops(); ended) co_return *ended;
  }
  // On the server's strand: the events are called here. Without loops
  // that accept for themselves the connections live on strands of the
  // server's own context, which needs no descriptor of its own for them.
  async::AcceptOptions options;
  options.retry = accept_retry(*registry_, registry_->events.accept_failed);
  std::function<void(tcp::socket, async::ConnectionPermits::Permit)> adopt =
      [this](tcp::socket socket, async::ConnectionPermits::Permit) { spawn(std::move(socket)); };
  const ErrorCode ended = co_await async::accept_each(listener_, std::move(options), adopt);
  co_return std::unexpected(ended);
}

void Server::serve_on(std::shared_ptr<async::Workers> loops) {
  // Before any connection: the registry's table is read from the loops'
  // threads from then on.
  auto& executors = registry_->loop_executors;
  executors.clear();
  for (std::size_t i = 0; i < std::min(loops->size(), detail::LoopLoad::kMaxLoops); ++i) {
    executors.push_back(loops->executor(i));
  }
  loops_ = std::move(loops);
}

}  // namespace qor::net::http1
