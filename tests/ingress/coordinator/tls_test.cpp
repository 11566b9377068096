// The coordinator link over mutual TLS: the client context is built once from
// the configured files, so a connect after the files are gone still works.

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/certs/certs.hpp"
#include "tests/ingress/coordinator/connection_peer.hpp"
#include "tests/ingress/coordinator/coordinator_fixture.hpp"

namespace qor::ingress::coordinator::testing {
namespace {

qor::testing::TestPki& pki() {
  static qor::testing::TestPki instance;
  return instance;
}

const qor::testing::IssuedCert& coordinator_cert() {
  static const qor::testing::IssuedCert cert = pki().issue("coordinator");
  return cert;
}

qor::testing::ControlPlaneTls server_tls() {
  const auto& cert = coordinator_cert();
  return {qor::testing::TestPki::read(cert.certificate),
          qor::testing::TestPki::read(cert.private_key),
          qor::testing::TestPki::read(pki().ca_certificate())};
}

class CoordinatorTlsTest : public CoordinatorFixture {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    auto started = tls_plane.start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  void TearDown() override {
    CoordinatorFixture::TearDown();
    tls_plane.stop();
  }

  qor::testing::ControlPlane tls_plane{server_tls()};
};

TEST_F(CoordinatorTlsTest, ConnectsWithTheContextBuiltAtStartWhenTheFilesAreGone) {
  // Copies that only this test owns, removed before the first connect.
  const std::filesystem::path dir = pki().dir() + "/ingress-" + ns;
  std::filesystem::create_directories(dir);
  auto client = pki().issue("ingress");
  std::filesystem::copy_file(pki().ca_certificate(), dir / "ca.pem");
  std::filesystem::copy_file(client.certificate, dir / "cert.pem");
  std::filesystem::copy_file(client.private_key, dir / "key.pem");
  std::filesystem::copy_file(coordinator_cert().certificate, dir / "coordinator.pem");

  auto c = settings();
  c.tls.mode = transport::SecurityMode::Mtls;
  c.tls.ca = dir / "ca.pem";
  c.tls.certificate = dir / "cert.pem";
  c.tls.private_key = dir / "key.pem";
  c.tls.server_name = "localhost";
  c.tls.peers["coordinator"] = dir / "coordinator.pem";
  build(std::move(c));
  ASSERT_TRUE(connection);
  std::filesystem::remove_all(dir);

  tls_plane.set_handler(
      kWatchPath, [](const qor::testing::RecordedCall&) { return qor::testing::Reply::stream(); });
  publish_text(
      fmt::format(R"({{"schema":1,"epoch":7,"address":"https://127.0.0.1:{}"}})", tls_plane.port()),
      R"({"epoch":7})");
  start_run();
  ASSERT_TRUE(eventually([&] { return CoordinatorConnectionPeer::connected(*connection); }));
  // The plane records the call on its own thread, possibly after the link
  // already counts as connected.
  ASSERT_TRUE(eventually([&] { return !tls_plane.calls(kWatchPath).empty(); }));
  auto calls = tls_plane.calls(kWatchPath);
  EXPECT_EQ(calls[0].peer_identity, "ingress");
}

}  // namespace
}  // namespace qor::ingress::coordinator::testing
