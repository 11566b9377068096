#include "ingress/accounts/guard.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::accounts {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;

// Time moved by hand. Each sleep parks on a timer that never expires by
// itself; advance() wakes the sleeps that are due, in order, and lets the
// woken coroutines run before moving on, so sleeps started by them count
// from the moment they started.
class ManualClock {
 public:
  explicit ManualClock(asio::io_context& io, std::int64_t wall) : io_(io), wall_(wall) {}

  // The guard's view of this clock; it must not outlive the clock.
  GuardClock guard_clock() {
    return GuardClock{
        [this] { return base::wall_instant_of_unix_seconds(wall_ + elapsed_seconds()); },
        [this](Duration span) { return sleep(span); }};
  }

  asio::awaitable<bool> sleep(Duration span) {
    if (span <= Duration::zero()) co_return true;
    auto sleeper = std::make_shared<Sleeper>(co_await asio::this_coro::executor, now_ + span);
    sleepers_.push_back(sleeper);
    (void)co_await sleeper->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    sleepers_.remove(sleeper);
    co_return sleeper->fired;
  }

  void advance(Duration span) {
    settle();
    const Duration target = now_ + span;
    for (;;) {
      std::shared_ptr<Sleeper> next;
      for (const auto& s : sleepers_) {
        if (!s->fired && s->due <= target && (!next || s->due < next->due)) next = s;
      }
      if (!next) break;
      now_ = next->due;
      for (const auto& s : sleepers_) {
        if (!s->fired && s->due <= now_) {
          s->fired = true;
          s->timer.cancel();
        }
      }
      settle();
    }
    now_ = target;
    settle();
  }

  // Runs everything that is ready.
  void settle() {
    io_.restart();
    io_.poll();
  }

  Duration now() const { return now_; }
  std::int64_t elapsed_seconds() const { return std::chrono::duration_cast<seconds>(now_).count(); }
  std::size_t sleeping() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    Sleeper(asio::any_io_executor ex, Duration d)
        : timer(ex, std::chrono::steady_clock::time_point::max()), due(d) {}
    asio::steady_timer timer;
    Duration due;
    bool fired = false;
  };
  asio::io_context& io_;
  std::int64_t wall_;
  Duration now_{};
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

enum class Step { Ok, Fail, Hang };

// A business-auth peer whose checks follow a script (the last step repeats);
// each check takes `check_duration` of the manual clock. It records when each
// check started and whether a hanging check was cancelled.
class ScriptedAuth final : public BusinessAuth {
 public:
  ScriptedAuth(ManualClock& clock, std::deque<Step> script) : clock_(clock), script_(script) {}

  Duration check_duration{};
  std::vector<std::int64_t> started;  // clock seconds at each check's start
  int cancelled = 0;
  Principal seen;

  asio::awaitable<Status> check(const Principal& principal) override {
    seen = principal;
    started.push_back(clock_.elapsed_seconds());
    const Step step = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (step == Step::Hang) {
      asio::steady_timer never(co_await asio::this_coro::executor,
                               std::chrono::steady_clock::time_point::max());
      auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) ++cancelled;
      co_return Status{};
    }
    bool slept = true;
    if (check_duration > Duration::zero()) slept = co_await clock_.sleep(check_duration);
    if (!slept) {
      ++cancelled;
      co_return Status{};
    }
    if (step == Step::Fail) co_return std::unexpected(Error::Unavailable);
    co_return Status{};
  }

  asio::awaitable<Result<LoginResponse>> login(LoginRequest) override { co_return unused(); }
  asio::awaitable<Result<LoginResponse>> okw_login(OkwLoginRequest) override { co_return unused(); }
  asio::awaitable<Result<Principal>> authenticate(std::string_view) override { co_return unused(); }
  asio::awaitable<Status> logout(std::string_view) override { co_return unused(); }
  asio::awaitable<Result<QuotaResponse>> quota(const Principal&) override { co_return unused(); }
  asio::awaitable<Result<agent::launch::LaunchConfig>> launch_config(const Principal&) override {
    co_return unused();
  }

 private:
  static std::unexpected<Error> unused() {
    ADD_FAILURE() << "the guard calls only check";
    return std::unexpected(Error::Unavailable);
  }
  ManualClock& clock_;
  std::deque<Step> script_;
};

