#pragma once
// What a test's child server (a redis-server, an sshd, the API server under
// test) does between fork and exec, so that nothing of it outlives the test.
//
// A test that dies (a sanitizer's report, a crash) runs no destructor, so
// nothing kills its children. One that kept the test's standard output would
// hold ctest's pipe open, and ctest would wait for it until the test's whole
// timeout before reporting the failure; one that kept the test's sockets
// would hold its connections open. The child is killed when the test's thread
// that forked it ends: call it only in a child forked by a test's main
// thread. Async-signal-safe calls only: it runs between fork and exec.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>

namespace qor::testing {

// In the child, with the test's pid taken before the fork. With `quiet`,
// standard input, output and error go to /dev/null (a child that writes a
// log file of its own); without, they stay as the caller set them.
inline void leave_the_test_behind(pid_t test, bool quiet = true) noexcept {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The test died before the line above: nobody is left to end the child.
  if (::getppid() != test) ::_exit(1);
  if (quiet) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
  }
  if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) != 0) {
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  }
}

}  // namespace qor::testing
