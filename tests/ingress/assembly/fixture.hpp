#pragma once
// Assembling a real ingress on loopback: free ports, a test certificate, the
// side-configuration variables cleared, an io_context of its own, and log
// events captured.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ingress/assembly/service.hpp"
#include "observability/logging.hpp"
#include "testing/certs/certs.hpp"
#include "testing/ports/free_port.hpp"
#include "tests/ingress/common/harness.hpp"

namespace qor::ingress::assembly::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
inline constexpr auto kWait = 30s;

// A port for a process under test to bind later.
inline std::uint16_t free_port() { return qor::testing::free_loopback_port(); }

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
inline int listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool port_free(std::uint16_t port) {
  const int fd = listen_on(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Whether a TCP socket of this process is bound to `port`. Sockets of other
// processes do not count: tests running beside this one pick their ports
// from the same range and may take this one as soon as it is free.
inline bool bound_here(std::uint16_t port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[") &&
        inodes.contains(target.substr(8, target.size() - 9)))
      return true;
  }
  return false;
}

// Whether something accepts TCP connections on 127.0.0.1:port.
inline bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One request with "Connection: close"; the whole answer as text.
inline std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path);
  (void)!::write(fd, request.data(), request.size());
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

inline transport::SocketAddress loopback(std::uint16_t port) {
  return *transport::SocketAddress::parse(fmt::format("127.0.0.1:{}", port));
}

using test_support::CaptureSink;

class AssemblyFixture : public ::testing::Test {
 public:
  static constexpr const char* kSideVariables[] = {kFilesConfigVar, kAgentConfigVar,
                                                   kSessionConfigVar, kSshConfigVar};

  void SetUp() override {
    for (const char* v : kSideVariables) ::unsetenv(v);
    const auto logging = logs.start("info");
    ASSERT_TRUE(logging.empty()) << logging;
    cert = pki.issue("localhost");
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }

  void TearDown() override {
    for (const char* v : kSideVariables) ::unsetenv(v);
    work.reset();
    ioc.stop();
    for (auto& t : threads) t.join();
    logs.restore();
  }

  config::IngressConfig ingress_config() const {
    config::IngressConfig c;
    c.tls_bind = loopback(free_port());
    c.plain_bind = loopback(free_port());
    c.health_bind = loopback(free_port());
    c.tls_cert = cert.certificate;
    c.tls_key = cert.private_key;
    c.control_plane_address = "127.0.0.1:1";
    c.allowed_client_cidrs = {*config::IpNetwork::parse("127.0.0.0/8")};
    return c;
  }

  // Valid link settings; nothing is contacted during the assembly.
  static config::ControlConfig control_config() {
    config::ControlConfig c;
    c.redis_url = "redis://127.0.0.1:1/";
    c.namespace_ = "assembly-test";
    c.tls.mode = transport::SecurityMode::Network;
    c.rpc_timeout_seconds = 5;
    c.refresh_seconds = 1;
    c.auth_cache_seconds = 30;
    c.auth_cache_entries = 16;
    return c;
  }

  template <class T>
  T await(asio::awaitable<T> op) {
    auto f = asio::co_spawn(ioc, std::move(op), asio::use_future);
    if (f.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return f.get();
  }

  // Wrapped in an optional: a spawned coroutine's result must have a default.
  static asio::awaitable<std::optional<std::expected<IngressService, IngressError>>> bind_once(
      config::IngressConfig c, config::ControlConfig control) {
    co_return co_await IngressService::bind(std::move(c), std::move(control));
  }
  std::expected<IngressService, IngressError> bind(config::IngressConfig c,
                                                   config::ControlConfig control) {
    return std::move(*await(bind_once(std::move(c), std::move(control))));
  }

  test_support::LogCapture logs;
  std::shared_ptr<CaptureSink> sink = logs.sink;
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert;
  asio::io_context ioc{2};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      ioc.get_executor()};
  std::vector<std::thread> threads;
};

}  // namespace qor::ingress::assembly::testing
