#pragma once
// The development control plane: one gRPC++ server on loopback that plays the
// Coordinator, the environment directory, the API-key verifier and a handful of
// simulated nodes, so the API server can be run and tested end to end without a
// real cluster.
//
//   qor::testing::DevPlaneOptions options;
//   options.keys = *qor::testing::read_api_keys(text);
//   qor::testing::DevPlane plane(options);
//   ASSERT_TRUE(plane.start());                 // binds options.listen (127.0.0.1:0)
//   ... clients dial plane.address() ...
//
// What it serves:
//   AuthService/VerifyApiKey            from the key table
//   CoordinatorService/CreateEnvironment  durable create, waits until running
//   CoordinatorService/GetEnvironment   the owner record; asked without a caller
//                                       (the ingress's own authority), any
//                                       environment, relay as host:port
//   CoordinatorService/EnsureRunning    resumes a paused environment, waits
//   CoordinatorService/SetNodeScheduling  toggles a simulated node
//   CoordinatorService/WatchNodes       the node list, re-sent periodically
//   CoordinatorService/GetSchedulingQueue  the environments still pending
//   CredentialService/CreateTenantKey, ListTenantKeys, RevokeTenantKey
//                                       tenant keys kept in memory; a created
//                                       key verifies through VerifyApiKey at once
//   EnvironmentDirectoryService/WatchEnvironments  reset frame, then changes
//   NodeService/CreateLocalEnvironment  a create placed on the node whose
//                                       session the request names
//   NodeService/DeleteEnvironment, PauseEnvironment (with a recovery point),
//     ReloadEnvironment, UpdateNetworkPolicy, CreateSnapshot
//   CoordinatorService/RetireDormant    deletes a paused environment
//   SnapshotService/ListSnapshots, GetSnapshot, DeleteSnapshot
//   RouteService/WatchRoutes            a full frame of the running environments,
//                                       then deltas as they start, pause and go
// Everything else answers UNIMPLEMENTED.
//
// Environments move Pending -> Starting -> Running over `start_delay` (half of
// it in each step). A paused environment keeps the runtime it last ran; a
// resume gets a fresh one. The ingress finds the plane through a discovery
// record carrying `epoch()`, the epoch of every route frame. State lives in memory; the simulated
// nodes' addresses are this server's own address, so node calls come back here.
//
// The header pulls in neither gRPC nor protobuf. Thread-safe.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qor::testing {

class ExecdFake;

// Who an API key belongs to.
struct ApiKeyIdentity {
  std::string tenant_id;
  bool administrator = false;
  // Absolute Unix seconds; 0 means the key does not expire.
  std::uint64_t expires_at_unix_seconds = 0;
};

// The key file: a JSON object from API key text to its identity,
//   {"<key>": {"tenant_id": "t1", "administrator": false,
//              "expires_at_unix_seconds": 0}}
// `tenant_id` is required and non-empty, the other members are optional;
// unknown members and repeated keys are refused. The error names the problem but
// never the key text.
std::expected<std::map<std::string, ApiKeyIdentity>, std::string> read_api_keys(
    std::string_view json_text);
std::expected<std::map<std::string, ApiKeyIdentity>, std::string> read_api_keys_file(
    const std::string& path);

struct DevPlaneOptions {
  // "host:port" to bind; port 0 picks a free port.
  std::string listen = "127.0.0.1:0";
  // Mutual TLS on that port instead of plain gRPC: PEM texts of the roots
  // that clients' certificates must chain to, and of the server's own
  // certificate chain and key. The nodes are then announced as https:// too.
  struct Tls {
    std::string ca;
    std::string certificate;
    std::string private_key;
  };
  std::optional<Tls> tls;
  std::map<std::string, ApiKeyIdentity> keys;
  // Time from a create (or a resume) until the environment runs.
  std::chrono::milliseconds start_delay{1000};
  // Simulated nodes: "node-1" .. "node-N".
  std::size_t nodes = 1;
  // valid_for_millis of every node directory message; the list is re-sent every
  // third of it, so a reader always holds a fresh list.
  std::chrono::milliseconds node_valid_for{3000};
  // Run a node relay (relay.hpp) and announce it as every node's relay, so
  // traffic through an ingress reaches a small service per environment.
  bool relay = false;
  // "host:port" of an exec daemon that every relay CONNECT to port 50090
  // of a running environment reaches instead of the environment's built-in
  // one (testing/execd); empty keeps the built-in ones.
  std::string execd_address;
  // With the relay: the user's own service ("host", port) behind every
  // environment port except the exec daemon's.
  std::optional<std::pair<std::string, std::uint16_t>> service_address;
  // "host:port" of an SSH server that the relay's CONNECTs to an
  // environment's port 22 reach; empty: none.
  std::string ssh_upstream;
  // With the relay: the event loop its HTTP/2 server runs on instead of a
  // thread of its own, run by its owner until the plane is destroyed (the
  // loop of the exec daemon at `execd_address`, so that the two pass
  // exchanges on without a thread switch).
  boost::asio::io_context* relay_io = nullptr;
};

// One environment as the plane holds it, for tests that look inside.
struct EnvironmentView {
  std::string id;
  std::string tenant_id;
  std::string node_id;
  int state = 0;  // EnvironmentState enumeration value
  std::uint64_t revision = 0;
};

class DevPlane {
 public:
  explicit DevPlane(DevPlaneOptions options = {});
  ~DevPlane();
  DevPlane(const DevPlane&) = delete;
  DevPlane& operator=(const DevPlane&) = delete;

  // Binds and serves; fails with a text when the server does not come up.
  std::expected<void, std::string> start();
  // Ends every open call and stops serving.
  void stop();

  std::uint16_t port() const;
  // "<listen host>:<bound port>", the address the nodes announce as well.
  std::string address() const;
  // "<host>:<port>" of the node relay; empty without one.
  std::string relay_address() const;

  // The environments held now, ordered by id.
  std::vector<EnvironmentView> environments() const;
  // The directory epoch (fixed for the life of the plane) and revision.
  std::uint64_t epoch() const;
  std::uint64_t revision() const;
  // CreateEnvironment and CreateLocalEnvironment calls received so far,
  // refused ones included.
  std::size_t create_calls() const;

  // The exec daemon of an environment when the plane runs a relay, else null
  // (defined in exec_daemons.cpp).
  ExecdFake* execd(const std::string& environment_id);
  // RST_STREAM frames the node relay received, as (stream id, error code);
  // empty without a relay (defined in exec_daemons.cpp).
  std::vector<std::pair<std::int32_t, std::uint32_t>> relay_resets() const;
  // GOAWAY frames the node relay sent; 0 without a relay.
  std::uint64_t relay_goaways() const;
  // While set, the relay never answers CONNECTs for the environment.
  void hang_relay_connects(const std::string& environment_id, bool hang);

  class Impl;  // opaque; public so the gRPC service classes can name it

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::testing
