// Record layouts, the level filter and the routing of ordinary, access and
// audit events to standard output, the main file and the access file.

#include "observability/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "async/failure.hpp"
#include "async/workers.hpp"
#include "observability/filter.hpp"
#include "observability/format.hpp"
#include "observability/log.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/observability/helpers.hpp"
#include "tests/observability/span_peer.hpp"
#include "tests/observability/subscriber_peer.hpp"

namespace qor::observability {
namespace {

using log::Level;
using testing::CaptureSink;
using testing::CleanEnv;
using testing::TempDir;
using namespace std::chrono;

system_clock::time_point fixed_time() {
  return sys_days{year{2025} / 1 / 31} + hours(8) + minutes(15) + seconds(2) + microseconds(123456);
}

log::EventView event(Level level, std::string_view target, std::string_view message,
                     std::span<const log::Field> fields = {}, const log::SpanData* span = nullptr) {
  return {fixed_time(), level, target, message, fields, span};
}

TEST(Timestamp, IsRfc3339UtcWithMicroseconds) {
  struct Case {
    system_clock::time_point time;
    std::string expected;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {fixed_time(), "2025-01-31T08:15:02.123456Z"},
      {sys_days{year{2024} / 2 / 29} + hours(23) + minutes(59) + seconds(59) + microseconds(7),
       "2024-02-29T23:59:59.000007Z"},
      {sys_days{year{2000} / 12 / 31} + nanoseconds(999), "2000-12-31T00:00:00.000000Z"},
      // One second after another and back: a thread keeps the text of the
      // last second it wrote, and must not hand it to the next.
      {fixed_time() + microseconds(500000), "2025-01-31T08:15:02.623456Z"},
      {fixed_time() + microseconds(876544), "2025-01-31T08:15:03.000000Z"},
      {fixed_time() + microseconds(876543), "2025-01-31T08:15:02.999999Z"},
      {fixed_time() - hours(24 * 366), "2024-01-31T08:15:02.123456Z"},
      {system_clock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
      {system_clock::time_point{} - microseconds(1000000), "1969-12-31T23:59:59.000000Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) {
    std::string out;
    log::append_timestamp(out, c.time);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(Format, FullCompactAndJsonLayouts) {
  auto outer = log::Span::root("req", {{"id", "r1"}});
  auto inner = log::SpanPeer::child(outer, "rpc");
  log::Field fields[] = {{"status", 200}, {"path", "/x \"y\""}, {"ok", true}, {"ratio", 0.5}};
  auto e =
      event(Level::Info, "qor_apiserver_process", "API request completed", fields, inner.data());

  std::string full;
  log::format_full(full, e, false);
  EXPECT_EQ(
      full,
      "2025-01-31T08:15:02.123456Z  INFO req{id=\"r1\"}:rpc: qor_apiserver_process: API request "
      "completed status=200 path=\"/x \\\"y\\\"\" ok=true ratio=0.5\n");

  std::string compact;
  log::format_compact(compact, e);
  EXPECT_EQ(
      compact,
      "2025-01-31T08:15:02.123456Z  INFO req:rpc:qor_apiserver_process: API request completed "
      "status=200 path=\"/x \\\"y\\\"\" ok=true ratio=0.5 id=\"r1\"\n");

  std::string json;
  log::format_json(json, e);
  EXPECT_EQ(
      json,
      "{\"timestamp\":\"2025-01-31T08:15:02.123456Z\",\"level\":\"INFO\",\"fields\":{"
      "\"message\":\"API request completed\",\"status\":200,\"path\":\"/x \\\"y\\\"\","
      "\"ok\":true,\"ratio\":0.5},\"target\":\"qor_apiserver_process\",\"span\":{\"name\":\"rpc\"},"
      "\"spans\":[{\"name\":\"req\",\"id\":\"r1\"},{\"name\":\"rpc\"}]}\n");
}

TEST(Format, LevelsAreRightAlignedAndValuesCannotBreakTheLine) {
  const std::pair<Level, std::string> levels[] = {{Level::Trace, "TRACE"},
                                                  {Level::Debug, "DEBUG"},
                                                  {Level::Info, " INFO"},
                                                  {Level::Warn, " WARN"},
                                                  {Level::Error, "ERROR"}};
  for (const auto& [level, text] : levels) {
    std::string out;
    log::format_full(out, event(level, "t", "m"), false);
    EXPECT_EQ(out, "2025-01-31T08:15:02.123456Z " + text + " t: m\n");
  }
  log::Field evil[] = {{"user", "a\nb\x01"}};
  std::string out;
  log::format_full(out, event(Level::Info, "t", "m", evil), false);
  EXPECT_EQ(out, "2025-01-31T08:15:02.123456Z  INFO t: m user=\"a\\nb\\u{1}\"\n");
  // Without a message the first field stands alone after the target; an
  // empty value is still quoted.
  log::Field bare_fields[] = {{"status", 200}, {"empty", ""}};
  std::string bare;
  log::format_full(bare, event(Level::Info, "t", "", bare_fields), false);
  EXPECT_EQ(bare, "2025-01-31T08:15:02.123456Z  INFO t: status=200 empty=\"\"\n");
  // Integers at their limits and flags, alone and beside a value of another
  // kind (a number with a fraction, a string to escape).
  const std::int64_t low = std::numeric_limits<std::int64_t>::min();
  const std::uint64_t high = std::numeric_limits<std::uint64_t>::max();
  const std::string limits = "low=-9223372036854775808 high=18446744073709551615 no=false";
  const std::vector<std::pair<std::vector<log::Field>, std::string>> mixes = {
      {{{"low", low}, {"high", high}, {"no", false}}, limits},
      {{{"low", low}, {"high", high}, {"no", false}, {"r", 0.25}}, limits + " r=0.25"},
      {{{"low", low}, {"high", high}, {"no", false}, {"s", "\""}}, limits + " s=\"\\\"\""},
  };
  for (const auto& [mix, text] : mixes) {
    std::string line;
    log::format_full(line, event(Level::Info, "t", "m", mix), false);
    EXPECT_EQ(line, "2025-01-31T08:15:02.123456Z  INFO t: m " + text + "\n");
  }
  std::string json;
  log::format_json(json, event(Level::Info, "t", "m", evil));
  EXPECT_NE(json.find("\"user\":\"a\\nb\\u0001\""), std::string::npos) << json;

  // Values are scanned eight bytes at a time: a byte that needs its escape
  // is found at any place in a word or in the bytes after the last one.
  const std::pair<char, std::string> escapes[] = {
      {'"', "\\\""},       {'\\', "\\\\"},      {'\n', "\\n"},    {'\x01', "\\u{1}"},
      {'\x1f', "\\u{1f}"}, {'\x7f', "\\u{7f}"}, {'\xc3', "\xc3"}, {' ', " "}};
  for (const auto& [byte, escaped] : escapes) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string value(19, 'v');
      value[at] = byte;
      log::Field field[] = {{"user", value}};
      std::string line;
      log::format_full(line, event(Level::Info, "t", "m", field), false);
      const std::string expected =
          "user=\"" + value.substr(0, at) + escaped + value.substr(at + 1) + "\"\n";
      EXPECT_TRUE(line.ends_with(expected)) << int(byte) << " at " << at << ": " << line;
    }
  }
}

TEST(Format, ColoursOnlyWhenAsked) {
  std::string plain, coloured;
  log::format_full(plain, event(Level::Warn, "t", "m"), false);
  log::format_full(coloured, event(Level::Warn, "t", "m"), true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m WARN"), std::string::npos) << coloured;
}

TEST(EnvFilter, DirectivesChooseTheLongestTargetThenTheBareLevel) {
  struct Case {
    std::string directives;
    Level level;
    std::string target;
    bool enabled;
  } cases[] = {
      {"info", Level::Info, "any", true},
      {"info", Level::Debug, "any", false},
      {"WARN", Level::Info, "any", false},
      {"warn,qor_apiserver_process=debug", Level::Debug, "qor_apiserver_process::http", true},
      {"warn,qor_apiserver_process=debug", Level::Info, "qor_other", false},
      {"qor=trace,qor_apiserver_process=error", Level::Warn, "qor_apiserver_process", false},
      {"qor=trace,qor_apiserver_process=error", Level::Trace, "qor_x", true},
      {"qor_apiserver_process", Level::Trace, "qor_apiserver_process",
       true},                                                         // bare target: all levels
      {"qor_apiserver_process=info", Level::Error, "netlib", false},  // no default: off
      {"debug,qor=off", Level::Error, "qor", false},
      {" info , ,debug ", Level::Debug, "x", true},  // later bare level wins
  };
  for (const auto& c : cases) {
    auto filter = log::EnvFilter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << log::level_name(c.level) << " " << c.target;
  }
  for (std::string bad : {"qor=loud", "=info", "qor[span]=info", "a=b=c"}) {
    EXPECT_FALSE(log::EnvFilter::parse(bad)) << bad;
  }
}

TEST(EnvFilter, InvalidOrMissingVariableMeansInfo) {
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("qor=loud"),
        std::optional<std::string>("\xff")}) {
    CleanEnv env;
    if (value) env.set("QOR_LOG", *value);
    auto filter = log::EnvFilter::from_env();
    EXPECT_TRUE(filter.enabled(Level::Info, "x"));
    EXPECT_FALSE(filter.enabled(Level::Debug, "x"));
  }
}

// A filter that lets no warning or error of this program through is named,
// with the directives that did it; one that lets some through, or does not
// parse (then "info"), is not.
TEST(EnvFilter, AFilterThatSilencesEveryWarningIsNamedWithItsDirectives) {
  const struct {
    std::string directives;
    // Each must appear in the explanation; empty: no explanation.
    std::vector<std::string> named;
  } cases[] = {
      {"verbose", {"QOR_LOG=verbose", "\"verbose\" names no log target", "no directive gives"}},
      {"inf", {"\"inf\" names no log target"}},
      {"off", {"the directive \"off\" turns them off"}},
      {"OFF", {"\"OFF\" turns them off"}},
      {"verbose,off", {"\"off\" turns them off", "\"verbose\" names no log target"}},
      {"qor=off", {"\"qor=off\" turns them off"}},
      {"netlib=trace,other=debug", {"\"netlib=trace\", \"other=debug\" name no log target"}},
      {"", {"holds no directive"}},
      {"qor_apiserver_process=off,qor::ingress=off,data_plane_gateway=off",
       {"\"qor_apiserver_process=off\""}},
      // Warnings or errors of some target pass.
      {"error", {}},
      {"warn", {}},
      {"info", {}},
      {"verbose,warn", {}},
      {"qor_apiserver_process=warn", {}},
      {"data_plane_gateway::ingress=error", {}},
      {"qor", {}},
      {"off,qor_ingress_coordinator=info", {}},
      {"qor=off,data_plane_gateway::ingress::server", {}},
      // Not a filter at all: "info" applies, silently.
      {"qor=loud", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const auto why = log::EnvFilter::silencing(c.directives);
    if (c.named.empty()) {
      EXPECT_FALSE(why) << *why;
      continue;
    }
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("lets no warning or error of this program through"), std::string::npos)
        << *why;
    for (const auto& part : c.named) EXPECT_NE(why->find(part), std::string::npos) << *why;
    // What the explanation says holds: no target of this program passes.
    const auto filter = log::EnvFilter::parse(c.directives);
    ASSERT_TRUE(filter);
    for (const char* target : {"qor_apiserver_process", "qor_ingress_coordinator", "qor_access",
                               "qor::ingress::relay", "data_plane_gateway::ingress::server"}) {
      EXPECT_FALSE(filter->enabled(Level::Error, target)) << target;
    }
  }
  // However long the variable, the explanation stays a short line.
  std::string many;
  for (int i = 0; i < 20000; ++i)
    many += (i == 0 ? "" : ",") + std::string("t") + std::to_string(i);
  for (const std::string& text : {many, std::string(100000, 'v')}) {
    const auto bounded = log::EnvFilter::silencing(text);
    ASSERT_TRUE(bounded);
    EXPECT_LT(bounded->size(), 1500u) << bounded->substr(0, 300);
  }
  EXPECT_NE(log::EnvFilter::silencing(many)->find("and 19992 more"), std::string::npos);
  // A control character of the variable is written as an escape.
  const auto escaped = log::EnvFilter::silencing("bad\x07target");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->find('\x07'), std::string::npos) << *escaped;
  EXPECT_NE(escaped->find("bad\\x07target"), std::string::npos) << *escaped;
}

// --- routing -----------------------------------------------------------------

enum Dest { Stdout, MainFile, AccessFile };
using Seen = std::set<std::pair<std::string, Dest>>;

struct RoutingCase {
  std::string name;
  bool dir;
  bool ingress;
  std::vector<std::pair<std::string, std::string>> vars;
  Seen expected;
  bool access_file_exists;
};

// Emits one ordinary, one access and one audit event at info, shuts the
// writers down and reports where each message arrived.
Seen route(const RoutingCase& c) {
  CleanEnv env;
  TempDir tmp;
  env.set("QOR_DATA_PLANE_LOG_COMPRESSION", "none");
  env.set("QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS", "10");
  env.set("NO_COLOR", "1");
  if (c.dir) env.set("QOR_DATA_PLANE_LOG_DIR", tmp.path().string());
  for (const auto& [k, v] : c.vars) env.set(k, v);
  auto sink = std::make_shared<CaptureSink>();
  auto built = logging::build("svc", c.ingress, sink);
  EXPECT_TRUE(built) << built.error().display();
  if (!built) return {};
  for (auto [target, message] :
       {std::pair{"qor_apiserver_process", "ordinary"}, std::pair{"qor_access", "access"},
        std::pair{"qor_audit", "audit"}}) {
    built->subscriber->dispatch(event(Level::Info, target, message));
  }
  built->guard = logging::LoggingGuard();
  EXPECT_EQ(std::filesystem::exists(tmp.path() / "ingress-frontend-access.log"),
            c.access_file_exists)
      << c.name;
  Seen seen;
  auto collect = [&](const std::string& text, Dest dest) {
    for (std::string m : {"ordinary", "access", "audit"}) {
      if (text.find(": " + m) != std::string::npos ||
          text.find("\"" + m + "\"") != std::string::npos) {
        seen.insert({m, dest});
      }
    }
  };
  collect(sink->text(), Stdout);
  collect(testing::read_file(tmp.path() / "svc.log"), MainFile);
  collect(testing::read_file(tmp.path() / "ingress-frontend-access.log"), AccessFile);
  return seen;
}

TEST(Routing, MatrixOfDirectoryIngressFlagSwitchesAndFormat) {
  const std::pair<std::string, std::string> access_off{"QOR_DATA_PLANE_INGRESS_ACCESS_LOG_ENABLED",
                                                       "false"};
  const std::pair<std::string, std::string> audit_off{"QOR_DATA_PLANE_INGRESS_AUDIT_LOG_ENABLED",
                                                      "false"};
  const std::pair<std::string, std::string> stdout_off{"QOR_DATA_PLANE_LOG_STDOUT", "false"};
  const std::pair<std::string, std::string> json{"QOR_LOG_FORMAT", "json"};
  const RoutingCase cases[] = {
      {"nothing set",
       false,
       true,
       {},
       {{"ordinary", Stdout}, {"access", Stdout}, {"audit", Stdout}},
       false},
      {"no dir, access off",
       false,
       true,
       {access_off},
       {{"ordinary", Stdout}, {"audit", Stdout}},
       false},
      {"dir",
       true,
       true,
       {},
       {{"ordinary", Stdout},
        {"ordinary", MainFile},
        {"access", AccessFile},
        {"audit", AccessFile}},
       true},
      {"dir, access only",
       true,
       true,
       {audit_off},
       {{"ordinary", Stdout}, {"ordinary", MainFile}, {"access", AccessFile}},
       true},
      {"dir, both off",
       true,
       true,
       {access_off, audit_off},
       {{"ordinary", Stdout}, {"ordinary", MainFile}},
       false},
      {"dir, ingress off",
       true,
       false,
       {},
       {{"ordinary", Stdout},
        {"ordinary", MainFile},
        {"access", Stdout},
        {"access", MainFile},
        {"audit", Stdout},
        {"audit", MainFile}},
       false},
      {"no dir, ingress off, switches off",
       false,
       false,
       {access_off, audit_off},
       {{"ordinary", Stdout}, {"access", Stdout}, {"audit", Stdout}},
       false},
      {"no dir, both off", false, true, {access_off, audit_off}, {{"ordinary", Stdout}}, false},
      {"dir, stdout off",
       true,
       true,
       {stdout_off},
       {{"ordinary", MainFile}, {"access", AccessFile}, {"audit", AccessFile}},
       true},
      {"json", false, true, {json, access_off}, {{"ordinary", Stdout}, {"audit", Stdout}}, false},
      {"json, stdout off", false, true, {json, stdout_off}, {}, false},
      {"json, ingress off",
       false,
       false,
       {json, access_off, audit_off},
       {{"ordinary", Stdout}, {"access", Stdout}, {"audit", Stdout}},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(route(c), c.expected) << c.name;
  }
}

TEST(Routing, AccessFileIgnoresTheLevelFilter) {
  CleanEnv env;
  TempDir tmp;
  env.set("QOR_DATA_PLANE_LOG_COMPRESSION", "none");
  env.set("QOR_DATA_PLANE_LOG_DIR", tmp.path().string());
  env.set("QOR_LOG", "warn");
  auto sink = std::make_shared<CaptureSink>();
  auto built = logging::build("svc", true, sink);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->subscriber->min_level(), 3);
  EXPECT_TRUE(built->subscriber->special_any_level());
  built->subscriber->dispatch(event(Level::Info, "qor_apiserver_process", "ordinary"));
  built->subscriber->dispatch(event(Level::Debug, "qor_access", "access"));
  built->subscriber->dispatch(event(Level::Warn, "qor_apiserver_process", "warned"));
  built->guard = logging::LoggingGuard();
  auto access = testing::read_file(tmp.path() / "ingress-frontend-access.log");
  EXPECT_EQ(access, "2025-01-31T08:15:02.123456Z DEBUG qor_access: access\n");
  auto main = testing::read_file(tmp.path() / "svc.log");
  EXPECT_EQ(main, "2025-01-31T08:15:02.123456Z  WARN qor_apiserver_process: warned\n");
  EXPECT_EQ(sink->text().find("ordinary"), std::string::npos);
}

TEST(Routing, StandardOutputIsColouredUnlessNoColorIsSet) {
  for (auto [no_color, coloured] : {std::pair{"", true}, std::pair{"1", false}}) {
    CleanEnv env;
    env.set("NO_COLOR", no_color);
    auto sink = std::make_shared<CaptureSink>();
    auto built = logging::build("svc", true, sink);
    ASSERT_TRUE(built);
    built->subscriber->dispatch(event(Level::Info, "t", "m"));
    EXPECT_EQ(sink->text().find('\x1b') != std::string::npos, coloured) << "NO_COLOR=" << no_color;
  }
}

TEST(Macros, FilteredEventsEvaluateNothingAndPassingOnesReachTheSubscriber) {
  CleanEnv env;
  env.set("NO_COLOR", "1");
  env.set("QOR_LOG", "info");
  auto sink = std::make_shared<CaptureSink>();
  auto built = logging::build("svc", true, sink);
  ASSERT_TRUE(built);
  auto previous = logging::SubscriberPeer::replace_global(built->subscriber);
  int evaluated = 0;
  auto costly = [&] {
    ++evaluated;
    return std::string("v");
  };
  QOR_DEBUG("qor_apiserver_process", "hidden", {"k", costly()});
  EXPECT_EQ(evaluated, 0);
  QOR_INFO("qor_apiserver_process", "shown", {"k", costly()}, {"n", 3});
  auto span = log::Span::root("req", {{"id", 7}});
  QOR_LOG_IN(span, Level::Warn, "qor_apiserver_process", "inside");
  QOR_INFO("qor_access", "access at info");
  EXPECT_EQ(evaluated, 1);
  logging::SubscriberPeer::replace_global(previous);
  auto lines = testing::lines_of(sink->text());
  ASSERT_EQ(lines.size(), 3u) << sink->text();
  EXPECT_TRUE(lines[0].ends_with(" INFO qor_apiserver_process: shown k=\"v\" n=3")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" WARN req{id=7}: qor_apiserver_process: inside")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" INFO qor_access: access at info")) << lines[2];
}

