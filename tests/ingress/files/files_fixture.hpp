#pragma once
// Environment file access on loopback, the whole road: a test-built ingress
// (route store fed by the coordinator connection against the development
// control plane, the route reconciler running) opens relay streams through
// the plane's HTTP/2 node relay, which carries every CONNECT to the exec
// daemon's port to one test exec daemon (qor-devplane's --execd-address);
// the environment directory is the remote environment API over HTTP, played
// by a loopback peer.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "ingress/files/execd_access.hpp"
#include "ingress/files/files.hpp"
#include "ingress/files/http_directory.hpp"
#include "ingress/server/ingress.hpp"
#include "ingress/services/file_ingress.hpp"
#include "ingress/services/setup.hpp"
#include "testing/devplane/devplane.hpp"
#include "testing/execd/execd.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/common/plane_fixture.hpp"
#include "tests/ingress/files/directory_peer.hpp"
#include "tests/ingress/files/http_directory_peer.hpp"

namespace qor::ingress::files::test {

namespace asio = boost::asio;
using coordinator::testing::kWait;

inline constexpr std::string_view kExecdToken = "execd-token-0123456789";

// Environment file access over `ingress`, as the agent-session file paths
// get it.
inline std::shared_ptr<const ExecdIngress> file_ingress_of(server::Ingress& ingress) {
  const services::Setup setup = ingress.setup();
  return services::file_ingress(setup.streams, setup.settings);
}

class FilesFixture : public test_support::PlaneFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    execd.expect_token(std::string(kExecdToken));
    qor::testing::DevPlaneOptions options;
    if (shared_execd) options.execd_address = "127.0.0.1:" + std::to_string(execd.port());
    if (shared_execd && relay_on_execd_loop) options.relay_io = &execd.io();
    start_plane(std::move(options));
    if (HasFatalFailure()) return;

    directory_answers("env-1");
    DirectoryConfig config;
    config.url = peer.url();
    config.allow_http = true;
    std::map<std::string, transport::Secret> keys;
    keys.emplace("tenant-a", transport::Secret("directory-key-a"));
    keys.emplace("tenant-b", transport::Secret("directory-key-b"));
    auto directory = HttpDirectory::make(std::move(config), std::move(keys));
    ASSERT_TRUE(directory.has_value());
    directory_ = *directory;
    auto access = ExecdAccess::make(directory_, 50090, std::string(kExecdToken));
    ASSERT_TRUE(access.has_value());

    ingress = plane_ingress(loopback());
    if (loops) loops->start();
    connector = relay_connector(loops);
    ingress->with_connector(connector);
    ingress->with_execd_access(std::make_shared<const ExecdAccess>(std::move(*access)));
    reconciler_stop = std::make_shared<asio::cancellation_signal>();
    reconciler =
        asio::co_spawn(ioc,
                       server::Ingress::run_route_reconciler(
                           ingress, ingress->streams().subscribe_route_changes()),
                       asio::bind_cancellation_slot(reconciler_stop->slot(), asio::use_future));
  }

  void TearDown() override {
    if (reconciler_stop) {
      asio::post(ioc, [s = reconciler_stop] { s->emit(asio::cancellation_type::terminal); });
      if (reconciler.wait_for(kWait) != std::future_status::ready)
        ADD_FAILURE() << "reconciler did not stop";
    }
    if (directory_) HttpDirectoryPeer::close_idle(*directory_);
    ingress.reset();
    connector.reset();
    if (loops) {
      loops->stop();
      loops->shutdown();
    }
    stop_plane();
    // A relay on the daemon's loop goes while that loop still runs.
    if (relay_on_execd_loop) dev.reset();
    CoordinatorFixture::TearDown();
  }

  // The directory says `environment` is running (for every tenant that has
  // a key: the tenant check is the route's).
  void directory_answers(const std::string& environment, unsigned status = 200) {
    Answer a;
    a.status = status;
    a.body = R"([{"id":")" + environment + R"(","status":"running"}])";
    peer.answer(a);
  }

  // Environment `id` of `tenant`, running, its route in the store.
  void create_environment(const std::string& id, const std::string& tenant = "tenant-a") {
    create_plain(id, tenant);
  }

  // Pauses `id`: its route goes (a route change).
  void pause_environment(const std::string& id) { pause_plain(id); }

  // A handle for one request, with a generous deadline unless told.
  Files files(const std::string& tenant = "tenant-a", const std::string& environment = "env-1",
              std::chrono::steady_clock::duration left = std::chrono::seconds(60)) {
    auto made = Files::make(file_ingress_of(*ingress),
                            std::chrono::steady_clock::now() + ::qor::testing::scaled(left), tenant,
                            environment);
    EXPECT_TRUE(made.has_value());
    return std::move(*made);
  }

  // Starts `op` on the ingress's threads; the caller waits for the future.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(ioc, std::move(op), asio::use_future);
  }

  // The body of a scripted raw answer with a sized body.
  static std::string raw(unsigned status, const std::string& body,
                         const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" + extra_headers +
           "\r\n" + body;
  }

  // The exec daemon every environment's CONNECTs reach (TearDown stops the
  // plane before it goes).
  qor::testing::ExecdFake execd;
  DirectoryPeer peer;
  std::shared_ptr<HttpDirectory> directory_;
  std::shared_ptr<server::Ingress> ingress;
  std::shared_ptr<relay::DataPlaneL4Connector> connector;
  // When a test sets them before SetUp: the data plane's one-thread loops,
  // as the process runs them (the relay connector keeps connections per
  // loop for callers on them).
  std::shared_ptr<async::Workers> loops;
  // Whether the relay sends exec-daemon CONNECTs to `execd` (the plane's
  // --execd-address) or to each environment's built-in daemon.
  bool shared_execd = true;
  // With the shared daemon: the relay serves on the daemon's loop, so an
  // exchange passes from one to the other without a thread switch.
  bool relay_on_execd_loop = false;
  std::shared_ptr<asio::cancellation_signal> reconciler_stop;
  std::future<void> reconciler;
};

}  // namespace qor::ingress::files::test
