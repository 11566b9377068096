#pragma once
// The test timeout factor: every wall-clock bound a test waits under (a
// poll's limit, a socket's or a child's timeout, a deadline or lifetime the
// test gives the code under test and expects not to run out) is written for
// a quiet machine and multiplied by this one whole number, so that a slow
// machine makes the run slower, not red. ctest and scripts/test put it in the
// environment as QOR_TEST_TIMEOUT_FACTOR (docs/development.md says how it
// is chosen); a test binary started by hand without it uses 1.
//
//   ASSERT_TRUE(qor::testing::wait_until([&] { return server.connections() == 0; }, 10s));
//   timer.expires_after(qor::testing::scaled(5s));
//   for (int i = 0; i < qor::testing::scaled(600) && !ready; ++i) sleep_for(50ms);
//
// A bound the test expects to run out (the code under test must stop
// something within it) is not a wait: it keeps its quiet-machine value, and
// the test waits for the stop on an event or under a scaled bound.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace qor::testing {

inline int timeout_factor() {
  static const int factor = [] {
    const char* text = std::getenv("QOR_TEST_TIMEOUT_FACTOR");
    // The rule of testing/timeout/factor.py and factor.sh too: a whole number
    // from 1 to 1000 without a sign, blank or leading zero, else 1.
    if (text == nullptr || *text < '1' || *text > '9') return 1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && value >= 1 && value <= 1000 ? static_cast<int>(value) : 1;
  }();
  return factor;
}

// The factor as the first line of a Python script that a test writes out and
// runs, which then reads no environment of its own: "factor = N\n".
//
//   std::ofstream(script) << qor::testing::python_factor_line() << kScript;
inline std::string python_factor_line() {
  return "factor = " + std::to_string(timeout_factor()) + "\n";
}

// A bound on a wait, scaled.
template <class Rep, class Period>
auto scaled(std::chrono::duration<Rep, Period> bound) {
  return bound * timeout_factor();
}

// A number of polling rounds, scaled.
inline int scaled(int rounds) { return rounds * timeout_factor(); }

// Polls `done` every `step` until it holds or the scaled `bound` has passed;
// whether it holds.
template <class F>
bool wait_until(F&& done, std::chrono::milliseconds bound,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + scaled(bound);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return static_cast<bool>(done());
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace qor::testing
