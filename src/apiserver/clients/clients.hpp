#pragma once
// Clients: the API server's one handle on the control plane. It hands out the
// channel to the Coordinator (configured, or discovered through Redis) and to
// any node, runs every control-plane call through the RPC wrapper, mirrors the
// environment and node directories from the two watch streams, and finds the
// owner record of an environment for a caller.
//
// Built once at start-up (Clients::make) and shared. The two watch tasks hold
// only weak references between watches; stop() (also run by the destructor)
// cancels both, and the owner of the process awaits stop_within at shutdown,
// which also waits for both to end, so that no watch keeps the client set
// alive on an idle stream or outlives the process's drain.
//
// Each of the five guarded members has its own async::AsyncMutex, never held two at a
// time and never across a remote call or a sleep.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/clients/environment_directory.hpp"
#include "apiserver/clients/node_directory.hpp"
#include "apiserver/clients/ownership.hpp"
#include "apiserver/clients/rpc.hpp"
#include "apiserver/common/status.hpp"
#include "async/mutex.hpp"
#include "async/task_group.hpp"
#include "base/clock.hpp"
#include "base/detailed_error.hpp"
#include "control/messages/coordinator.hpp"
#include "discovery/discovery.hpp"
#include "net/grpc/caller.hpp"
#include "net/grpc/channel.hpp"
#include "transport/peers.hpp"
#include "transport/rpc.hpp"

namespace qor::observability {
class Outage;
}  // namespace qor::observability

namespace qor::apiserver::clients {

// The settings of the client set, filled from the service configuration.
struct ClientsSettings {
  struct Discovery {
    std::string redis_url;
    std::string name_space;
    std::uint64_t poll_seconds = 0;
  };

  transport::SecurityMode internal_security = transport::SecurityMode::Mtls;
  // mTLS only: PEM file paths and the name the servers' certificates carry.
  std::string ca;
  std::string certificate;
  std::string private_key;
  std::string server_name;
  // Exactly one of the two Coordinator sources.
  std::optional<std::string> coordinator_address;
  std::optional<Discovery> discovery;
  std::uint64_t rpc_timeout_seconds = 0;
  std::size_t cache_entries = 0;

  // Timing of the watch tasks; tests shorten them.
  std::chrono::milliseconds watch_pause{1000};
  std::chrono::milliseconds node_message_bound{5000};
  // Clock of the caches and the node directory.
  base::MonotonicClock clock = base::steady_monotonic_clock();
  // Tests of single operations run without the two watch tasks.
  bool start_watches = true;
};

// Positive RPC timeout and cache size, a server name in mTLS mode and exactly
// one Coordinator source; else "positive RPC/cache bounds, TLS name and exactly
// one Coordinator discovery source required".
[[nodiscard]] std::expected<void, std::string> validate(const ClientsSettings& settings);

// A failure of Clients::make: the failed step's text, and beside it the
// setting concerned ("key ca, file /etc/qor/ca.pem"), empty when the text
// says all.
using ClientsError = base::DetailedError;

// A channel to one control-plane address with this process's caller identity.
using ControlChannel = net::grpc::Intercepted<net::grpc::Channel>;

// One guarded member while its mutex is held.
template <class T>
struct Locked {
  async::AsyncMutex::Guard guard;
  T* value;
  T& operator*() const { return *value; }
  T* operator->() const { return value; }
};

class Clients : public std::enable_shared_from_this<Clients> {
 public:
  using IdentityDigest = std::array<std::uint8_t, 32>;

  // Validates, builds the RPC client (reading the TLS files in mTLS mode) and
  // the discovery client, then spawns the environment and the node watch task
  // on `executor`. Opens no connection itself.
  [[nodiscard]] static std::expected<std::shared_ptr<Clients>, ClientsError> make(
      boost::asio::any_io_executor executor, ClientsSettings settings);

  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Cancels both watch tasks; they end without starting another watch. Safe to
  // call more than once and from any thread.
  void stop();
  // stop(), then waits at most `bound` until both watch tasks have ended;
  // whether they have.
  boost::asio::awaitable<bool> stop_within(std::chrono::milliseconds bound);

  const ClientsSettings& settings() const { return settings_; }
  boost::asio::any_io_executor executor() const { return executor_; }

  // The Coordinator's channel: the configured address, or the discovered one
  // (cached for poll_seconds). UNAVAILABLE "Coordinator discovery unavailable"
  // when the lookup fails. A failed lookup is logged (WARN "Coordinator
  // discovery failed", with its cause and setting) once per outage and its
  // end once (INFO "Coordinator discovery restored").
  boost::asio::awaitable<StatusOr<ControlChannel>> coordinator();
  // The channel of `endpoint` (exact text as cache key), built once and kept for
  // an hour; UNAVAILABLE "invalid RPC endpoint or security mode" when the
  // address does not fit the security mode. Never connects. Its connection
  // failures are logged (WARN "Control plane connection failed", with the
  // peer, address, cause and setting) once per outage, and the connection
  // that ends one (INFO "Control plane connection restored").
  boost::asio::awaitable<StatusOr<ControlChannel>> channel(std::string endpoint);
  // The nodes of the last node directory message while it is fresh, else
  // UNAVAILABLE "node directory unavailable".
  boost::asio::awaitable<StatusOr<std::vector<control::NodeEndpoint>>> nodes();

