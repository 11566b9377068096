#pragma once
// The ingress's single link to the coordinator: a background task that finds
// the coordinator through the discovery record, mirrors its route stream into
// the route store and keeps the current channel; the on-demand calls that use
// that channel (describe and wake environments, verify API keys); and the
// cache of verified API keys.

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/detailed_error.hpp"
#include "discovery/discovery.hpp"
#include "ingress/auth/authenticator.hpp"
#include "ingress/config/control_config.hpp"
#include "ingress/routing/resolver.hpp"
#include "ingress/routing/route_consumer.hpp"
#include "ingress/routing/route_store.hpp"
#include "net/grpc/channel.hpp"
#include "observability/outage.hpp"
#include "transport/rpc.hpp"

namespace qor::observability {
class Outage;
}  // namespace qor::observability

namespace qor::ingress::coordinator {

using auth::AuthenticatedIdentity;
using auth::AuthError;
using auth::AuthResult;

// Texts of the verification failures.
namespace auth_text {
inline constexpr std::string_view kLength = "API key length";
inline constexpr std::string_view kNotReady = "Coordinator connection not ready";
inline constexpr std::string_view kDeadline = "Coordinator deadline";
inline constexpr std::string_view kRejected = "API key rejected";
inline constexpr std::string_view kUnavailable = "Coordinator verification unavailable";
inline constexpr std::string_view kMissingTenant = "missing tenant";
inline constexpr std::string_view kExpiryOverflow = "expiry overflow";
}  // namespace auth_text

// Texts of the describe and ensure-running failures.
namespace demand_text {
inline constexpr std::string_view kLookupTimedOut = "environment lookup timed out";
inline constexpr std::string_view kResumeNotPublished = "resume not published";
}  // namespace demand_text

// Texts of the route subscription.
namespace route_text {
inline constexpr std::string_view kInterrupted =
    "Coordinator route subscription interrupted; retaining synchronized cache";
// The first snapshot applied after interruptions: the link works again.
inline constexpr std::string_view kRestored = "Coordinator route subscription restored";
// A lookup of the discovery record failed (the one that opens an attempt or
// a re-discovery while the stream runs, which the stream outlives), once per
// outage and cause; the first lookup that finds it again.
inline constexpr std::string_view kDiscoveryFailed = "Coordinator discovery failed";
inline constexpr std::string_view kDiscoveryRestored = "Coordinator discovery restored";
}  // namespace route_text

// Causes of an interrupted subscription, the `cause` field of its warning;
// besides these, a failed discovery gives its own (RedisDiscovery::Failure)
// and a failed TLS handshake one of net::stream::tls_cause (a certificate the
// configured CA does not sign, one that names another server, ...).
namespace route_cause {
inline constexpr std::string_view kAddressRefused = "coordinator address refused";
inline constexpr std::string_view kUnreachable = "peer unreachable";
inline constexpr std::string_view kTimedOut = "timed out";
inline constexpr std::string_view kRefused = "authentication refused";
inline constexpr std::string_view kStreamFailed = "route stream failed";
inline constexpr std::string_view kStreamEnded = "route stream ended";
inline constexpr std::string_view kUnexpectedFrame = "unexpected route frame";
// The coordinator streams routes of another epoch than its discovery record
// names: it started again and the record was not written anew.
inline constexpr std::string_view kEpochMismatch = "coordinator epoch differs from the record";
inline constexpr std::string_view kFrameRefused = "route frame refused";
}  // namespace route_cause

// The clocks the connection reads; tests drive them by hand.
struct Clocks {
  base::MonotonicClock monotonic = base::steady_monotonic_clock();
  base::WallClock wall = base::system_wall_clock();
};

class CoordinatorConnection final : public routing::DemandResolver,
                                    public auth::CredentialVerifier,
                                    public std::enable_shared_from_this<CoordinatorConnection> {
 public:
  static constexpr std::size_t kMinKeyLength = 32;
  static constexpr std::size_t kMaxKeyLength = 512;
  static constexpr std::uint64_t kMaxWaitSeconds = 3600;

  // Validates the settings (positive intervals and cache budget, each
  // interval a representable duration), loads the TLS files and builds the
  // discovery client; nothing is connected yet. The failure is its text, with
  // the `ingress_control` key (and file) it concerns.
  static std::expected<std::shared_ptr<CoordinatorConnection>, base::DetailedError> make(
      boost::asio::any_io_executor executor, config::ControlConfig config, Clocks clocks = {});

  // The route subscription: discovers, connects, mirrors the route stream
  // into `store`, and starts over after every interruption. Never completes
  // by itself; the owner cancels it.
  static boost::asio::awaitable<void> run(std::shared_ptr<CoordinatorConnection> self,
                                          std::shared_ptr<routing::RouteStore> store);

  // DemandResolver.
  boost::asio::awaitable<routing::Resolved<routing::RouteHandle>> describe(
      std::string key, std::uint16_t port, routing::AccessKind kind,
      std::string request_id) override;
  // Asks on behalf of the handle's authenticated caller (`caller_tenant_id`);
  // a handle without one is refused before anything is sent.
  boost::asio::awaitable<routing::Resolved<std::string>> ensure_running(
      routing::RouteHandle handle) override;

  // CredentialVerifier: verifies an API key, from the cache when it holds a
  // live entry. Produces InvalidToken, ExpiredToken and IamUnavailable.
  boost::asio::awaitable<AuthResult> verify(std::string key) override;

  // "CoordinatorConnection": no setting, key or address is ever printed.
  std::string describe() const override { return "CoordinatorConnection"; }

  struct Settings;
  CoordinatorConnection(boost::asio::any_io_executor executor, std::unique_ptr<Settings> settings,
                        discovery::RedisDiscovery discovery, transport::RpcClient rpc,
                        Clocks clocks);
  ~CoordinatorConnection() override;

 private:
  struct Cached {
    std::optional<std::int64_t> expires_at;
    std::string tenant_id;
    base::MonotonicInstant valid_until;
  };
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t seed = 0;
    std::size_t operator()(const Digest& d) const;
  };

  std::optional<net::grpc::Channel> channel() const;
  void set_channel(net::grpc::Channel channel);
  // The cause when the attempt failed; nullopt when the coordinator moved.
  boost::asio::awaitable<std::optional<std::string_view>> attempt(routing::RouteConsumer& consumer);

  boost::asio::any_io_executor executor_;
  std::unique_ptr<Settings> settings_;
  discovery::RedisDiscovery discovery_;
  transport::RpcClient rpc_;
  Clocks clocks_;

  mutable std::shared_mutex channel_mutex_;
  std::optional<net::grpc::Channel> channel_;

  mutable std::mutex cache_mutex_;
  std::unordered_map<Digest, Cached, DigestHash> cache_;

  // The outages of the discovery record's lookups, with discovery_.
  std::unique_ptr<observability::Outage> discovery_outage_;
  // Reports a lookup's end to discovery_outage_.
  void discovered(const std::expected<discovery::CoordinatorEndpoint,
                                      discovery::RedisDiscovery::Failure>& found);

  std::atomic<std::uint64_t> interruptions_{0};
  // The route stream's outage: failed on each interrupted attempt, ended by
  // the first snapshot a new stream applies.
  observability::Outage route_outage_;

  friend class CoordinatorConnectionPeer;  // tests/ingress/coordinator/connection_peer.hpp
};

}  // namespace qor::ingress::coordinator
