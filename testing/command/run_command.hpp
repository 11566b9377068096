#pragma once
// Runs a shell command line for a test and collects its standard output.
//
// Unlike popen, the child keeps none of the test process's descriptors
// beyond 0-2. Sockets opened by Asio are not close-on-exec, so a child that
// inherited them would hold the test's connections open: a peer closing its
// end would then send nothing until the child exits, and the test would see a
// connection that never ends.

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>

namespace qor::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the command could not run or did not exit
  std::string output;  // its standard output
};

inline CommandResult run_command(const std::string& command) {
  CommandResult out;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return out;
  // Known before the fork: only async-signal-safe calls run in the child.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return out;
  }
  if (pid == 0) {
    if (::dup2(pipe_fds[1], STDOUT_FILENO) < 0) ::_exit(127);
    if (::syscall(SYS_close_range, 3U, UINT_MAX, 0U) != 0) {
      for (long fd = 3; fd < open_max; ++fd) ::close(static_cast<int>(fd));
    }
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer.data(), buffer.size());
    if (n > 0) {
      out.output.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return out;
  }
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace qor::testing
