/*
 * Checks the limits on probe timing, the rules for HTTP, TCP and exec actions, and the order in
 * which a whole probe configuration reports its faults. The tests build their specs with probe(),
 * whose timings pass, so a failing row points to what that row changed. Limits are tested on both
 * sides, with the last accepted value next to the first refused one. Results pass through
 * invalid_message and are compared with the full message text, "" meaning valid.
 */
#include "core/probes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/invalid_message.hpp"

namespace qor::core::probes {
namespace {

using testing_support::invalid_message;

constexpr const char* kTiming = "probe timing or failure threshold is out of range";
constexpr const char* kHttp = "HTTP probe requires a port and an origin-form path";
constexpr const char* kTcp = "probe port must be positive";
constexpr const char* kExec = "exec probe requires a bounded nonempty argv without NUL";
constexpr const char* kInit = "init timeout must be between 1 and 86400 seconds";
constexpr const char* kReadiness = "readiness retries until the initialization deadline";

// The threshold of 1 matters: a readiness probe with 3 is refused, so a higher default here would
// break the configuration rows that expect a valid readiness probe.
ProbeSpec probe(ProbeAction action) {
  return {.action = std::move(action),
          .initial_delay_seconds = 0,
          .period_seconds = 10,
          .timeout_seconds = 1,
          .failure_threshold = 1};
}

// Delay may be 0, but period, timeout and threshold may not. The threshold has no small upper
// limit, as 4000000000 passes. Timeout is not tied to period: 3600 is accepted while the fixture's
// period stays at 10.
TEST(ProbeSpecValidate, TimingBounds) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*edit)(ProbeSpec&);
    std::string message;
  };
  const Case cases[] = {
      {"defaults of the fixture", [](ProbeSpec&) {}, ""},
      {"period 0", [](ProbeSpec& p) { p.period_seconds = 0; }, kTiming},
      {"period 86400", [](ProbeSpec& p) { p.period_seconds = 86400; }, ""},
      {"period 86401", [](ProbeSpec& p) { p.period_seconds = 86401; }, kTiming},
      {"timeout 0", [](ProbeSpec& p) { p.timeout_seconds = 0; }, kTiming},
      {"timeout 3600", [](ProbeSpec& p) { p.timeout_seconds = 3600; }, ""},
      {"timeout 3601", [](ProbeSpec& p) { p.timeout_seconds = 3601; }, kTiming},
      {"threshold 0", [](ProbeSpec& p) { p.failure_threshold = 0; }, kTiming},
      {"threshold large", [](ProbeSpec& p) { p.failure_threshold = 4000000000u; }, ""},
      {"delay 86400", [](ProbeSpec& p) { p.initial_delay_seconds = 86400; }, ""},
      {"delay 86401", [](ProbeSpec& p) { p.initial_delay_seconds = 86401; }, kTiming},
      {"timing before action",
       [](ProbeSpec& p) {
         // Both the period and the port are made invalid; expecting kTiming pins the timing check
         // ahead of the action check.
         p.period_seconds = 0;
         p.action = TcpSocket{0};
       },
       kTiming},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that one edit can't carry over into the next.
    auto spec = probe(TcpSocket{8080});
    c.edit(spec);
    EXPECT_EQ(invalid_message(spec.validate()), c.message) << c.name;
  }
}

