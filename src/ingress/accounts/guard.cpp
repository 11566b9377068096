#include "ingress/accounts/guard.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <variant>

#include "async/race.hpp"

namespace qor::ingress::accounts {
namespace {

namespace asio = boost::asio;

asio::awaitable<bool> steady_sleep(std::chrono::steady_clock::duration span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(span);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Longer than any session may last, and small enough for the monotonic
// clock's nanoseconds: a far-off expiry is clamped to it.
constexpr std::int64_t kLongestWaitSeconds = std::int64_t{1} << 30;

// Seconds until `expires_at` by the wall clock read once now; 0 when it has
// passed, is not positive, or the clock reads before the epoch.
std::int64_t remaining_seconds(std::int64_t expires_at, std::int64_t now) {
  const std::int64_t expiry = expires_at > 0 ? expires_at : 0;
  if (now < 0 || expiry <= now) return 0;
  const std::int64_t remaining = expiry - now;
  return remaining < kLongestWaitSeconds ? remaining : kLongestWaitSeconds;
}

asio::awaitable<std::monostate> expire_after(const GuardClock& clock, std::int64_t seconds) {
  (void)co_await clock.sleep(std::chrono::seconds(seconds));
  co_return std::monostate{};
}

asio::awaitable<std::monostate> recheck(const GuardClock& clock, const SessionGuard& guard) {
  for (;;) {
    std::variant<Status, bool> outcome =
        co_await async::first_of(guard.auth->check(guard.principal), clock.sleep(kCheckTimeout));
    // A timeout, or a check that finished with an error, ends the watch.
    if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::monostate{};
    const bool slept = co_await clock.sleep(kCheckInterval);
    if (!slept) co_return std::monostate{};
  }
}

}  // namespace

GuardClock system_guard_clock() { return GuardClock{base::system_wall_clock(), steady_sleep}; }

asio::awaitable<void> SessionGuard::watch() const {
  const GuardClock clock = system_guard_clock();
  co_await watch(clock);
}

asio::awaitable<void> SessionGuard::watch(const GuardClock& clock) const {
  const std::int64_t remaining =
      remaining_seconds(principal.expires_at, base::unix_seconds(clock.wall()));
  // Neither branch has priority; the first to finish ends the watch.
  (void)co_await async::first_of(expire_after(clock, remaining), recheck(clock, *this));
}

asio::awaitable<bool> SessionGuard::watch_ended() const {
  const GuardClock clock = system_guard_clock();
  const bool ended = co_await watch_ended(clock);
  co_return ended;
}

asio::awaitable<bool> SessionGuard::watch_ended(const GuardClock& clock) const {
  try {
    co_await watch(clock);
  } catch (const boost::system::system_error&) {
    // Cancelled inside the watch: an await after the cancellation threw.
  }
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

}  // namespace qor::ingress::accounts
