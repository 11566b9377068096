#pragma once
// The session guard: ends long-running work (a bridged agent session, an
// upload, a download) when the business session that authorised it expires,
// is revoked, or can no longer be confirmed.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.hpp"
#include "ingress/accounts/business_auth.hpp"
#include "ingress/accounts/token.hpp"

namespace qor::ingress::accounts {

// The time a guard reads: the wall clock for the session's expiry, and
// sleeps on the monotonic clock for its timers (true when the time passed,
// false when the sleep was cancelled; never throws). Production uses
// system_guard_clock(); tests drive time by hand.
struct GuardClock {
  base::WallClock wall;
  std::function<boost::asio::awaitable<bool>(std::chrono::steady_clock::duration)> sleep;
};

// The process's clocks.
GuardClock system_guard_clock();

// How long a re-check may take, and the pause after each successful one.
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kCheckInterval{30};

// Built directly from its two fields after a successful authenticate; owned
// by the code that runs the guarded work.
struct SessionGuard {
  std::shared_ptr<BusinessAuth> auth;
  Principal principal;

  // Completes when the guarded work must end: at the principal's expiry, or
  // when a re-check fails or does not finish within 10 seconds. The first
  // re-check starts at once, each later one 30 seconds after the previous
  // one succeeded. Never fails. Runs in the caller's task; dropping it
  // cancels the check in flight and both timers. The guard must outlive it.
  boost::asio::awaitable<void> watch() const;
  // The same on the given clock, which must outlive it too.
  boost::asio::awaitable<void> watch(const GuardClock& clock) const;

  // watch, telling why it completed: true when the session ended, false when
  // the caller's task was cancelled first. A cancelled watch is no end of
  // the session: the work stopped for another reason (its connection
  // aborted, the process stopping), and nothing may be answered or logged
  // as the session's end.
  boost::asio::awaitable<bool> watch_ended() const;
  boost::asio::awaitable<bool> watch_ended(const GuardClock& clock) const;
};

}  // namespace qor::ingress::accounts