constexpr std::int64_t kWall = 1'800'000'000;

class GuardTest : public ::testing::Test {
 protected:
  // Starts the watch of a session expiring at `expires_at` and runs what is ready.
  void start(std::deque<Step> script, std::int64_t expires_at) {
    auth_ = std::make_shared<ScriptedAuth>(clock_, std::move(script));
    guard_ = SessionGuard{auth_, Principal{"t1", "u1", std::string(64, 'a'), expires_at}};
    asio::co_spawn(io_, qor::testing::framed([this]() -> asio::awaitable<void> {
                     const GuardClock clock = clock_.guard_clock();
                     co_await guard_.watch(clock);
                     ended_at_ = clock_.elapsed_seconds();
                   }),
                   asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    clock_.settle();
  }

  // Starts watch_ended instead, for a session expiring `expires_in` seconds
  // from now on the manual clock; `ended_` then says what it told.
  void start_ended(std::deque<Step> script, std::int64_t expires_in) {
    auth_ = std::make_shared<ScriptedAuth>(clock_, std::move(script));
    guard_ = SessionGuard{auth_, Principal{"t1", "u1", std::string(64, 'a'),
                                           kWall + clock_.elapsed_seconds() + expires_in}};
    ended_.reset();
    asio::co_spawn(io_, watch_ended(), asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    clock_.settle();
  }
  asio::awaitable<void> watch_ended() {
    const GuardClock clock = clock_.guard_clock();
    const bool ended = co_await guard_.watch_ended(clock);
    ended_ = ended;
  }

  void TearDown() override {
    // End a watch that is still running while everything it uses is alive.
    stop_.emit(asio::cancellation_type::terminal);
    clock_.settle();
  }

  asio::io_context io_;
  ManualClock clock_{io_, kWall};
  std::shared_ptr<ScriptedAuth> auth_;
  SessionGuard guard_;
  asio::cancellation_signal stop_;
  std::optional<std::int64_t> ended_at_;
  std::optional<bool> ended_;
};

TEST_F(GuardTest, SessionExpiredZeroOrNegativeEndsAtOnce) {
  for (std::int64_t expires_at : {kWall - 1, kWall, std::int64_t{0}, std::int64_t{-5}}) {
    ended_at_.reset();
    start({Step::Ok}, expires_at);
    EXPECT_EQ(ended_at_, 0) << expires_at;
  }
}

TEST_F(GuardTest, FirstCheckFailingEndsAtOnceThoughExpiryIsHoursAway) {
  start({Step::Fail}, kWall + 6 * 3600);
  EXPECT_EQ(ended_at_, 0);
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(auth_->seen, guard_.principal);
  EXPECT_EQ(clock_.sleeping(), 0u);  // the expiry timer went with it
}

TEST_F(GuardTest, HangingCheckEndsAtItsTenSecondBound) {
  start({Step::Hang}, kWall + 6 * 3600);
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0}));
  clock_.advance(seconds(9));
  EXPECT_FALSE(ended_at_);
  clock_.advance(seconds(1));
  EXPECT_EQ(ended_at_, 10);
  EXPECT_EQ(auth_->cancelled, 1);  // the check in flight was dropped
  EXPECT_EQ(clock_.sleeping(), 0u);
}

TEST_F(GuardTest, ChecksRepeatThirtySecondsAfterEachSuccessUntilExpiry) {
  start({Step::Ok}, kWall + 100);
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0}));
  clock_.advance(seconds(29));
  EXPECT_EQ(auth_->started.size(), 1u);
  clock_.advance(seconds(1));
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0, 30}));
  clock_.advance(seconds(69));
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0, 30, 60, 90}));
  EXPECT_FALSE(ended_at_);
  clock_.advance(seconds(1));
  EXPECT_EQ(ended_at_, 100);
  EXPECT_EQ(clock_.sleeping(), 0u);
}

TEST_F(GuardTest, PeriodIsThirtySecondsPlusTheCheck) {
  // Each check takes 4 s: the next one starts 30 s after it finished.
  start({Step::Ok}, kWall + 1000);
  auth_->check_duration = seconds(4);
  // The first check began before the duration was set; later ones take 4 s.
  clock_.advance(seconds(30));
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0, 30}));
  clock_.advance(seconds(34));
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0, 30, 64}));
  clock_.advance(seconds(34));
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0, 30, 64, 98}));
}

