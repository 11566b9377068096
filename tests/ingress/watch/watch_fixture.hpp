#pragma once
// A test-built ingress with the command watch installed, on loopback: the
// coordinator connection runs against the development control plane (found
// through a real discovery record), whose node relay carries every upstream
// watch to the environment's exec daemon fake. Clients are real Beast
// WebSocket clients over TLS.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ingress/server/listeners.hpp"
#include "ingress/watch/session.hpp"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/execd/execd.hpp"
#include "tests/ingress/common/listen.hpp"
#include "tests/ingress/common/plane_fixture.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::watch::testing {

class WatchClient;

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using coordinator::testing::CoordinatorFixture;
using coordinator::testing::kWait;

inline constexpr std::string_view kKeyA = "watch-key-tenant-a-0123456789abcdefghij";
inline constexpr std::string_view kKeyB = "watch-key-tenant-b-0123456789abcdefghij";
inline constexpr std::string_view kKeyExpiring = "watch-key-expiring-0123456789abcdefghij";
inline constexpr std::string_view kWatchPath = "/api/environment/v1/commands/watch";

inline std::string subscribe_frame(const std::vector<std::pair<std::string, std::string>>& refs,
                                   bool first = false, const char* op = "subscribe") {
  std::string out = "{";
  if (first) out += R"("protocolVersion":1,)";
  out += R"("op":")" + std::string(op) + R"(","commands":[)";
  for (std::size_t i = 0; i < refs.size(); ++i) {
    if (i) out += ",";
    out +=
        R"({"environmentId":")" + refs[i].first + R"(","commandId":")" + refs[i].second + R"("})";
  }
  return out + "]}";
}

inline std::string state_json(const std::string& env, const std::string& cmd,
                              const std::string& status, std::uint64_t version) {
  return R"({"op":"state","environmentId":")" + env + R"(","commandId":")" + cmd +
         R"(","status":")" + status + R"(","stateVersion":)" + std::to_string(version) + "}";
}

class WatchFixture : public test_support::PlaneFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    // Expires a few seconds into the test.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    start_plane(kKeyA, kKeyB,
                {{std::string(kKeyExpiring),
                  qor::testing::ApiKeyIdentity{"tenant-a", false,
                                               static_cast<std::uint64_t>(now.count()) + 4}}});
    issue_server_tls();
  }

  void TearDown() override {
    listeners.stop(strand, kWait);
    stop_plane();
    CoordinatorFixture::TearDown();
  }

  // The ingress with the command watch installed, served on a TLS listener.
  void serve(CommandWatchOptions options) {
    ingress = plane_ingress(loopback(), "exact:/");
    ingress->with_connector(relay_connector());
    handler = install_command_watch(ingress->setup(), options);
    auto listener = test_support::bind_loopback(ioc);
    port = listener.local_endpoint().port();
    listeners.spawn(strand,
                    test_support::serve_listener(ingress, std::move(listener), tls_context));
  }

  // A client of the TLS listener (watch_client.hpp).
  std::unique_ptr<WatchClient> client(std::string_view key = kKeyA);

  void create(const std::string& id, const std::string& tenant = "tenant-a") {
    create_plain(id, tenant);
  }

  void pause(const std::string& id) { pause_plain(id); }

  qor::testing::ExecdFake& execd(const std::string& environment) {
    return *dev->execd(environment);
  }

  const pipeline::CommandWatchMetrics& metrics() const { return ingress->command_watch_metrics(); }
  std::uint64_t metric(std::size_t index) const { return metrics().snapshot()[index]; }
  // Indexes of the counters, in page order.
  static constexpr std::size_t kConnections = 0, kSubscriptions = 1, kEnvironments = 2,
                               kReconnects = 3, kAuthFailures = 4, kDownstream = 5;

  bool requests_are(const std::string& environment, std::vector<std::string> expected) {
    return eventually([&] { return execd(environment).requests() == expected; });
  }
  // The same requests in any order (from sessions that run side by side).
  bool requests_in_any_order(const std::string& environment, std::vector<std::string> expected) {
    std::sort(expected.begin(), expected.end());
    return eventually([&] {
      auto got = execd(environment).requests();
      std::sort(got.begin(), got.end());
      return got == expected;
    });
  }

  std::shared_ptr<server::Ingress> ingress;
  std::shared_ptr<const CommandWatchHandler> handler;
  std::uint16_t port = 0;
  test_support::ListenerTasks listeners;
};

}  // namespace qor::ingress::watch::testing
