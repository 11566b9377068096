// A test that dies with a child server running (a sanitizer's report, a
// crash: no destructor runs) leaves neither the child nor a holder of its
// output behind, so ctest reports it at once instead of at its timeout.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/command/child.hpp"
#include "testing/timeout/factor.hpp"

namespace {

// True when `pid` has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// True once `pid` runs sleep(1).
bool runs_sleep(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "sleep";
}

TEST(TestChild, ADyingTestLeavesNoChildAndNoHolderOfItsOutput) {
  for (const bool quiet : {true, false}) {
    SCOPED_TRACE(quiet ? "output to /dev/null" : "output kept");
    int output[2];  // the test's standard output, as ctest's pipe
    int told[2];    // the child's pid, from the test to here
    ASSERT_EQ(::pipe(output), 0);
    ASSERT_EQ(::pipe(told), 0);
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
      ::dup2(output[1], STDOUT_FILENO);
      ::close(output[0]);
      ::close(output[1]);
      ::close(told[0]);
      const pid_t self = ::getpid();
      const pid_t child = ::fork();
      if (child == 0) {
        qor::testing::leave_the_test_behind(self, quiet);
        // Without quiet, a child that kept the output must not keep the
        // pipe's other descriptors: only its own 0-2.
        ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Once the child runs its program, the test dies without ending it.
      for (int i = 0; i < 1000 && !runs_sleep(child); ++i) ::usleep(10000);
      (void)!::write(told[1], &child, sizeof child);
      ::_exit(1);
    }
    ::close(output[1]);
    ::close(told[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(told[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(told[0]);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test);

    // The test's end closes its output: nothing else holds the pipe.
    pollfd readable{output[0], POLLIN, 0};
    const int bound_ms = static_cast<int>(qor::testing::scaled(10000));
    ASSERT_EQ(::poll(&readable, 1, bound_ms), 1);
    char byte = 0;
    EXPECT_EQ(::read(output[0], &byte, 1), 0) << "the pipe is still held open";
    ::close(output[0]);
    // And the child went with the test.
    const auto until =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(10));
    while (!ended(child) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended(child)) << "the child outlived the test";
    if (!ended(child)) ::kill(child, SIGKILL);
  }
}

}  // namespace
