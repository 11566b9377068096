#pragma once
// A coordinator connection running against the development control plane
// (with its node relay), found through a real discovery record: the start
// every ingress test on loopback shares, with the TLS identity its listeners
// present and the ingress it builds on top.

#include <grpcpp/grpcpp.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ingress/config/static_route.hpp"
#include "ingress/server/listeners.hpp"
#include "qor/control/v1/control.grpc.pb.h"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "tests/ingress/common/harness.hpp"
#include "tests/ingress/coordinator/coordinator_fixture.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::test_support {

class PlaneFixture : public coordinator::testing::CoordinatorFixture {
 protected:

  // The development plane with two tenants' API keys (and `more_keys`), the
  // coordinator connection running against it, and its routes in the store.
  void start_plane(std::string_view key_a, std::string_view key_b,
                   std::map<std::string, qor::testing::ApiKeyIdentity> more_keys = {}) {
    qor::testing::DevPlaneOptions options;
    options.keys = std::move(more_keys);
    options.keys[std::string(key_a)] = qor::testing::ApiKeyIdentity{"tenant-a", false, 0};
    options.keys[std::string(key_b)] = qor::testing::ApiKeyIdentity{"tenant-b", false, 0};
    options.start_delay = start_delay;
    options.relay = true;
    dev = std::make_unique<qor::testing::DevPlane>(std::move(options));
    auto started = dev->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    auto channel = grpc::CreateChannel(dev->address(), grpc::InsecureChannelCredentials());
    coordinator_stub = control::v1::CoordinatorService::NewStub(channel);
    node_stub = control::v1::NodeService::NewStub(channel);
    publish(dev->epoch(), dev->port());
    build(settings());
    start_run();
    ASSERT_TRUE(eventually([&] { return store->ready(); }));
  }

  // A certificate for "localhost" from the test CA and the server context
  // the TLS listeners use.
  void issue_server_tls() {
    cert = pki.issue("localhost");
    auto acceptor = transport::http_server_acceptor(cert.certificate, cert.private_key,
                                                    std::nullopt, {"http/1.1"});
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().display();
    tls_context = acceptor->context();
  }

  // Ends the coordinator run and the plane; the caller stops what uses them
  // first.
  void stop_plane() {
    stop_run();
    if (dev) dev->stop();
  }

  // An ingress over this fixture's store and connection, with `static_routes`
  // (by default those of the environment API) and clients from `cidrs`
  // admitted.
  std::shared_ptr<server::Ingress> plane_ingress(
      std::vector<config::IpNetwork> cidrs,
      std::string_view static_routes = "exact:/,prefix:/api/environment") {
    routing::IngressRouteResolver resolver(store);
    resolver.with_demand_resolver(connection).wait_for_absent_routes(true);
    auto routes = config::parse_static_routes(static_routes);
    EXPECT_TRUE(routes.has_value());
    auto made = std::make_shared<server::Ingress>(
        std::move(resolver), store, auth::IngressAuthenticator::with_verifier(connection), 50090,
        8765, "127.0.0.1:1", std::move(*routes));
    made->with_client_acl(std::move(cidrs), false);
    return made;
  }

  static std::vector<config::IpNetwork> loopback() {
    return {*config::IpNetwork::parse("127.0.0.0/8")};
  }

  // Relay streams to the plane's node relay over one HTTP/2 connection.
  std::shared_ptr<relay::DataPlaneL4Connector> relay_connector() {
    config::H2PoolConfig pool;
    pool.initial_connections = 1;
    return std::make_shared<relay::DataPlaneL4Connector>(ioc.get_executor(), pool);
  }

  // Creates environment `id` for tenant-a with port 8080 published without a
  // token (other ports not published) and waits for its route.
  void create(const std::string& id) {
    control::v1::CreateEnvironmentRequest req;
    req.mutable_spec()->set_id(id);
    req.mutable_spec()->set_tenant_id("tenant-a");
    req.mutable_spec()->set_image("busybox");
    auto* execution = req.mutable_spec()->mutable_execution();
    execution->add_ports(8080);
    execution->mutable_data_plane()->set_tunnel(control::v1::DataPlaneSecurityMode(2));
    execution->mutable_data_plane()->set_port_forward(control::v1::DataPlaneSecurityMode(1));
    req.mutable_caller()->set_tenant_id("tenant-a");
    control::v1::EnvironmentResult out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + coordinator::testing::kWait);
    ASSERT_TRUE(coordinator_stub->CreateEnvironment(&ctx, req, &out).ok());
    created = out.record();
    ASSERT_TRUE(eventually([&] { return store->get(id).has_value(); }));
  }

  // Pauses the environment create() made and waits for its route to go.
  void pause() {
    control::v1::PauseEnvironmentRequest req;
    *req.mutable_assignment() = created.assignment();
    req.mutable_caller()->set_tenant_id("tenant-a");
    req.set_operation_id(fmt::format("op-pause-{}", ++pauses_));
    control::v1::EnvironmentResult out;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + coordinator::testing::kWait);
    ASSERT_TRUE(node_stub->PauseEnvironment(&ctx, req, &out).ok());
    ASSERT_TRUE(eventually([&] { return !store->get(created.spec().id()).has_value(); }));
  }

  // The plane's state number of environment `id`, -1 when it has none.
  int state_of(const std::string& id) const {
    for (const auto& e : dev->environments()) {
      if (e.id == id) return e.state;
    }
    return -1;
  }

  // Time from a create or a resume until the environment runs.
  std::chrono::milliseconds start_delay{200};
  std::unique_ptr<qor::testing::DevPlane> dev;
  std::unique_ptr<control::v1::CoordinatorService::Stub> coordinator_stub;
  std::unique_ptr<control::v1::NodeService::Stub> node_stub;
  control::v1::EnvironmentRecord created;
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert;
  std::shared_ptr<boost::asio::ssl::context> tls_context;

 private:
  int pauses_ = 0;
};

}  // namespace qor::ingress::test_support
