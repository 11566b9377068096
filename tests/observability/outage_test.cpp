// A peer's outage in the log: one WARN when it begins, one more for each
// change of cause, one INFO when it ends, and silence for every repetition in
// between, also when many threads report the same failure at once.

#include "observability/outage.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "tests/observability/helpers.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::observability {
namespace {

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
// success: each round logs exactly one WARN and one INFO. Repeated, since a
// race that a single round misses shows in some of many.
TEST(Outage, ManyThreadsAtOnceLogOneBeginningAndOneEnd) {
  const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
  constexpr int kRounds = 200;
  Capture capture;
  Outage outage("t", {{"peer", "store"}});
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
