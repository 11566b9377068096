// Process metrics from fixture /proc contents and from the live process.

#include "observability/process_metrics.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "tests/observability/helpers.hpp"

namespace qor::observability::process {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Renders process metrics from a made-up directory of /proc files and compares the text with
// values worked out by hand, then checks the same text for the running process. A default Fixture
// is a complete, valid set of sources; a test changes one field and passes it to render, which
// writes the files and calls metrics_from. The output is one block: a single unreadable or
// malformed source empties the whole text instead of leaving out one metric.
struct Fixture {
  // The process name holds a space and a closing parenthesis, so fields count from the last
  // parenthesis. Counted from the first, everything would shift by one and user time would read 0
  // instead of 150 ticks.
  std::string stat =
      "4242 (we ird) name) S 1 1 1 0 -1 4194560 100 0 0 0 150 200 0 0 20 0 4 0 5000 123456 789\n";
  // Counts in pages, total first and resident second: 2500 * 4096 = 10240000 bytes virtual, 300 *
  // 4096 = 1228800 resident.
  std::string statm = "2500 300 100 1 0 400 0\n";
  // The blanks and the carriage return around the 4 are accepted, but the tab after the colon is
  // required, as the "threads with a space" case shows.
  std::string status = "Name:\tx\r\nUmask:\t0022\nThreads:\t 4 \r\nVmRSS:\t1 kB\n";
  std::string uptime = "120.25 400.00\n";
  int descriptors = 3;
  long ticks = 100;
  long page = 4096;
};

// An empty string means the file is not created, which is how the tests express a missing source.
// The text is built before tmp goes out of scope.
std::string render(const Fixture& f) {
  TempDir tmp;
  auto self = tmp.path() / "self";
  fs::create_directories(self / "fd");
  if (!f.stat.empty()) write_file(self / "stat", f.stat);
  if (!f.statm.empty()) write_file(self / "statm", f.statm);
  if (!f.status.empty()) write_file(self / "status", f.status);
  for (int i = 0; i < f.descriptors; ++i) write_file(self / "fd" / std::to_string(i), "");
  if (!f.uptime.empty()) write_file(tmp.path() / "uptime", f.uptime);
  // The pid label comes from here and not from the stat line: fixtures whose stat begins with 1
  // are still labelled 4242.
  MetricSources src{self, tmp.path() / "uptime", 4242, f.ticks, f.page};
  return metrics_from(src);
}

TEST(ProcessMetrics, GoldenTextFromFixtureFiles) {
  // CPU times are 150 / 100 = 1.5 and 200 / 100 = 2 seconds; uptime is 120.25 - 5000 / 100 =
  // 70.25.
  EXPECT_EQ(render(Fixture{}),
            "# HELP process_cpu_time_seconds_total CPU time the process used, by state.\n"
            "# TYPE process_cpu_time_seconds_total counter\n"
            "process_cpu_time_seconds_total{process_pid=\"4242\",state=\"user\"} 1.5\n"
            "process_cpu_time_seconds_total{process_pid=\"4242\",state=\"system\"} 2\n"
            "# HELP process_memory_usage_bytes Resident memory.\n"
            "# TYPE process_memory_usage_bytes gauge\n"
            "process_memory_usage_bytes{process_pid=\"4242\"} 1228800\n"
            "# HELP process_memory_virtual_bytes Virtual memory.\n"
            "# TYPE process_memory_virtual_bytes gauge\n"
            "process_memory_virtual_bytes{process_pid=\"4242\"} 10240000\n"
            "# HELP process_open_file_descriptors Open file descriptors.\n"
            "# TYPE process_open_file_descriptors gauge\n"
            "process_open_file_descriptors{process_pid=\"4242\"} 3\n"
            "# HELP process_pid Process id.\n"
            "# TYPE process_pid gauge\n"
            "process_pid{process_pid=\"4242\"} 4242\n"
            "# HELP process_threads Threads of the process.\n"
            "# TYPE process_threads gauge\n"
            "process_threads{process_pid=\"4242\"} 4\n"
            "# HELP process_uptime_seconds Seconds since the process started.\n"
            "# TYPE process_uptime_seconds gauge\n"
            "process_uptime_seconds{process_pid=\"4242\"} 70.25\n");
}

TEST(ProcessMetrics, ValuesAtTheEdges) {
  Fixture late;
  // A start at 99999 / 100 = 999.99 seconds against an uptime of 120.25 would be negative, so the
  // result is held at 0.
  late.stat =
      "1 (x) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99999 1 1\n";  // started "after" uptime
  EXPECT_NE(render(late).find("process_uptime_seconds{process_pid=\"4242\"} 0\n"),
            std::string::npos);
  EXPECT_NE(render(late).find("state=\"user\"} 0\n"), std::string::npos);

  Fixture huge;
  // This many pages times 4096 does not fit in 64 bits; the product stops at the largest value
  // instead of wrapping to a smaller one.
  huge.statm = "18446744073709551615 18446744073709551615\n";  // saturates
  EXPECT_NE(
      render(huge).find("process_memory_usage_bytes{process_pid=\"4242\"} 18446744073709551615\n"),
      std::string::npos);

  Fixture fine;
  // A leading plus is accepted, while the minus in "bad tick count" is refused. With 3 ticks a
  // second, 3 ticks give 1 and 1 tick gives a third, printed to 16 digits.
  fine.stat = "1 (x) S 1 1 1 0 -1 0 0 0 0 0 +3 1 0 0 20 0 1 0 1 1 1\n";
  fine.ticks = 3;
  auto text = render(fine);
  EXPECT_NE(text.find("state=\"user\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("state=\"system\"} 0.3333333333333333\n"), std::string::npos) << text;
}

TEST(ProcessMetrics, AnyBadSourceGivesTheEmptyText) {
  struct Case {
    std::string name;
    Fixture fixture;
  };
  std::vector<Case> cases;
  // Starts from the valid fixture, so the one change is the sole reason for the empty text.
  auto add = [&](std::string name, auto change) {
    Fixture f;
    change(f);
    cases.push_back({std::move(name), f});
  };
  add("no stat", [](Fixture& f) { f.stat.clear(); });
  add("no closing parenthesis",
      [](Fixture& f) { f.stat = "1 (x S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 1 1\n"; });
  // The start time is the 20th field after the name, so 19 are one too few.
  add("19 fields", [](Fixture& f) { f.stat = "1 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0\n"; });
  add("bad tick count",
      [](Fixture& f) { f.stat = "1 (x) S 1 1 1 0 -1 0 0 0 0 0 -1 1 0 0 20 0 1 0 1 1\n"; });
  add("no statm", [](Fixture& f) { f.statm.clear(); });
  add("short statm", [](Fixture& f) { f.statm = "12\n"; });
  add("no threads line", [](Fixture& f) { f.status = "Name:\tx\n"; });
  add("threads with a space", [](Fixture& f) { f.status = "Threads: 4\n"; });
  add("threads not a number", [](Fixture& f) { f.status = "Threads:\tfour\n"; });
  add("no uptime", [](Fixture& f) { f.uptime.clear(); });
  add("bad uptime", [](Fixture& f) { f.uptime = "soon 1\n"; });
  // Ticks per second is a divisor, so zero must be refused before the CPU times and uptime are
  // computed.
  add("zero ticks", [](Fixture& f) { f.ticks = 0; });
  add("negative page size", [](Fixture& f) { f.page = -1; });
  for (const auto& c : cases) EXPECT_EQ(render(c.fixture), "") << c.name;
}

TEST(ProcessMetrics, LiveProcess) {
  auto text = metrics();
  ASSERT_FALSE(text.empty());
  auto lines = testing::lines_of(text);
  // Seven metrics with two header lines make 14, plus eight samples, since CPU time has one for
  // user and one for system.
  ASSERT_EQ(lines.size(), 22u) << text;
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(lines[15], "process_pid{process_pid=\"" + pid + "\"} " + pid);
  // Allows plain decimals only: a sign or an exponent in a value fails the match.
  std::regex sample(
      R"re(^process_[a-z_]+\{process_pid="[0-9]+"(,state="(user|system)")?\} [0-9]+(\.[0-9]+)?$)re");
  for (const auto& line : lines) {
    if (line.starts_with("# TYPE ") || line.starts_with("# HELP ")) continue;
    EXPECT_TRUE(std::regex_match(line, sample)) << line;
  }
  // The listing's own descriptor is counted: at least stdin, stdout, stderr and it.
  std::smatch m;
  std::regex fds(R"(process_open_file_descriptors\{[^}]*\} ([0-9]+))");
  ASSERT_TRUE(std::regex_search(text, m, fds));
  EXPECT_GE(std::stoi(m[1]), 4);
}

}  // namespace
}  // namespace qor::observability::process
