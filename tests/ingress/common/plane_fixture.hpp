#pragma once
// A coordinator connection running against the development control plane
// (with its node relay), found through a real discovery record: the start
// every ingress test on loopback shares, with the TLS identity its listeners
// present and the ingress it builds on top.

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/workers.hpp"
#include "ingress/config/static_route.hpp"
#include "ingress/server/listeners.hpp"
#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "tests/ingress/common/harness.hpp"
#include "tests/ingress/common/plane_client.hpp"
#include "tests/ingress/coordinator/coordinator_fixture.hpp"
#include "transport/tls.hpp"

namespace qor::ingress::test_support {

class PlaneFixture : public coordinator::testing::CoordinatorFixture {
 protected:
  // The development plane with two tenants' API keys (and `more_keys`), the
  // coordinator connection running against it, and its routes in the store.
  void start_plane(std::string_view key_a, std::string_view key_b,
                   std::map<std::string, qor::testing::ApiKeyIdentity> more_keys = {});
  // The development plane with `options` (this fixture's start delay, and its
  // node relay on), the coordinator connection running against it, and its
  // routes in the store.
  void start_plane(qor::testing::DevPlaneOptions options);

  // A client of the running plane's Coordinator and node services.
  void connect_plane_client();

  // A certificate for "localhost" from the test CA and the server context
  // the TLS listeners use.
  void issue_server_tls();

  // Ends the coordinator run and the plane; the caller stops what uses them
  // first.
  void stop_plane();

  // An ingress over this fixture's store and connection, with `static_routes`
  // (by default those of the environment API) and clients from `cidrs`
  // admitted.
  std::shared_ptr<server::Ingress> plane_ingress(
      std::vector<config::IpNetwork> cidrs,
      std::string_view static_routes = "exact:/,prefix:/api/environment");

  static std::vector<config::IpNetwork> loopback();

  // Relay streams to the plane's node relay over one HTTP/2 connection;
  // with `loops`, callers on those loops use connections of their own loop,
  // as the process's data plane does.
  std::shared_ptr<relay::DataPlaneL4Connector> relay_connector(
      std::shared_ptr<async::Workers> loops = nullptr);

  // Creates environment `id` for tenant-a with port 8080 published without a
  // token (other ports not published) and waits for its route.
  void create(const std::string& id);

  // Pauses the environment create() made and waits for its route to go.
  void pause();

  // Creates environment `id` of `tenant` with no execution settings and
  // waits for its route.
  void create_plain(const std::string& id, const std::string& tenant);

  // Pauses environment `id` (made by create_plain) under operation
  // "op-pause-<id>" and waits for its route to go.
  void pause_plain(const std::string& id);

  // The plane's state number of environment `id`, -1 when it has none.
  int state_of(const std::string& id) const;

  // Time from a create or a resume until the environment runs.
  std::chrono::milliseconds start_delay{200};
  std::unique_ptr<qor::testing::DevPlane> dev;
  std::unique_ptr<PlaneClient> plane_client;
  std::string created;
  qor::testing::TestPki pki;
  qor::testing::IssuedCert cert;
  std::shared_ptr<boost::asio::ssl::context> tls_context;

 private:
  // Creates `spec` and waits for its route.
  void create_routed(const EnvironmentSpec& spec);
  // Pauses `id` under `operation_id` and waits for its route to go.
  void pause_routed(const std::string& id, const std::string& operation_id);

  int pauses_ = 0;
};

}  // namespace qor::ingress::test_support