  // The RPC wrapper with the configured rpc_timeout_seconds: `fn` of `client`
  // with `request` for the request `context` (see rpc_with_timeout).
  template <class Client, class Fn, class Request>
  auto rpc(CallContext context, std::string_view name, Client client, Fn fn, Request request) {
    return rpc_with_timeout(std::move(context), name, rpc_timeout(), std::move(client), fn,
                            std::move(request));
  }
  base::Duration rpc_timeout() const { return {settings_.rpc_timeout_seconds, 0}; }

  // The owner record of `environment_id`, authorized for `caller`: from the
  // environment directory, or with `refresh` from the Coordinator (stored into
  // the directory before it is returned) in a span under `context`'s.
  boost::asio::awaitable<StatusOr<control::GetEnvironmentResponse>> owner(
      CallContext context, std::string environment_id, control::CallerContext caller, bool refresh);
  // Stores an owner record into the environment directory; the directory
  // decides whether it replaces what it holds.
  boost::asio::awaitable<StatusOr<void>> put_owner(control::GetEnvironmentResponse owner);

  // One environment watch and one node watch; each ends with the status that
  // ended it.
  boost::asio::awaitable<Status> watch_environments();
  boost::asio::awaitable<Status> watch_directory();

  // The guarded directories, for one operation at a time.
  boost::asio::awaitable<Locked<environment_directory::EnvironmentDirectory>>
  lock_environment_directory();
  boost::asio::awaitable<Locked<directory::Directory>> lock_node_directory();

  // The API-key identity cache (digest of the key to the verified caller).
  // Every authenticated request looks here, from every loop: a loop answers
  // a repeated key from a few entries of its own, valid while the shared
  // cache has had no insert since they were copied and until their expiry,
  // so the shared lock's cache line does not travel between cores.
  std::optional<control::CallerContext> cached_identity(const IdentityDigest& digest);
  void cache_identity(const IdentityDigest& digest, control::CallerContext caller,
                      std::chrono::seconds ttl);

 private:
  Clients(boost::asio::any_io_executor executor, ClientsSettings settings, transport::RpcClient rpc,
          std::optional<discovery::RedisDiscovery> discovery);
  void spawn_watches();
  // What an endpoint is to the operator: the coordinator or a node.
  enum class Peer { Coordinator, Node };
  boost::asio::awaitable<StatusOr<ControlChannel>> channel_of(std::string endpoint, Peer peer);

  boost::asio::any_io_executor executor_;
  ClientsSettings settings_;
  async::AsyncMutex node_directory_mutex_;
  directory::Directory node_directory_;
  transport::RpcClient rpc_;
  std::optional<discovery::RedisDiscovery> discovery_;
  // The discovery's outages, with discovery_.
  std::shared_ptr<observability::Outage> discovery_outage_;
  async::AsyncMutex coordinator_cache_mutex_;
  ownership::Cache<std::string, std::string> coordinator_cache_;
  async::AsyncMutex channel_cache_mutex_;
  ownership::Cache<std::string, ControlChannel> channel_cache_;
  std::shared_mutex identity_cache_mutex_;
  ownership::Cache<IdentityDigest, control::CallerContext, ownership::BytesHash> identity_cache_;
  // Moves on every insert into identity_cache_ (under its lock); a loop's
  // copy taken at another value is stale.
  std::atomic<std::uint64_t> identity_generation_{0};
  // Tells this object's loop-local copies from another's at the same address.
  const std::uint64_t identity_instance_;
  async::AsyncMutex environment_directory_mutex_;
  environment_directory::EnvironmentDirectory environment_directory_;

  // The two watch tasks; stop() cancels them, stop_within also joins them.
  async::TaskGroup watches_{"qor_apiserver_process"};

  friend class ClientsPeer;  // tests/apiserver/clients/clients_peer.hpp
};

// The owner record of a node-local create: nothing when the result is not
// durable or is assigned to another node; DATA_LOSS "local create returned no
// environment record", "local create returned no assignment" or "selected node
// endpoint is incomplete".
[[nodiscard]] StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
    const control::NodeEndpoint& node, const control::EnvironmentResult& result);

// Whole seconds since the Unix epoch; 0 for a clock before 1970.
std::uint64_t unix_seconds();
// The same rule on a given wall-clock reading.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

// Metadata of a create request: `grpc-timeout` set to `response_timeout` (the
// same bound the wrapper gets); the wrapper adds the trace context.
net::grpc::Metadata create_request_metadata(base::Duration response_timeout);

}  // namespace qor::apiserver::clients
