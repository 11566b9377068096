#include "async/accept.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "async/event.hpp"
#include "async/tokens.hpp"
#include "async/workers.hpp"

namespace qor::async {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

bool transient_accept_error(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

std::optional<std::uint64_t> descriptors_left() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // Only numbers below the limit count: a descriptor opened before the
  // limit was lowered takes none of them.
  const int own = ::dirfd(dir);
  std::uint64_t taken = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const long fd = std::strtol(entry->d_name, nullptr, 10);
    if (fd != own && static_cast<rlim_t>(fd) < limit.rlim_cur) ++taken;
  }
  ::closedir(dir);
  return limit.rlim_cur > taken ? limit.rlim_cur - taken : 0;
}

std::optional<std::chrono::milliseconds> AcceptPauses::after(const ErrorCode& ec) {
  if (retry_.retried == nullptr || !retry_.retried(ec)) return std::nullopt;
  const auto pause = next_;
  next_ = std::min(next_ * 2, retry_.max);
  if (retry_.failed) retry_.failed(ec, pause);
  return pause;
}

asio::any_io_executor connection_home(const asio::any_io_executor& base) {
  // Over an io_context's own executor the strand is small enough to live
  // inside any_io_executor without a heap block; a strand over
  // any_io_executor is not, and every hand-off through it would allocate.
  if (const auto* io = base.target<asio::io_context::executor_type>()) {
    if (on_one_thread(base)) return *io;
    return asio::make_strand(*io);
  }
  return asio::make_strand(base);
}

ConnectionPermits::Permit& ConnectionPermits::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_) owner_->release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

ConnectionPermits::Permit::~Permit() {
  if (owner_) owner_->release();
}

ConnectionPermits::Permit ConnectionPermits::try_acquire() {
  {
    std::lock_guard lock(mutex_);
    if (held_ >= limit_) return Permit();
    ++held_;
  }
  return Permit(shared_from_this());
}

void ConnectionPermits::release() {
  std::vector<std::shared_ptr<Event>> idle;
  {
    std::lock_guard lock(mutex_);
    if (--held_ == 0) idle.swap(idle_waiters_);
  }
  for (const auto& event : idle) event->set();
}

asio::awaitable<void> ConnectionPermits::idle() {
  for (;;) {
    auto event = std::make_shared<Event>();
    {
      std::lock_guard lock(mutex_);
      if (held_ == 0) co_return;
      idle_waiters_.push_back(event);
    }
    co_await wait_for(event);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // Looked at again: a permit may have been taken since.
  }
}

asio::awaitable<std::expected<Accepted, ErrorCode>> accept_next(tcp::acceptor& listener,
                                                                const AcceptOptions& options) {
  AcceptPauses pauses(options.retry);
  std::optional<asio::steady_timer> pause;
  for (;;) {
    tcp::endpoint peer;
    const auto home = options.unserved           ? listener.get_executor()
                      : options.loops != nullptr ? options.loops->next()
                                                 : connection_home(listener.get_executor());
    ErrorCode ec;
    // A loop gets its reactor with its first socket, and that takes
    // descriptors too: made here, where a failure can be caught, rather
    // than inside the accept's start, where it would leave the loop that
    // runs it.
    if (options.loops != nullptr && !options.unserved) {
      try {
        const tcp::socket ready(home);
      } catch (const boost::system::system_error& failure) {
        ec = failure.code();
      }
    }
    if (!ec) {
      auto [failed, socket] = co_await listener.async_accept(home, peer, kTuple);
      if (!failed) {
        Accepted accepted{std::move(socket), peer};
        co_return accepted;
      }
      ec = failed;
    }
    if (ec == asio::error::interrupted) continue;
    // Read in place: awaiting a coroutine of our own after a cancellation
    // would throw it.
    auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    if (ec == asio::error::operation_aborted && cancelled) co_return std::unexpected(ec);
    const auto delay = pauses.after(ec);
    if (!delay) co_return std::unexpected(ec);
    if (!pause) pause.emplace(co_await asio::this_coro::executor);
    pause->expires_after(*delay);
    auto [slept] = co_await pause->async_wait(kTuple);
    state = co_await asio::this_coro::cancellation_state;
    if (slept && state.cancelled() != asio::cancellation_type::none) {
      co_return std::unexpected(ErrorCode(asio::error::operation_aborted));
    }
  }
}

asio::awaitable<ErrorCode> accept_each(
    tcp::acceptor& listener, AcceptOptions options,
    const std::function<void(tcp::socket, ConnectionPermits::Permit)>& adopt) {
  const bool admits = options.admit || options.permits;
  for (;;) {
    // A cancellation that came while the last connection was handed on ends
    // accepting here: awaiting accept_next after it would throw it.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      co_return ErrorCode(asio::error::operation_aborted);
    }
    auto accepted = co_await accept_next(listener, options);
    if (!accepted) co_return accepted.error();
    auto& socket = accepted->socket;
    ConnectionPermits::Permit permit;
    if (admits) {
      // The accept already gave the peer's address: no second system call.
      const bool admitted = (!options.admit || options.admit(accepted->peer)) &&
                            (!options.permits || (permit = options.permits->try_acquire()));
      if (!admitted) {
        ErrorCode ignored;
        socket.close(ignored);
        continue;
      }
    }
    adopt(std::move(socket), std::move(permit));
  }
}

}  // namespace qor::async
