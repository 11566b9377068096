#pragma once
// A real OpenSSH server for tests: started on loopback on a free port, as
// the current user, with its own host key, authorized_keys, configuration
// file and log in a scratch folder. Keys are made with ssh-keygen at run time.
//
//   Sshd sshd;                                    // ed25519 host key
//   auto client = sshd.make_key("client", "ed25519");
//   sshd.authorize(client);
//   ASSERT_TRUE(sshd.start());
//   ... connect to 127.0.0.1:sshd.port() ...
//   EXPECT_THAT(sshd.log(), Not(HasSubstr("userauth")));

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/command/child.hpp"
#include "testing/command/run_command.hpp"
#include "testing/ports/free_port.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::ingress::ssh::test {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A scratch folder that goes away with the object.
class ScratchDir {
 public:
  ScratchDir() {
    char templ[] = "/tmp/qor-ssh-test.XXXXXX";
    dir_ = ::mkdtemp(templ);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(path(name)) << content;
    ::chmod(path(name).c_str(), 0600);
    return path(name);
  }

 private:
  std::string dir_;
};

// A key pair made by ssh-keygen: `private_path` and `public_path`, and the
// public key line.
struct KeyPair {
  std::string private_path;
  std::string public_path;
  std::string public_line;
};

inline KeyPair make_key(const ScratchDir& scratch, const std::string& name,
                        const std::string& type) {
  KeyPair key{scratch.path(name), scratch.path(name) + ".pub", {}};
  const std::string bits = type == "rsa" ? " -b 2048" : "";
  qor::testing::run_command("ssh-keygen -q -t " + type + bits + " -N '' -C " + name + " -f " +
                            key.private_path + " </dev/null >/dev/null 2>&1");
  key.public_line = read_text(key.public_path);
  while (!key.public_line.empty() && key.public_line.back() == '\n') key.public_line.pop_back();
  return key;
}

inline std::string current_user() {
  return qor::testing::run_command("id -un").output.substr(
      0, qor::testing::run_command("id -un").output.find('\n'));
}

class Sshd {
 public:
  explicit Sshd(const std::string& host_key_type = "ed25519")
      : host_key_(test::make_key(scratch_, "host_key", host_key_type)) {}
  ~Sshd() { stop(); }
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const ScratchDir& scratch() const { return scratch_; }
  const KeyPair& host_key() const { return host_key_; }
  KeyPair make_key(const std::string& name, const std::string& type) const {
    return test::make_key(scratch_, name, type);
  }
  void authorize(const KeyPair& key) { authorized_ += key.public_line + "\n"; }
  // Extra lines for sshd_config.
  void configure(const std::string& line) { extra_ += line + "\n"; }

  bool start() {
    ::mkdir("/run/sshd", 0755);
    port_ = qor::testing::free_loopback_port();
    scratch_.write("authorized_keys", authorized_);
    const std::string config = "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\nHostKey " +
                               host_key_.private_path + "\nAuthorizedKeysFile " +
                               scratch_.path("authorized_keys") + "\nPidFile " +
                               scratch_.path("sshd.pid") +
                               "\nPubkeyAuthentication yes\nPasswordAuthentication no"
                               "\nKbdInteractiveAuthentication no\nUsePAM no\nStrictModes no"
                               "\nPermitRootLogin prohibit-password\nLogLevel DEBUG1"
                               // The shell starts without the user's start-up
                               // files (bash reads ~/.bashrc as sshd's
                               // top-level shell; SHLVL=1 makes the forced
                               // command's shell a nested one): they can take
                               // seconds on some machines.
                               "\nForceCommand /bin/sh\nSetEnv SHLVL=1\n" +
                               extra_;
    scratch_.write("sshd_config", config);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      qor::testing::leave_the_test_behind(test);
      const std::string cfg = scratch_.path("sshd_config");
      const std::string log = scratch_.path("sshd.log");
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", log.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < qor::testing::scaled(200); ++i) {
      if (port_open(port_)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  int port() const { return port_; }
  std::string log() const { return read_text(scratch_.path("sshd.log")); }

 private:
  ScratchDir scratch_;
  KeyPair host_key_;
  std::string authorized_;
  std::string extra_;
  int port_ = -1;
  pid_t pid_ = -1;
};

}  // namespace qor::ingress::ssh::test