// A failure of work nobody awaits (a server's connection task) reaches the
// installed logger as one ERROR event of the reporting code's target, with
// what was thrown; without a logger it is not an event at all.
TEST(Macros, UnawaitedTaskFailuresAreErrorEventsOfTheirTarget) {
  CleanEnv env;
  env.set("NO_COLOR", "1");
  env.set("QOR_LOG", "info");
  auto sink = std::make_shared<CaptureSink>();
  auto built = logging::build("svc", true, sink);
  ASSERT_TRUE(built);
  auto previous = logging::SubscriberPeer::replace_global(built->subscriber);
  async::report_failure("qor_net_http1::server",
                        std::make_exception_ptr(std::runtime_error("handler broke")),
                        "HTTP connection task failed");
  logging::SubscriberPeer::replace_global(previous);
  auto lines = testing::lines_of(sink->text());
  ASSERT_EQ(lines.size(), 1u) << sink->text();
  EXPECT_TRUE(lines[0].ends_with(
      " ERROR qor_net_http1::server: HTTP connection task failed error=\"handler broke\""))
      << lines[0];
}

TEST(Init, InstallsOnceAndRefusesASecondSubscriber) {
  CleanEnv env;
  auto previous = logging::SubscriberPeer::replace_global(nullptr);
  {
    auto first = logging::init("svc", true);
    ASSERT_TRUE(first) << first.error().display();
    auto second = logging::init("svc", true);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "a global default trace dispatcher has already been set");
  }
  logging::SubscriberPeer::replace_global(previous);
}