TEST_F(GuardTest, ALaterFailureEndsTheWatchAtThatCheck) {
  start({Step::Ok, Step::Ok, Step::Fail}, kWall + 3600);
  clock_.advance(seconds(59));
  EXPECT_FALSE(ended_at_);
  clock_.advance(seconds(1));
  EXPECT_EQ(ended_at_, 60);
  EXPECT_EQ(auth_->started, (std::vector<std::int64_t>{0, 30, 60}));
}

TEST_F(GuardTest, AHangLaterInTheSessionIsBoundedToo) {
  start({Step::Ok, Step::Hang}, kWall + 3600);
  clock_.advance(seconds(39));
  EXPECT_FALSE(ended_at_);
  clock_.advance(seconds(1));
  EXPECT_EQ(ended_at_, 40);
}

TEST_F(GuardTest, ExpiryDuringAHangingCheckWins) {
  start({Step::Hang}, kWall + 5);
  clock_.advance(seconds(5));
  EXPECT_EQ(ended_at_, 5);
  EXPECT_EQ(auth_->cancelled, 1);
}

TEST_F(GuardTest, DroppingTheWatchCancelsTheCheckAndBothTimers) {
  start({Step::Hang}, kWall + 3600);
  EXPECT_EQ(clock_.sleeping(), 2u);  // the expiry and the check's bound
  stop_.emit(asio::cancellation_type::terminal);
  clock_.settle();
  EXPECT_EQ(auth_->cancelled, 1);
  EXPECT_EQ(clock_.sleeping(), 0u);
  EXPECT_EQ(auth_->started.size(), 1u);
}

// Why the watch completed: the session's end (its expiry, a failed or late
// re-check) is told apart from the watch being cancelled, at any point of
// the watch, because the guarded work stopped for another reason (its
// connection aborted, the process stopping): that is no end of the session.
TEST_F(GuardTest, WatchEndedTellsTheSessionsEndFromACancelledWatch) {
  const struct {
    const char* name;
    std::deque<Step> script;
    std::int64_t expires_in;
    seconds advance;
    bool cancel;  // after `advance`
    bool ended;
  } cases[] = {
      {"already expired", {Step::Ok}, -1, seconds(0), false, true},
      {"the first check failed", {Step::Fail}, 3600, seconds(0), false, true},
      {"a check hung past its bound", {Step::Hang}, 3600, seconds(10), false, true},
      {"expired while watched", {Step::Ok}, 45, seconds(45), false, true},
      {"a later check failed", {Step::Ok, Step::Fail}, 3600, seconds(30), false, true},
      {"cancelled during the first check", {Step::Hang}, 3600, seconds(0), true, false},
      {"cancelled between checks", {Step::Ok}, 3600, seconds(15), true, false},
      {"cancelled during a later check", {Step::Ok, Step::Hang}, 3600, seconds(35), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_ended(c.script, c.expires_in);
    clock_.advance(c.advance);
    if (c.cancel) {
      EXPECT_FALSE(ended_) << "the watch ended before it was cancelled";
      stop_.emit(asio::cancellation_type::terminal);
      clock_.settle();
    }
    EXPECT_EQ(ended_, std::optional<bool>(c.ended));
    EXPECT_EQ(clock_.sleeping(), 0u);
  }
}

// The process's clocks: an expired session ends the watch without waiting.
TEST(SystemGuardClockTest, ExpiredSessionEndsPromptly) {
  asio::io_context io;
  ManualClock unused(io, 0);
  auto auth = std::make_shared<ScriptedAuth>(unused, std::deque<Step>{Step::Hang});
  const std::int64_t now = base::unix_seconds(system_guard_clock().wall());
  EXPECT_GT(now, 1'700'000'000);
  SessionGuard guard{auth, Principal{"t1", "u1", std::string(64, 'a'), now - 5}};
  bool ended = false;
  asio::co_spawn(io, qor::testing::framed([&]() -> asio::awaitable<void> {
                   co_await guard.watch();
                   ended = true;
                 }),
                 asio::detached);
  io.run_for(qor::testing::scaled(std::chrono::seconds(30)));
  EXPECT_TRUE(ended);
  EXPECT_EQ(auth->cancelled, 1);
}

}  // namespace
}  // namespace qor::ingress::accounts
