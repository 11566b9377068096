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
#include "tests/ingress/assembly/loopback_sockets.hpp"
#include "tests/ingress/common/harness.hpp"

namespace qor::ingress::assembly::testing {

namespace asio = boost::asio;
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
