#pragma once
// Running the real qor-apiserver binary in tests: a scratch folder, the
// process with its output in files (and its log events parsed), and a
// blocking loopback client. The bodies are compiled once, in
// process_harness.cpp, which knows where the binary is. Every limit they
// take is a quiet machine's: they wait that times the test timeout factor
// (testing/timeout/factor.hpp).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qor::apiserver::testing::process {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path);

// One line of the process's log output as a flat object: `level`, `target`,
// `message` and the event's fields. Reads both the default text layout and
// the JSON one; anything else is discarded.
json parse_event(std::string line);

// A scratch folder for configuration files and the process's output.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  std::string write(const std::string& name, const std::string& content) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// One run of the real binary with its standard output and error in files.
class Server {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::optional<rlim_t> nofile;                           // soft open-file limit
    int stdout_fd = -1;     // standard output goes here instead of the file when set
    std::vector<int> cpus;  // the cores it may run on; empty: the test's own
  };

  Server(const Scratch& scratch, Options options);
  ~Server();

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // Waits for a log line that contains `text`; returns it parsed.
  std::optional<json> wait_for_event(const std::string& text, Clock::duration limit = 30s);

  std::size_t count_events(const std::string& message) const;
  // Waits until `n` events with `message` were logged or `limit` passes;
  // returns how many were.
  std::size_t wait_for_events(const std::string& message, std::size_t n,
                              Clock::duration limit = 30s) const;

  // The port of "qor-apiserver listening".
  int port();

  void signal(int sig) const { kill(pid_, sig); }
  // Its process id (for reading /proc/PID).
  pid_t pid() const { return pid_; }

  bool running();

  // The number of its threads.
  std::size_t threads() const;

  // The exit status, or -1 when the process did not end in time.
  int wait_exit(Clock::duration limit = 60s);

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// A blocking loopback TCP client.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes);

  // Reads what arrives until the peer closes or `limit` passes; `closed`
  // tells which.
  std::string read_until_close(Clock::duration limit, bool& closed);

  // Reads what arrives until `done` holds for all read so far, the peer
  // closes, or `limit` passes; `closed` tells whether the peer closed.
  std::string read_until(const std::function<bool(const std::string&)>& done, Clock::duration limit,
                         bool& closed);

  // Reads one response with a Content-Length body.
  std::string read_response(Clock::duration limit = 30s);

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace qor::apiserver::testing::process
