#pragma once
// A Redis and a PostgreSQL of a test's own on loopback, which the test stops
// and starts again on the same port while the process under test serves:
// what an operator's store does when it crashes, restarts or is reconfigured.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "testing/command/child.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/process/process_harness.hpp"
#include "tests/ingress/assembly/embedded_fixture.hpp"
#include "tests/ingress/assembly/loopback_sockets.hpp"

namespace qor::ingress::assembly::testing {

// A redis-server of the test's own on loopback, with a password and no
// persistence: a restart comes back empty.
class OwnRedis {
 public:
  OwnRedis(std::string dir, std::string password)
      : dir_(std::move(dir)), password_(std::move(password)), port_(free_port()) {}
  ~OwnRedis() { kill(); }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  // Ends the server at once (a crash); start() brings it back on its port.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  bool start() {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      qor::testing::leave_the_test_behind(test);
      const std::string port = std::to_string(port_);
      ::execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", port.c_str(),
               "--save", "", "--appendonly", "no", "--dir", dir_.c_str(), "--requirepass",
               password_.c_str(), "--logfile", (dir_ + "/own-redis.log").c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(30s);
    while (std::chrono::steady_clock::now() < until) {
      if (cli("ping").starts_with("PONG")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void pause() const { ::kill(pid_, SIGSTOP); }
  void resume() const { ::kill(pid_, SIGCONT); }

  // One redis-cli command (arguments as a shell would read them) with the
  // server's password; its output without the last newline.
  std::string cli(const std::string& args) const {
    std::string out =
        shell(fmt::format("redis-cli -h 127.0.0.1 -p {} -a '{}' --no-auth-warning {} "
                          "2>&1",
                          port_, password_, args));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Changes the password of the running server (and of cli()).
  bool set_password(const std::string& password) {
    const bool done = cli("CONFIG SET requirepass '" + password + "'") == "OK";
    if (done) password_ = password;
    return done;
  }

  std::string url(const std::string& password) const {
    return fmt::format("redis://:{}@127.0.0.1:{}", password, port_);
  }

 private:
  std::string dir_;
  std::string password_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// A PostgreSQL cluster on 127.0.0.1 without TLS, stopped (as abruptly as a
// crash) and started again by the test on one fixed port. PostgreSQL does not
// run as root, so there the cluster belongs to the postgres user.
class OwnPostgres {
 public:
  OwnPostgres() : port_(free_port()) {
    char tmpl[] = "/tmp/qor-test-pg-restart.XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
    const std::string bins =
        shell("ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1");
    bin_ = bins.substr(0, bins.find('\n'));
    if (::geteuid() == 0) {
      as_ = "runuser -u postgres -- ";
      (void)shell(fmt::format("chown postgres:postgres '{}'", dir_));
    }
  }
  ~OwnPostgres() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  OwnPostgres(const OwnPostgres&) = delete;
  OwnPostgres& operator=(const OwnPostgres&) = delete;

  bool init() const {
    return !dir_.empty() && !bin_.empty() &&
           run(fmt::format("{}'{}/initdb' --no-sync -D '{}/data' -U postgres --auth=trust -E UTF8",
                           as_, bin_, dir_));
  }
  bool start() {
    running_ = run(fmt::format(
        "{}'{}/pg_ctl' -D '{}/data' -l '{}/server.log' -w -t 60 -o "
        "'-c listen_addresses=127.0.0.1 -p {} -k {} -c fsync=off -c full_page_writes=off' start",
        as_, bin_, dir_, dir_, port_, dir_));
    return running_;
  }
  void stop() {
    if (!running_) return;
    (void)run(
        fmt::format("{}'{}/pg_ctl' -D '{}/data' -m immediate -w -t 60 stop", as_, bin_, dir_));
    running_ = false;
  }

  std::string dsn() const {
    return fmt::format("host=127.0.0.1 port={} user=postgres dbname=postgres", port_);
  }
  std::string log() const { return apiserver::testing::process::slurp(dir_ + "/server.log"); }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::uint16_t port_;
  std::string dir_, bin_, as_;
  bool running_ = false;
};

}  // namespace qor::ingress::assembly::testing