// The descriptor sink: many threads writing at once, their records larger
// than a pipe's atomic write and the reader slow at first, so writes are
// partial, records queue behind a write in progress and the queue fills.
// Every record must arrive whole, once, in its thread's order.
TEST(FdSink, RecordsFromManyThreadsArriveWholeOnceAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  std::string received;
  std::atomic<bool> start_reading{false};
  std::thread reader([&] {
    while (!start_reading.load()) std::this_thread::sleep_for(milliseconds(1));
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  {
    auto sink = logging::fd_sink(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < kRecords; ++i) {
          // Sizes from a few bytes to well past the pipe's 4 KiB atomic write.
          const std::size_t size = static_cast<std::size_t>((i * 37 + t * 11) % 9000);
          std::string record = std::to_string(t) + ":" + std::to_string(i) + ":" +
                               std::to_string(size) + ":" + std::string(size, 'a' + t) + "\n";
          sink->write(record);
        }
      });
    }
    // Let the pipe and the queue fill before anything is read.
    std::this_thread::sleep_for(milliseconds(100));
    start_reading = true;
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  std::size_t count = 0;
  std::string_view rest(received);
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "a record was cut";
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    int fields[3] = {};
    for (int& field : fields) {
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), field);
      ASSERT_EQ(ec, std::errc()) << line.substr(0, 40);
      ASSERT_EQ(*p, ':');
      line.remove_prefix(static_cast<std::size_t>(p - line.data()) + 1);
    }
    const int thread = fields[0];
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(fields[1], next[thread]) << "thread " << thread << " out of order";
    next[thread] = fields[1] + 1;
    ASSERT_EQ(line, std::string(static_cast<std::size_t>(fields[2]), 'a' + thread))
        << "record " << fields[1] << " of thread " << thread << " mixed with another";
    ++count;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kRecords));
}

