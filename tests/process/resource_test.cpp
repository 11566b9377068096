/*
 * Checks how the soft limit on open files is raised and how the send timeout is read from text.
 * Tests that change RLIMIT_NOFILE run in a forked child: it sets a known soft and hard pair, calls
 * the code, reads the limit back from the kernel and reports one bool through its exit status. The
 * tests of refused values stay in the test process, since no limit may change there.
 */
#include "process/resource.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qor::process::resource {
namespace {

// Runs `body` in a forked child, so that limits changed there do not leak into
// the test process; the child's exit status is 0 when every check held.
int in_child(const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stream buffers copied from the parent, so buffered test
  // output is not written twice. The body returns a bool because a failed EXPECT in the child
  // would not be recorded in the parent.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that a signal ended, apart from the 0 and 1 it exits with itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Call this only inside in_child: without privileges a lowered hard limit cannot be raised again.
// It returns false when the limits are refused, for example a hard limit above the present one.
bool set_limits(rlim_t soft, rlim_t hard) {
  struct rlimit lim {
    soft, hard
  };
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

rlim_t current_soft() {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

TEST(RaiseNofile, UnsetRaisesToTheHardLimit) {
  EXPECT_EQ(in_child([] {
              if (!set_limits(1024, 4096)) return false;
              auto r = raise_nofile_soft_limit(std::nullopt);
              // The returned value and the kernel's own value are both compared, so a result that
              // was reported but not applied fails.
              return r.has_value() && *r == 4096 && current_soft() == 4096;
            }),
            0);
}

TEST(RaiseNofile, RequestedValueBelowTheHardLimit) {
  EXPECT_EQ(in_child([] {
              if (!set_limits(1024, 4096)) return false;
              auto r = raise_nofile_soft_limit("+2048");
              return r.has_value() && *r == 2048 && current_soft() == 2048;
            }),
            0);
}

TEST(RaiseNofile, NeverLowers) {
  // Below, far below and exactly at the soft limit of 1024: each call succeeds and reports the
  // limit already in force.
  for (const char* value : {"0", "512", "1024"}) {
    EXPECT_EQ(in_child([value] {
                if (!set_limits(1024, 4096)) return false;
                auto r = raise_nofile_soft_limit(value);
                return r.has_value() && *r == 1024 && current_soft() == 1024;
              }),
              0)
        << value;
  }
}

TEST(RaiseNofile, ReadsTheEnvironment) {
  EXPECT_EQ(in_child([] {
              if (!set_limits(1024, 4096)) return false;
              ::setenv("QOR_NOFILE_SOFT_LIMIT", "3000", 1);
              // The variable was set in the child alone, so later tests do not see it.
              auto r = raise_nofile_soft_limit_from_env();
              return r.has_value() && *r == 3000 && current_soft() == 3000;
            }),
            0);
}

TEST(RaiseNofile, BadValuesFailWithInvalidInput) {
  struct Case {
    std::string value;
    std::string text;
  };
  // Numbers are not trimmed. The 0xff byte cannot occur in UTF-8, and that row expects the
  // encoding message rather than a digit error. Its literal is split because a hex escape would
  // otherwise swallow the 4 and 8 that follow.
  const Case cases[] = {
      {" 2048", "invalid QOR_NOFILE_SOFT_LIMIT: invalid digit found in string"},
      {"2048 ", "invalid QOR_NOFILE_SOFT_LIMIT: invalid digit found in string"},
      {"-1", "invalid QOR_NOFILE_SOFT_LIMIT: invalid digit found in string"},
      {"", "invalid QOR_NOFILE_SOFT_LIMIT: cannot parse integer from empty string"},
      {"18446744073709551616",
       "invalid QOR_NOFILE_SOFT_LIMIT: number too large to fit in target type"},
      {"20\xff"
       "48",
       "environment variable was not valid unicode"},
  };
  const rlim_t before = current_soft();
  for (const auto& c : cases) {
    auto r = raise_nofile_soft_limit(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_EQ(current_soft(), before);
}

// The send bound: unset is a minute; a whole number of seconds from one to a
// day, anything else a start-up failure that names the variable.
TEST(SendTimeout, ReadsWholeSecondsWithinADay) {
  // Besides the default, both ends of the range, 1 and 86400, are accepted.
  EXPECT_EQ(send_timeout(std::nullopt).value(), std::chrono::seconds(60));
  EXPECT_EQ(send_timeout("1").value(), std::chrono::seconds(1));
  EXPECT_EQ(send_timeout("86400").value(), std::chrono::seconds(86400));
  struct Case {
    std::string value;
    std::string text;
  };
  // A number outside the range gets the range message, while text that is no 64-bit number gets
  // the parser's message after the variable name. 18446744073709551616 is one more than the type
  // holds, so it fails in parsing and not at the range check.
  const Case cases[] = {
      {"0", "QOR_HTTP_SEND_TIMEOUT_SEC must be between 1 and 86400"},
      {"86401", "QOR_HTTP_SEND_TIMEOUT_SEC must be between 1 and 86400"},
      {"", "invalid QOR_HTTP_SEND_TIMEOUT_SEC: cannot parse integer from empty string"},
      {"1.5", "invalid QOR_HTTP_SEND_TIMEOUT_SEC: invalid digit found in string"},
      {"-1", "invalid QOR_HTTP_SEND_TIMEOUT_SEC: invalid digit found in string"},
      {"18446744073709551616",
       "invalid QOR_HTTP_SEND_TIMEOUT_SEC: number too large to fit in target type"},
      {"6\xff", "environment variable was not valid unicode"},
  };
  for (const auto& c : cases) {
    auto r = send_timeout(c.value);
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

}  // namespace
}  // namespace qor::process::resource