TEST(ProbeSpecValidate, Actions) {
  // 1 + 2047 = 2048 bytes, the longest path accepted; the table appends one byte to cross the
  // limit.
  const std::string max_path = "/" + std::string(2047, 'a');
  struct Case {
    const char* name;
    ProbeAction action;
    std::string message;
  };
  // Strings with a NUL are given an explicit length, since a plain literal would stop at the NUL
  // and "/a" would pass. Paths need exactly one leading slash and no spaces or control bytes,
  // while "#" and UTF-8 bytes are accepted. For exec only the first argument must be nonempty, and
  // the byte limit applies to the sum: 16000 + 384 = 16384 passes, 16000 + 385 does not.
  const Case cases[] = {
      {"http root", HttpGet{"/", 80}, ""},
      {"http path with query and UTF-8", HttpGet{"/h?x=%20&y=\xC3\xA9#f", 80}, ""},
      {"http port 0", HttpGet{"/", 0}, kHttp},
      {"http empty path", HttpGet{"", 80}, kHttp},
      {"http relative path", HttpGet{"healthz", 80}, kHttp},
      {"http double slash", HttpGet{"//evil/x", 80}, kHttp},
      {"http 2048 bytes", HttpGet{max_path, 80}, ""},
      {"http 2049 bytes", HttpGet{max_path + "a", 80}, kHttp},
      {"http space", HttpGet{"/a b", 80}, kHttp},
      {"http tab", HttpGet{"/a\tb", 80}, kHttp},
      {"http DEL", HttpGet{"/a\x7F", 80}, kHttp},
      {"http NUL", HttpGet{std::string("/a\0", 3), 80}, kHttp},
      {"tcp", TcpSocket{1}, ""},
      {"tcp port 0", TcpSocket{0}, kTcp},
      {"exec", Exec{{"/bin/true"}}, ""},
      {"exec later args empty", Exec{{"sh", "", "-c", ""}}, ""},
      {"exec no args", Exec{}, kExec},
      {"exec empty first", Exec{{"", "x"}}, kExec},
      {"exec NUL", Exec{{"sh", std::string("a\0b", 3)}}, kExec},
      {"exec 256 args", Exec{std::vector<std::string>(256, "a")}, ""},
      {"exec 257 args", Exec{std::vector<std::string>(257, "a")}, kExec},
      {"exec 16384 bytes", Exec{{std::string(16000, 'a'), std::string(384, 'b')}}, ""},
      {"exec 16385 bytes", Exec{{std::string(16000, 'a'), std::string(385, 'b')}}, kExec},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(probe(c.action).validate()), c.message) << c.name;
  }
}

// The order pinned here is init timeout, readiness spec, health spec, and only then the readiness
// threshold. A readiness threshold of 3 beside a health port of 0 therefore reports kTcp, not
// kReadiness.
TEST(ProbeConfigValidate, InitTimeoutProbesThenReadinessThreshold) {
  auto readiness_threshold = [](std::uint32_t n) {
    auto p = probe(TcpSocket{80});
    p.failure_threshold = n;
    return p;
  };
  struct Case {
    const char* name;
    ProbeConfig config;
    std::string message;
  };
  // Positional rows list the readiness probe, the health probe and the init timeout. The threshold
  // limit applies to readiness alone, so a health probe with 3 or 5 passes.
  const Case cases[] = {
      {"no probes", {}, ""},
      {"init 1", {.init_timeout_seconds = 1}, ""},
      {"init 86400", {.init_timeout_seconds = 86400}, ""},
      {"init 0", {.init_timeout_seconds = 0}, kInit},
      {"init 86401", {.init_timeout_seconds = 86401}, kInit},
      {"init before probes", {std::nullopt, probe(TcpSocket{0}), 0}, kInit},
      {"readiness probe checked", {probe(HttpGet{"", 80}), std::nullopt, 30}, kHttp},
      {"health probe checked", {std::nullopt, probe(Exec{}), 30}, kExec},
      {"readiness before health", {probe(TcpSocket{0}), probe(Exec{}), 30}, kTcp},
      {"health probe may retry", {std::nullopt, readiness_threshold(3), 30}, ""},
      {"readiness threshold 3", {readiness_threshold(3), std::nullopt, 30}, kReadiness},
      {"health spec before readiness threshold",
       {readiness_threshold(3), probe(TcpSocket{0}), 30},
       kTcp},
      {"readiness threshold 1", {readiness_threshold(1), readiness_threshold(5), 30}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.config.validate()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qor::core::probes