// A record written while no other write is in progress is on the descriptor
// when the call returns: nothing waits for a later writer.
TEST(FdSink, ALoneRecordIsWrittenBeforeTheCallReturns) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto sink = logging::fd_sink(fds[1]);
  sink->write("one record\n");
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  char buffer[64];
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ASSERT_EQ(n, 11);
  EXPECT_EQ(std::string_view(buffer, 11), "one record\n");
  sink.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

// On a worker loop a batching sink holds the round's records and writes them
// together once the round's ready handlers have run, in their order; nothing
// waits past the round, and a thread that runs no loop writes at once.
TEST(FdSink, ABatchingSinkWritesALoopsRecordsWhenItsRoundEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  auto drain = [&] {
    std::string out;
    char buffer[256];
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  };
  auto sink = logging::fd_sink(fds[1], true);
  sink->write("off the loops\n");
  EXPECT_EQ(drain(), "off the loops\n");

  async::Workers workers(1);
  workers.start();
  auto ex = workers.executor(0);
  std::string during_round;
  std::promise<std::string> after_round;
  // Both handlers are queued from the loop itself, so both are ready before
  // the first runs: posted from this thread, the loop could run the first
  // one before the second was queued.
  boost::asio::post(ex, [&] {
    boost::asio::post(ex, [&] {
      sink->write("first\n");
      boost::asio::post(ex, [&] { after_round.set_value(drain()); });
    });
    boost::asio::post(ex, [&] {
      sink->write("second\n");
      during_round = drain();
    });
  });
  auto after = after_round.get_future();
  ASSERT_EQ(after.wait_for(qor::testing::scaled(std::chrono::seconds(30))),
            std::future_status::ready);
  EXPECT_EQ(during_round, "");
  EXPECT_EQ(after.get(), "first\nsecond\n");

  // The sink dropped by its owner while a loop still holds a record: the
  // record still arrives, and the sink goes after it.
  std::promise<void> written;
  boost::asio::post(ex, [&] {
    sink->write("last\n");
    sink.reset();
    written.set_value();
  });
  written.get_future().wait();
  workers.stop();
  EXPECT_EQ(drain(), "last\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace qor::observability
