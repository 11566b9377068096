#include "base/deadline.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.hpp"
#include "base/seconds.hpp"
#include "tests/base/deadline_peer.hpp"

namespace qor::base {
namespace {

std::uint64_t wall_millis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(Deadline, AfterOneHour) {
  const auto before = wall_millis();
  auto d = Deadline::after(std::chrono::hours(1));
  const auto after = wall_millis();
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(d->unix_millis(), before + 3'600'000);
  EXPECT_LE(d->unix_millis(), after + 3'600'000);
  auto left = d->remaining();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, std::chrono::minutes(59));
  EXPECT_LE(*left, std::chrono::hours(1));
}

TEST(Deadline, ConstructionFailures) {
  struct Case {
    const char* name;
    std::expected<Deadline, DeadlineError> result;
    DeadlineError expected;
  };
  const Case cases[] = {
      {"after zero", Deadline::after(Duration()), DeadlineError::Exceeded},
      {"after less than the truncated millisecond", Deadline::after(Duration(0, 1)),
       DeadlineError::Exceeded},
      {"from 0", Deadline::from_unix_millis(0), DeadlineError::Exceeded},
      {"from now", Deadline::from_unix_millis(wall_millis()), DeadlineError::Exceeded},
      {"from the past", Deadline::from_unix_millis(wall_millis() - 60'000),
       DeadlineError::Exceeded},
      {"after max seconds", Deadline::after(Duration(UINT64_MAX, 0)), DeadlineError::Overflow},
      {"after max duration", Deadline::after(Duration::max()), DeadlineError::Overflow},
      {"millis above u64", Deadline::after(Duration(UINT64_MAX / 1000, 0)),
       DeadlineError::Overflow},
      {"monotonic overflow", Deadline::from_unix_millis(UINT64_MAX), DeadlineError::Overflow},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error(), c.expected) << c.name;
  }
}

TEST(Deadline, FromUnixMillisKeepsTheValue) {
  const auto target = wall_millis() + 5'000;
  auto d = Deadline::from_unix_millis(target);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->unix_millis(), target);
  EXPECT_GT(d->instant(), std::chrono::steady_clock::now());
}

TEST(Deadline, RemainingIsNoneOncePassed) {
  const auto passed = DeadlinePeer::from_parts(0, std::chrono::steady_clock::now());
  EXPECT_FALSE(passed.remaining().has_value());
  auto soon = Deadline::after(std::chrono::milliseconds(20));
  ASSERT_TRUE(soon.has_value());
  while (std::chrono::steady_clock::now() <= soon->instant()) std::this_thread::yield();
  EXPECT_FALSE(soon->remaining().has_value());
}

TEST(Deadline, CreateResponseTimeoutSaturates) {
  EXPECT_EQ(create_response_timeout(std::chrono::seconds(90)), Duration(93, 0));
  EXPECT_EQ(create_response_timeout(Duration(5, 999'999'999)), Duration(8, 999'999'999));
  EXPECT_EQ(create_response_timeout(Duration::max()), Duration::max());
  EXPECT_EQ(create_response_timeout(Duration(UINT64_MAX - 2, 500)), Duration::max());
}

TEST(Duration, ChronoConversions) {
  EXPECT_EQ(Duration(std::chrono::milliseconds(1500)), Duration(1, 500'000'000));
  EXPECT_EQ(Duration(std::chrono::seconds(-5)), Duration());
  EXPECT_EQ(Duration::max().to_chrono(), std::chrono::nanoseconds::max());
  EXPECT_EQ(Duration(2, 5).to_chrono(), std::chrono::nanoseconds(2'000'000'005));
}

}  // namespace
}  // namespace qor::base

namespace qor::base {
namespace {

TEST(SaturatingSeconds, CapsAtTheLongestNanosecondSpan) {
  static_assert(saturating_seconds(0) == std::chrono::seconds(0));
  static_assert(saturating_seconds(1) == std::chrono::seconds(1));
  static_assert(saturating_seconds(9'223'372'036) == kLongestSpan);
  static_assert(saturating_seconds(9'223'372'037) == kLongestSpan);
  static_assert(saturating_seconds(UINT64_MAX) == kLongestSpan);
  // The cap still converts to nanoseconds, and a later instant sum saturates.
  const auto longest = std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestSpan);
  EXPECT_GT(longest, std::chrono::nanoseconds::zero());
  EXPECT_LE(longest, std::chrono::nanoseconds::max());
}

// Instant plus span at the clock's end, in every unit the callers use: spans
// that fit are added exactly, the rest saturate, and nothing wraps.
TEST(SaturatingAfter, AddsWhatFitsAndSaturatesTheRest) {
  using std::chrono::duration;
  const MonotonicInstant now = std::chrono::steady_clock::now();
  const MonotonicInstant late = MonotonicInstant::max() - std::chrono::hours(1);
  EXPECT_TRUE(fits_after(now, std::chrono::seconds(-5)));
  EXPECT_TRUE(fits_after(now, std::chrono::hours(24)));
  EXPECT_TRUE(fits_after(late, std::chrono::minutes(59)));
  EXPECT_FALSE(fits_after(late, std::chrono::minutes(61)));
  EXPECT_FALSE(fits_after(now, duration<std::uint64_t>(UINT64_MAX)));
  EXPECT_FALSE(fits_after(now, std::chrono::nanoseconds::max()));
  // At the edge of the range, in each unit: the whole room does not fit
  // (the sum would be the latest instant itself), one tick less does.
  const MonotonicInstant edge = MonotonicInstant::max() - std::chrono::hours(2);
  EXPECT_FALSE(fits_after(edge, std::chrono::hours(2)));
  EXPECT_FALSE(fits_after(edge, std::chrono::minutes(120)));
  EXPECT_TRUE(fits_after(edge, std::chrono::minutes(119)));
  EXPECT_FALSE(fits_after(edge, std::chrono::nanoseconds(std::chrono::hours(2))));
  EXPECT_TRUE(fits_after(
      edge, std::chrono::nanoseconds(std::chrono::hours(2)) - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(
      fits_after(edge + std::chrono::nanoseconds(1), std::chrono::milliseconds(7'200'000)));
  EXPECT_TRUE(fits_after(edge - std::chrono::nanoseconds(1), std::chrono::milliseconds(7'200'000)));
  EXPECT_FALSE(fits_after(now, std::chrono::milliseconds::max()));
  EXPECT_FALSE(fits_after(now, std::chrono::hours::max()));
  // Other units and representations take the floating path and agree.
  EXPECT_TRUE(fits_after(edge, duration<double>(7199.0)));
  EXPECT_FALSE(fits_after(edge, duration<double>(7201.0)));
  EXPECT_TRUE(fits_after(edge, duration<int, std::ratio<1, 3>>(21'000)));
  EXPECT_FALSE(fits_after(edge, duration<int, std::ratio<1, 3>>(21'700)));

  EXPECT_EQ(saturating_after(now, std::chrono::seconds(-5)), now);
  EXPECT_EQ(saturating_after(now, std::chrono::seconds(3)), now + std::chrono::seconds(3));
  EXPECT_EQ(saturating_after(late, std::chrono::minutes(59)), late + std::chrono::minutes(59));
  EXPECT_EQ(saturating_after(late, std::chrono::minutes(61)), MonotonicInstant::max());
  EXPECT_EQ(saturating_after(now, duration<std::uint64_t>(UINT64_MAX)), MonotonicInstant::max());
  EXPECT_EQ(saturating_after(now, Duration::max().to_chrono()), MonotonicInstant::max());
}

}  // namespace
}  // namespace qor::base
