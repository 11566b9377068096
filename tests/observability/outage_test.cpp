// A peer's outage in the log: one WARN when it begins, one more for each
// change of cause, one INFO when it ends, and silence for every repetition in
// between, also when many threads report the same failure at once; a peer
// that flaps writes no more lines than the pacing allows, and the next line
// counts the changes held back.

#include "observability/outage.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/observability/helpers.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::observability {
namespace {

using namespace std::chrono_literals;
using testing::CaptureSink;
using testing::CleanEnv;

// The process-wide logger replaced by one writing compact lines into a
// capture, for the test's lifetime.
class Capture {
 public:
  Capture() {
    env_.set("NO_COLOR", "1");
    env_.set("QOR_LOG", "info");
    auto built = logging::build("svc", true, sink_);
    EXPECT_TRUE(built);
    previous_ = logging::SubscriberPeer::replace_global(built->subscriber);
  }
  ~Capture() { logging::SubscriberPeer::replace_global(previous_); }
  // Every line, each without its timestamp.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& line : testing::lines_of(sink_->text())) {
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

 private:
  CleanEnv env_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<logging::Subscriber> previous_;
};

TEST(Outage, LogsItsBeginningEachChangeOfCauseAndItsEndOnce) {
  struct Step {
    const char* cause;  // nullptr: a success
    bool logs;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const std::string warn = " WARN t: peer failed peer=\"store\" setting=\"store.url\" cause=";
  const std::string info = " INFO t: peer back peer=\"store\" setting=\"store.url\"";
  const std::vector<Case> cases = {
      {"successes alone say nothing", {{nullptr, false}, {nullptr, false}}, {}},
      {"one outage, many failures",
       {{"peer unreachable", true},
        {"peer unreachable", false},
        {"peer unreachable", false},
        {nullptr, true},
        {nullptr, false}},
       {warn + "\"peer unreachable\"", info}},
      {"a change of cause is news, its repetition is not",
       {{"connection lost", true},
        {"peer unreachable", true},
        {"peer unreachable", false},
        {"authentication refused", true},
        {nullptr, true}},
       {warn + "\"connection lost\"", warn + "\"peer unreachable\"",
        warn + "\"authentication refused\"", info}},
      {"a second outage of the same cause begins again",
       {{"timed out", true}, {nullptr, true}, {"timed out", true}, {nullptr, true}},
       {warn + "\"timed out\"", info, warn + "\"timed out\"", info}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    Outage outage("t", {{"peer", "store"}, {"setting", "store.url"}});
    for (const auto& step : c.steps) {
      const bool logged =
          step.cause ? outage.failed("peer failed", step.cause) : outage.recovered("peer back");
      EXPECT_EQ(logged, step.logs) << (step.cause ? step.cause : "success");
      EXPECT_EQ(outage.down(), step.cause != nullptr);
    }
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

// A clock the test moves by hand.
struct HandClock {
  base::MonotonicInstant now{std::chrono::hours(1)};
  base::MonotonicClock clock() {
    return [this] { return now; };
  }
};

// The `held_back` count of a line, 0 when it has none.
std::uint64_t held_back_of(const std::string& line) {
  const auto at = line.find(" held_back=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + 11));
}

// One interval, one line after the first: a change without room is held,
// the state follows it at once, and the first report once there is room
// writes the state as it is then, with the changes its line does not say.
TEST(Outage, AChangeWithoutRoomIsHeldAndCountedOnTheNextLine) {
  struct Step {
    std::chrono::milliseconds at;
    const char* cause;  // nullptr: a success
    bool changes;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> lines;
  };
  const std::string warn = " WARN t: peer failed peer=\"store\" cause=";
  const std::string info = " INFO t: peer back peer=\"store\"";
  const std::vector<Case> cases = {
      {"a recovery inside the interval is written late, by a report after it",
       {{0ms, "timed out", true},
        {1000ms, nullptr, true},
        {9999ms, nullptr, false},
        {10000ms, nullptr, false},
        {10001ms, nullptr, false}},
       {warn + "\"timed out\"", info}},
      {"a change of cause inside the interval is written late",
       {{0ms, "connection lost", true},
        {10ms, "peer unreachable", true},
        {20ms, "peer unreachable", false},
        {10000ms, "peer unreachable", false}},
       {warn + "\"connection lost\"", warn + "\"peer unreachable\""}},
      {"changes that end where the log stands are counted on a repeat of it",
       {{0ms, "timed out", true},
        {1000ms, nullptr, true},
        {2000ms, "timed out", true},
        {10000ms, "timed out", false}},
       {warn + "\"timed out\"", warn + "\"timed out\" held_back=2"}},
      {"the held changes before a late line are counted, the one it says is not",
       {{0ms, "timed out", true},
        {1000ms, nullptr, true},
        {2000ms, "timed out", true},
        {3000ms, nullptr, true},
        {10000ms, nullptr, false}},
       {warn + "\"timed out\"", info + " held_back=2"}},
      {"an interval without changes leaves room: nothing is held",
       {{0ms, "timed out", true}, {10000ms, nullptr, true}, {20000ms, "timed out", true}},
       {warn + "\"timed out\"", info, warn + "\"timed out\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    HandClock hand;
    const auto start = hand.now;
    Outage outage("t", {{"peer", "store"}}, {10s, 1, hand.clock()});
    for (const auto& step : c.steps) {
      hand.now = start + step.at;
      const bool changed =
          step.cause ? outage.failed("peer failed", step.cause) : outage.recovered("peer back");
      EXPECT_EQ(changed, step.changes) << step.at.count();
      EXPECT_EQ(outage.down(), step.cause != nullptr) << step.at.count();
    }
    EXPECT_EQ(capture.lines(), c.lines);
  }
}

// A peer that fails and recovers a thousand times in a minute: the log holds
// the burst and one line per interval, each line after the burst counts what
// it held back, and the first report once the flapping stops writes the last
// line; together the lines account for every change.
TEST(Outage, AFlappingPeerWritesNoMoreThanThePacingAllows) {
  const Outage::Pacing defaults;
  ASSERT_GT(defaults.interval, 0ns);
  constexpr int kFlaps = 1000;
  constexpr auto kMinute = std::chrono::minutes(1);
  Capture capture;
  HandClock hand;
  const auto start = hand.now;
  Outage outage("t", {{"peer", "store"}}, {defaults.interval, defaults.burst, hand.clock()});
  const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(kMinute) / (2 * kFlaps);
  for (int i = 0; i < kFlaps; ++i) {
    hand.now = start + step * (2 * i);
    ASSERT_TRUE(outage.failed("peer failed", "peer unreachable")) << i;
    ASSERT_TRUE(outage.down());
    // Requests meeting the outage in between change nothing.
    ASSERT_FALSE(outage.failed("peer failed", "peer unreachable")) << i;
    hand.now += step;
    ASSERT_TRUE(outage.recovered("peer back")) << i;
    ASSERT_FALSE(outage.down());
  }
  const std::size_t in_the_minute = capture.lines().size();
  const std::size_t bound = defaults.burst + static_cast<std::size_t>(kMinute / defaults.interval);
  EXPECT_LE(in_the_minute, bound);
  EXPECT_GT(in_the_minute, defaults.burst);

  // The peer stays up; the next success with room writes what was held.
  hand.now = start + kMinute + defaults.interval;
  EXPECT_FALSE(outage.recovered("peer back"));
  EXPECT_FALSE(outage.recovered("peer back"));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), in_the_minute + 1);
  EXPECT_LE(lines.size(), bound + 1);
  EXPECT_EQ(lines.back().substr(0, 5), " INFO") << lines.back();
  EXPECT_GT(held_back_of(lines.back()), 0u) << lines.back();

  // Each line says its own change (a WARN after an INFO, or the first) and
  // counts the ones it held back: 2,000 in all.
  std::uint64_t changes = 0;
  std::string previous = " INFO";
  for (const auto& line : lines) {
    const std::string level = line.substr(0, 5);
    changes += held_back_of(line) + (level != previous ? 1 : 0);
    previous = level;
  }
  EXPECT_EQ(changes, 2u * kFlaps);
  for (std::size_t i = defaults.burst; i < lines.size(); ++i) {
    EXPECT_GT(held_back_of(lines[i]), 0u) << i << ": " << lines[i];
  }
}

TEST(Outage, FieldsOfTheCallFollowTheIdentityAndTheCause) {
  Capture capture;
  Outage outage("t", {{"peer", "db"}, {"port", 5432}});
  outage.failed("db failed", "timed out", {{"setting", "ca_file"}, {"status", 503u}});
  outage.recovered("db back", {{"after", "reconnect"}});
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 " WARN t: db failed peer=\"db\" port=5432 cause=\"timed out\" "
                                 "setting=\"ca_file\" status=503",
                                 " INFO t: db back peer=\"db\" port=5432 after=\"reconnect\""}));
}

// Many threads meet the same failure at the same moment, then the same
// success: each round logs exactly one WARN and one INFO (the lines unpaced,
// so that every round writes them). Repeated, since a race that a single
// round misses shows in some of many.
TEST(Outage, ManyThreadsAtOnceLogOneBeginningAndOneEnd) {
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  constexpr int kRounds = 200;
  Capture capture;
  Outage outage("t", {{"peer", "store"}}, {0ns, 1, base::steady_monotonic_clock()});
  std::barrier sync(static_cast<std::ptrdiff_t>(threads));
  std::atomic<int> warnings{0}, recoveries{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        warnings += outage.failed("failed", "peer unreachable") ? 1 : 0;
        sync.arrive_and_wait();
        recoveries += outage.recovered("back") ? 1 : 0;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(warnings.load(), kRounds);
  EXPECT_EQ(recoveries.load(), kRounds);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u * kRounds);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, 5), i % 2 == 0 ? " WARN" : " INFO") << i;
  }
}

}  // namespace
}  // namespace qor::observability
