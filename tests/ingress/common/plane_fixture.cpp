#include "tests/ingress/common/plane_fixture.hpp"

#include <fmt/format.h>

namespace qor::ingress::test_support {

void PlaneFixture::start_plane(std::string_view key_a, std::string_view key_b,
                               std::map<std::string, qor::testing::ApiKeyIdentity> more_keys) {
  qor::testing::DevPlaneOptions options;
  options.keys = std::move(more_keys);
  options.keys[std::string(key_a)] = qor::testing::ApiKeyIdentity{"tenant-a", false, 0};
  options.keys[std::string(key_b)] = qor::testing::ApiKeyIdentity{"tenant-b", false, 0};
  start_plane(std::move(options));
}

void PlaneFixture::start_plane(qor::testing::DevPlaneOptions options) {
  options.start_delay = start_delay;
  options.relay = true;
  dev = std::make_unique<qor::testing::DevPlane>(std::move(options));
  auto started = dev->start();
  ASSERT_TRUE(started.has_value()) << started.error();
  connect_plane_client();
  publish(dev->epoch(), dev->port());
  build(settings());
  start_run();
  ASSERT_TRUE(eventually([&] { return store->ready(); }));
}

void PlaneFixture::connect_plane_client() {
  plane_client = std::make_unique<PlaneClient>(dev->address(),
                                               std::chrono::seconds(coordinator::testing::kWait));
}

void PlaneFixture::issue_server_tls() {
  cert = pki.issue("localhost");
  auto acceptor = transport::http_server_acceptor(cert.certificate, cert.private_key, std::nullopt,
                                                  {"http/1.1"});
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().display();
  tls_context = acceptor->context();
}

void PlaneFixture::stop_plane() {
  stop_run();
  if (dev) dev->stop();
}

std::shared_ptr<server::Ingress> PlaneFixture::plane_ingress(std::vector<config::IpNetwork> cidrs,
                                                             std::string_view static_routes) {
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

std::vector<config::IpNetwork> PlaneFixture::loopback() {
  return {*config::IpNetwork::parse("127.0.0.0/8")};
}

std::shared_ptr<relay::DataPlaneL4Connector> PlaneFixture::relay_connector(
    std::shared_ptr<async::Workers> loops) {
  config::H2PoolConfig pool;
  pool.initial_connections = 1;
  return std::make_shared<relay::DataPlaneL4Connector>(ioc.get_executor(), pool, std::move(loops));
}

void PlaneFixture::create_routed(const EnvironmentSpec& spec) {
  const auto failed = plane_client->create(spec);
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(eventually([&] { return store->get(spec.id).has_value(); }));
}

void PlaneFixture::pause_routed(const std::string& id, const std::string& operation_id) {
  const auto failed = plane_client->pause(id, operation_id);
  ASSERT_TRUE(failed.empty()) << failed;
  ASSERT_TRUE(eventually([&] { return !store->get(id).has_value(); }));
}

void PlaneFixture::create(const std::string& id) {
  EnvironmentSpec spec;
  spec.id = id;
  spec.ports = {8080};
  spec.tunnel = 2;        // TLS with token
  spec.port_forward = 1;  // TLS
  created = id;
  create_routed(spec);
}

void PlaneFixture::pause() { pause_routed(created, fmt::format("op-pause-{}", ++pauses_)); }

void PlaneFixture::create_plain(const std::string& id, const std::string& tenant) {
  EnvironmentSpec spec;
  spec.id = id;
  spec.tenant = tenant;
  create_routed(spec);
}

void PlaneFixture::pause_plain(const std::string& id) { pause_routed(id, "op-pause-" + id); }

int PlaneFixture::state_of(const std::string& id) const {
  for (const auto& e : dev->environments()) {
    if (e.id == id) return e.state;
  }
  return -1;
}

}  // namespace qor::ingress::test_support
