/*
 * Connects the API server to the control plane: it finds the coordinator, reuses channels, mirrors
 * the environment and node directories and caches API-key identities. Clients::make checks the
 * settings, prepares the RPC client and then starts two watch tasks, which stream updates into the
 * mirrors that owner and nodes read. Coordinator calls get their channel from coordinator, which
 * ends in channel_of like the node calls. The mirrors sit behind awaitable locks, the identity
 * cache behind thread locks that are not held across a suspension. When a watch ends, its status
 * decides whether the mirror is emptied before the next attempt.
 */
#include "apiserver/clients/clients.hpp"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <shared_mutex>

#include "async/race.hpp"
#include "base/detailed_error.hpp"
#include "base/seconds.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/environment_directory_service_client.hpp"
#include "net/grpc/codec.hpp"
#include "net/stream/tls_verify.hpp"
#include "observability/outage.hpp"
#include "transport/tls.hpp"

namespace qor::apiserver::clients {

namespace asio = boost::asio;
namespace grpc = net::grpc;

namespace {

// Clients objects alive at once (tests build several) each get their own
// number, so a loop's copies of one never answer for another.
std::uint64_t next_identity_instance() {
  // Numbering starts at 1, so an unused LoopIdentities entry, whose instance is 0, matches no
  // object. Relaxed order is enough because only uniqueness matters.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// A loop's copies of recent API-key identities: a handful, since a loop
// sees few callers' keys at a time, and each copy is checked in full. A
// cache of the thread's, not request state: only cached_identity touches
// it, from start to end without a suspension, so no coroutine sees it
// change threads under it.
struct LoopIdentities {
  // A copy answers only while its instance, generation and digest all match and the clock is still
  // before expires_at.
  struct Entry {
    std::uint64_t instance = 0;
    // The value of identity_generation_ read before the lookup that filled this entry.
    // cache_identity raises that number, which retires older copies without touching them.
    std::uint64_t generation = 0;
    Clients::IdentityDigest digest{};
    control::CallerContext caller;
    base::MonotonicInstant expires_at{};
  };
  std::array<Entry, 4> entries;
  // The slot the next copy overwrites, in turn: after 3 it wraps to 0, whether or not the copy
  // there is still valid.
  std::size_t next = 0;
};

LoopIdentities& loop_identities() {
  // One set per thread, shared by all Clients objects used on that thread, which is why entries
  // carry an instance number.
  thread_local LoopIdentities identities;
  return identities;
}

// How long a channel stays in the channel cache. The coordinator's address has a lifetime of its
// own, poll_seconds.
constexpr std::chrono::seconds kChannelTtl{3600};

constexpr std::string_view kLogTarget = "qor_apiserver_clients";

// The key to look at for a failed discovery: the record's causes point at
// the namespace it is read under, the others at the Redis URL.
std::string_view discovery_setting(std::string_view cause) {
  return cause.starts_with("record ") || cause == "invalid namespace" ? "discovery.namespace"
                                                                      : "discovery.redis_url";
}

// Why a connection to a control-plane endpoint failed, in fixed words (the
// status's own text names addresses and library errors).
std::string_view connect_cause(const grpc::Status& status) {
  // The order matters. TLS causes come first because they lead to a more exact setting, and a text
  // like "connect to host timed out" is reported as "timed out" because that test precedes the
  // prefix test.
  const std::string_view text = status.message;
  if (const auto tls = net::stream::tls_cause_in(text); !tls.empty()) return tls;
  if (text.find("timed out") != std::string_view::npos) return "timed out";
  if (text.starts_with("connect to ")) return "peer unreachable";
  return "connection failed";
}

// The setting an operator checks for `cause` on a connection to the
// coordinator (found through discovery or configured) or to a node.
std::string_view connect_setting(std::string_view cause, bool coordinator, bool discovered) {
  namespace tls = net::stream::tls_cause;
  // The TLS causes lead to the same settings for any peer. The causes left after them point at
  // where the address came from, so only there do `coordinator` and `discovered` count.
  if (cause == tls::kUntrusted) return "ca";
  if (cause == tls::kNameMismatch) return "server_name";
  if (cause == tls::kRefusedByPeer) return "certificate and private_key";
  if (cause == tls::kHandshake) return "internal_security";
  if (!coordinator) return "the node directory of the coordinator";
  return discovered ? "the discovery record (discovery.namespace)" : "coordinator_address";
}

// Logs the outages of one endpoint's connection: every attempt reports to
// it on the channel's strand; a cancelled attempt (its caller gave up, or
// the process stops) says nothing about the peer.
std::function<void(const grpc::Status*)> connect_observer(const ClientsSettings& settings,
                                                          const std::string& endpoint,
                                                          bool coordinator) {
  // Held by shared_ptr because std::function may be copied: all copies then report to one Outage
  // and agree on whether the peer is down.
  auto outage = std::make_shared<observability::Outage>(
      kLogTarget, std::initializer_list<observability::log::Field>{
                      {"peer", coordinator ? "coordinator" : "node"}, {"address", endpoint}});
  // Taken by value now, so that the callback keeps no reference to the settings, which it may
  // outlive inside a channel.
  const bool discovered = settings.discovery.has_value();
  // A null `failure` means the attempt connected.
  return [outage, coordinator, discovered](const grpc::Status* failure) {
    if (failure == nullptr) {
      outage->recovered("Control plane connection restored");
      return;
    }
    if (failure->code == grpc::Code::Cancelled) return;
    const std::string_view cause = connect_cause(*failure);
    outage->failed("Control plane connection failed", cause,
                   {{"setting", connect_setting(cause, coordinator, discovered)}});
  };
}

// Codes not listed here, such as the Unavailable of a closed stream, leave the directory's
// contents in place.
bool clears_environment_directory(StatusCode code) {
  return code == StatusCode::FailedPrecondition || code == StatusCode::OutOfRange ||
         code == StatusCode::DataLoss;
}

}  // namespace

namespace {

// Sleeps `pause` unless the task is stopped first.
asio::awaitable<void> pause_between_watches(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(pause);
  // as_tuple returns the timer's error code instead of throwing it, so a cancelled timer simply
  // ends the wait early.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What a watch task does after each watch: the environment task clears its
// directory only for the codes that say its history broke, the node task
// always clears.
asio::awaitable<void> after_environment_watch(Clients& clients, const Status& status) {
  if (!clears_environment_directory(status.code)) co_return;
  auto directory = co_await clients.lock_environment_directory();
  directory->clear();
}

// The status is ignored because a node list that no watch keeps current is not worth serving,
// whatever ended the watch.
asio::awaitable<void> after_node_watch(Clients& clients, const Status&) {
  auto directory = co_await clients.lock_node_directory();
  directory->clear();
}

// Whether the running task was cancelled (the client set stopped).
asio::awaitable<bool> stopped() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// One watch task: a watch, its aftermath, the pause, again; ends when the
// client set is gone or stopped. Holds a strong reference only during a watch.
asio::awaitable<void> watch_task(std::weak_ptr<Clients> weak, bool environments) {
  for (;;) {
    const bool before = co_await stopped();
    if (before) co_return;
    auto clients = weak.lock();
    if (!clients) co_return;
    Status status;
    if (environments) {
      status = co_await clients->watch_environments();
    } else {
      status = co_await clients->watch_directory();
    }
    // Asked again because a stop also ends the watch; without this check the aftermath would treat
    // the stop as a broken stream and could clear a directory.
    const bool after = co_await stopped();
    if (after) co_return;
    if (environments) {
      co_await after_environment_watch(*clients, status);
    } else {
      co_await after_node_watch(*clients, status);
    }
    // Copied while the reference is still held. The next line drops it so that the object can be
    // destroyed during the pause, and its settings go with it.
    const auto pause = clients->settings().watch_pause;
    clients.reset();
    co_await pause_between_watches(pause);
  }
}

}  // namespace

// ---- construction --------------------------------------------------------------------

namespace {

// Which of the mutual-TLS files failed, by its configuration key.
std::string tls_detail(const ClientsSettings& s, const transport::TlsSetupError& error) {
  // An error that names no file is put down to the server name, the one TLS input that is not a
  // path.
  if (error.detail.empty()) return "key server_name";
  for (auto [key, path] : {std::pair{"ca", &s.ca}, std::pair{"certificate", &s.certificate},
                           std::pair{"private_key", &s.private_key}}) {
    // The key is found by comparing paths, so when two keys hold the same path the first in the
    // order ca, certificate, private_key is named.
    if (*path == error.detail) {
      return fmt::format("key {}, file {}", key, base::path_shown(error.detail));
    }
  }
  return "file " + base::path_shown(error.detail);
}

// The key of the `discovery` section that the discovery refused.
std::string discovery_detail(const core::Error& error) {
  // The error is sorted by words in its text. One that mentions both a namespace and a timeout is
  // put down to the namespace, and one with neither falls through to the Redis URL.
  const std::string& text = error.message();
  if (text.find("namespace") != std::string::npos) return "key discovery.namespace";
  if (text.find("timeout") != std::string::npos) return "key rpc_timeout_seconds";
  return "key discovery.redis_url (redis://host:port[/db]; TLS is not supported)";
}

}  // namespace

std::expected<void, std::string> validate(const ClientsSettings& s) {
  // The two sides must differ. A non-empty address without discovery passes, and so does discovery
  // with an absent or empty address; both sources together, or neither, compare equal and fail.
  const bool one_source =
      (s.coordinator_address && !s.coordinator_address->empty()) != s.discovery.has_value();
  // The name is demanded for mutual TLS only; network mode may leave it empty.
  const bool tls_name =
      s.internal_security != transport::SecurityMode::Mtls || !s.server_name.empty();
  // Zeros are refused because these numbers become limits further down: rpc_timeout_seconds bounds
  // the handshake and discovery, cache_entries sizes two caches, and poll_seconds is the lifetime
  // of a discovered address.
  if (s.rpc_timeout_seconds == 0 || s.cache_entries == 0 || !tls_name || !one_source ||
      (s.discovery && s.discovery->poll_seconds == 0)) {
    return std::unexpected(std::string(
        "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source "
        "required"));
  }
  return {};
}

// Members initialise in declaration order, so settings_ has to be declared ahead of the directory
// and the caches, which read its clock and sizes. They must read settings_ and not the parameter,
// which has been moved from by then. The coordinator cache needs one slot, as there is one
// coordinator address to remember.
Clients::Clients(asio::any_io_executor executor, ClientsSettings settings, transport::RpcClient rpc,
                 std::optional<discovery::RedisDiscovery> discovery)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      node_directory_(settings_.clock),
      rpc_(std::move(rpc)),
      discovery_(std::move(discovery)),
      coordinator_cache_(1, settings_.clock),
      channel_cache_(settings_.cache_entries, settings_.clock),
      identity_cache_(settings_.cache_entries, settings_.clock),
      identity_instance_(next_identity_instance()) {
  // discovery_outage_ is set exactly when discovery_ is, which lets coordinator use it without a
  // null check after testing discovery_.
  if (discovery_) {
    const std::string address = discovery_->address();
    discovery_outage_ = std::make_shared<observability::Outage>(
        kLogTarget,
        std::initializer_list<observability::log::Field>{{"peer", "coordinator discovery"},
                                                         {"address", address},
                                                         {"namespace", discovery_->name_space()}});
  }
}

// Settings, TLS files and discovery are checked in that order, before an object exists or a task
// runs, so a failure leaves nothing to stop.
std::expected<std::shared_ptr<Clients>, ClientsError> Clients::make(asio::any_io_executor executor,
                                                                    ClientsSettings settings) {
  if (auto valid = validate(settings); !valid) return std::unexpected(ClientsError{valid.error()});

  std::optional<transport::RpcClient> rpc;
  if (settings.internal_security == transport::SecurityMode::Network) {
    rpc = transport::RpcClient::network(transport::Principal::apiserver());
  } else {
    auto tls = transport::grpc_client_config(settings.ca, settings.certificate,
                                             settings.private_key, settings.server_name);
    if (!tls)
      return std::unexpected(
          ClientsError{tls.error().display(), tls_detail(settings, tls.error())});
    rpc = transport::RpcClient::mtls(std::move(*tls));
    // The one client context of every control-plane connection, built here.
    if (auto ready = rpc->check(); !ready) {
      return std::unexpected(ClientsError{ready.error().display(),
                                          "the files of keys ca, certificate and private_key"});
    }
  }

  std::optional<discovery::RedisDiscovery> found;
  if (settings.discovery) {
    auto made = discovery::RedisDiscovery::make(settings.discovery->redis_url,
                                                settings.discovery->name_space,
                                                base::Duration(settings.rpc_timeout_seconds, 0));
    if (!made)
      return std::unexpected(ClientsError{made.error().display(), discovery_detail(made.error())});
    found = std::move(*made);
  }

  // Read here because the next statement moves `settings` away.
  const bool start = settings.start_watches;
  std::shared_ptr<Clients> clients(
      new Clients(std::move(executor), std::move(settings), std::move(*rpc), std::move(found)));
  // Cannot be done in the constructor: spawn_watches uses weak_from_this, which is empty until a
  // shared_ptr owns the object, and watch_task ends at once when its weak reference is empty.
  if (start) clients->spawn_watches();
  return clients;
}

void Clients::spawn_watches() {
  // The environment watch first, then the node watch, each on a strand of
  // its own.
  for (bool environments : {true, false}) {
    watches_.spawn(asio::make_strand(executor_), watch_task(weak_from_this(), environments));
  }
}

// Asks the watches to end and does not wait; stop_within is for callers that need to wait.
void Clients::stop() { watches_.cancel(); }

asio::awaitable<bool> Clients::stop_within(std::chrono::milliseconds bound) {
  // Cancelling comes first because the watch tasks loop without end, and joining them uncancelled
  // would merely use up the bound.
  stop();
  const bool ended = co_await watches_.join_within(bound);
  co_return ended;
}

// Cancels without waiting, because the last reference may be the one a watch task drops itself,
// and a task cannot wait for its own end.
Clients::~Clients() { stop(); }

// ---- channels ------------------------------------------------------------------------

asio::awaitable<StatusOr<ControlChannel>> Clients::coordinator() {
  // A configured address needs neither lookup nor address cache; validate has made sure it is
  // present when discovery is not.
  if (!discovery_) {
    auto address = *settings_.coordinator_address;
    co_return co_await channel_of(std::move(address), Peer::Coordinator);
  }
  // The address is copied out so that the lock is released before the lookup and the channel are
  // awaited. A slow discovery therefore does not block other callers, though several that miss
  // together may each start a lookup.
  std::optional<std::string> cached;
  {
    auto guard = co_await coordinator_cache_mutex_.lock();
    cached = coordinator_cache_.get(std::string());
  }
  if (cached) co_return co_await channel_of(std::move(*cached), Peer::Coordinator);

  auto found = co_await discovery_->lookup_explained();
  if (!found) {
    // A lookup cut short by its caller (the process stops) says nothing of
    // the record or its Redis.
    const auto state = co_await asio::this_coro::cancellation_state;
    const bool cancelled = state.cancelled() != asio::cancellation_type::none;
    const std::string_view cause = found.error().cause;
    if (!cancelled) {
      discovery_outage_->failed("Coordinator discovery failed", cause,
                                {{"setting", discovery_setting(cause)}});
    }
    // The caller gets fixed words; the actual cause goes to the log.
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "Coordinator discovery unavailable"));
  }
  discovery_outage_->recovered("Coordinator discovery restored");
  {
    auto guard = co_await coordinator_cache_mutex_.lock();
    // The lookup is repeated on demand and not by a timer. With poll_seconds 5, an address stored
    // at second 100 is reused until second 105, and the first call after that asks discovery
    // again.
    coordinator_cache_.insert(std::string(), found->address,
                              base::saturating_seconds(settings_.discovery->poll_seconds));
  }
  auto address = std::move(found->address);
  co_return co_await channel_of(std::move(address), Peer::Coordinator);
}

asio::awaitable<StatusOr<ControlChannel>> Clients::channel(std::string endpoint) {
  co_return co_await channel_of(std::move(endpoint), Peer::Node);
}

// `peer` only chooses the log labels. The cache is keyed by the endpoint alone, so an endpoint
// used as both coordinator and node shares one channel, labelled by whichever use built it.
asio::awaitable<StatusOr<ControlChannel>> Clients::channel_of(std::string endpoint, Peer peer) {
  // Held from the lookup to the insertion, so that two callers cannot build separate channels for
  // one endpoint. Nothing in between suspends, so the wait for others stays short.
  auto guard = co_await channel_cache_mutex_.lock();
  if (auto hit = channel_cache_.get(endpoint)) co_return std::move(*hit);

  auto built = rpc_.endpoint(endpoint);
  if (!built) {
    co_return std::unexpected(
        make_status(StatusCode::Unavailable, "invalid RPC endpoint or security mode"));
  }
  grpc::ChannelOptions options;
  options.host = built->host;
  options.scheme = built->scheme;
  options.port = built->port.value_or(built->scheme == "https" ? 443 : 80);
  options.authority = built->authority;
  // The saturating conversion keeps a very large configured timeout from overflowing into a short
  // or negative one.
  options.http2.handshake_timeout = base::saturating_seconds(settings_.rpc_timeout_seconds);
  if (built->scheme == "https") {
    net::http2::TlsOptions tls;
    // The configured name goes to every https peer, whatever host the endpoint gives, so the
    // coordinator's and the nodes' certificates must both fit it.
    tls.server_name = settings_.server_name;
    tls.context = built->ssl_context;
    options.http2.tls = std::move(tls);
  }
  options.on_connect = connect_observer(settings_, endpoint, peer == Peer::Coordinator);
  auto control = grpc::intercept(rpc_, grpc::Channel(executor_, std::move(options)));
  // `endpoint` may be moved only here, after the parsing and the observer have read it.
  channel_cache_.insert(std::move(endpoint), control, kChannelTtl);
  co_return control;
}

asio::awaitable<StatusOr<std::vector<control::NodeEndpoint>>> Clients::nodes() {
  std::optional<std::vector<control::NodeEndpoint>> listed;
  {
    auto guard = co_await node_directory_mutex_.lock();
    listed = node_directory_.snapshot();
  }
  // No snapshot is an error, so callers can tell a directory that is not available from one that
  // lists no nodes.
  if (!listed) {
    co_return std::unexpected(make_status(StatusCode::Unavailable, "node directory unavailable"));
  }
  co_return std::move(*listed);
}

// The handle pairs the lock with a pointer into this object, so the pointer must not be kept after
// the handle is gone. While it is held, owner cannot read the directory and the watch cannot apply
// updates, so release it soon.
asio::awaitable<Locked<environment_directory::EnvironmentDirectory>>
Clients::lock_environment_directory() {
  auto guard = co_await environment_directory_mutex_.lock();
  Locked<environment_directory::EnvironmentDirectory> locked{std::move(guard),
                                                             &environment_directory_};
  co_return locked;
}

// As for the environment directory; a held handle here makes nodes and the node watch wait.
asio::awaitable<Locked<directory::Directory>> Clients::lock_node_directory() {
  auto guard = co_await node_directory_mutex_.lock();
  Locked<directory::Directory> locked{std::move(guard), &node_directory_};
  co_return locked;
}

// Tries three places of rising cost: this thread's copies without a lock, the shared cache under a
// shared lock, then the same cache under the exclusive lock. Empty when none has a current entry.
std::optional<control::CallerContext> Clients::cached_identity(const IdentityDigest& digest) {
  // Must be read before the lookups. If this gives 7 and an insert makes it 8 before the copy
  // below is stored, the copy is marked 7 and the next call passes it over.
  const auto generation = identity_generation_.load(std::memory_order_acquire);
  auto& local = loop_identities();
  for (const auto& entry : local.entries) {
    if (entry.instance == identity_instance_ && entry.generation == generation &&
        entry.digest == digest) {
      // The comparison is strict: at the expiry instant itself the copy no longer counts.
      if (settings_.clock() < entry.expires_at) return entry.caller;
      break;  // expired: the shared cache drops it below
    }
  }
  // The hit that changes nothing (the key used last) shares the lock.
  std::optional<control::CallerContext> found;
  std::optional<base::MonotonicInstant> expires_at;
  {
    std::shared_lock shared(identity_cache_mutex_);
    if ((found = identity_cache_.get_if_latest(digest)))
      expires_at = identity_cache_.expiry(digest);
  }
  if (!found) {
    // Another thread may have changed the cache between the two locks, so this lookup starts
    // afresh. It needs the exclusive lock because `get`, unlike the lookup above, may alter the
    // cache.
    std::lock_guard guard(identity_cache_mutex_);
    if ((found = identity_cache_.get(digest))) expires_at = identity_cache_.expiry(digest);
  }
  // An identity without a known expiry is still returned, but not copied, since nothing would tell
  // when the copy has run out.
  if (found && expires_at) {
    // The copy carries the generation read before the lookup: an insert
    // since that read makes it stale at once, so a copy never outlives
    // what the shared cache held when it was taken.
    auto& slot = local.entries[local.next];
    local.next = (local.next + 1) % local.entries.size();
    slot = {identity_instance_, generation, digest, *found, *expires_at};
  }
  return found;
}

void Clients::cache_identity(const IdentityDigest& digest, control::CallerContext caller,
                             std::chrono::seconds ttl) {
  std::lock_guard guard(identity_cache_mutex_);
  identity_cache_.insert(digest, std::move(caller), ttl);
  // There is one number for the whole cache, so an insert for any key retires the copies of all
  // keys on all threads: those marked 7 stop matching at 8. Each key's next use goes back to the
  // shared cache once.
  identity_generation_.fetch_add(1, std::memory_order_release);
}

// ---- owner lookup --------------------------------------------------------------------

asio::awaitable<StatusOr<control::GetEnvironmentResponse>> Clients::owner(
    CallContext context, std::string environment_id, control::CallerContext caller, bool refresh) {
  // Without `refresh` the mirrored directory alone answers. A miss is returned as its error and
  // does not fall back to the coordinator; a caller that wants that must ask for a refresh.
  if (!refresh) {
    StatusOr<control::GetEnvironmentResponse> entry;
    {
      auto guard = co_await environment_directory_mutex_.lock();
      entry = environment_directory_.get(environment_id);
    }
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // The watch that fills the directory names no caller, so ownership has to be checked on each
    // read.
    if (auto allowed = authorize(caller, entry->record); !allowed) {
      co_return std::unexpected(std::move(allowed.error()));
    }
    co_return std::move(*entry);
  }

  auto channel = co_await coordinator();
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  control::GetEnvironmentRequest request;
  request.environment_id = environment_id;
  request.caller = caller;
  control::clients::CoordinatorServiceClient client(*channel);
  control::clients::Request<control::GetEnvironmentRequest> unary{std::move(request), {}};
  auto call = rpc(std::move(context), "apiserver.get_environment", std::move(client),
                  &control::clients::CoordinatorServiceClient::get_environment, std::move(unary));
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  // The coordinator was told the caller, yet its reply passes the same check as a directory entry.
  // This comes before put_owner, so a refused reply leaves the directory unchanged.
  if (auto allowed = authorize(caller, reply->record); !allowed) {
    co_return std::unexpected(std::move(allowed.error()));
  }
  // authorize has checked that the record and its spec are present.
  if (reply->record->spec->id != environment_id || reply->node_address.empty()) {
    // An answer for another id, or one without an address for the node, must not enter the
    // directory. A missing relay address is let through here, unlike in local_owner.
    co_return std::unexpected(make_status(StatusCode::DataLoss, "incomplete owner response"));
  }
  // Passes a copy, since the reply is still returned below. If the directory refuses the entry the
  // whole call fails, although the coordinator answered.
  auto stored = co_await put_owner(*reply);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*reply);
}

asio::awaitable<StatusOr<void>> Clients::put_owner(control::GetEnvironmentResponse owner) {
  auto guard = co_await environment_directory_mutex_.lock();
  co_return environment_directory_.put(std::move(owner));
}

// Builds an owner entry from a create result and the node that was chosen, without asking the
// coordinator. An empty optional is not a failure: it says that this result cannot vouch for the
// owner. Errors are kept for confirmed results that lack the data they should carry.
StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
    const control::NodeEndpoint& node, const control::EnvironmentResult& result) {
  using Owner = std::optional<control::GetEnvironmentResponse>;
  if (result.durability != control::Durability::Confirmed) return Owner();
  if (!result.record) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "local create returned no environment record"));
  }
  if (!result.record->assignment) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "local create returned no assignment"));
  }
  // The environment was assigned to another node, so this node's addresses would be the wrong ones
  // to record.
  if (result.record->assignment->node_id != node.node_id) return Owner();
  // Checked only once this node is known to be the owner; until then an incomplete endpoint does
  // no harm.
  if (node.address.empty() || node.relay_address.empty()) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "selected node endpoint is incomplete"));
  }
  control::GetEnvironmentResponse owner;
  owner.record = result.record;
  owner.node_address = node.address;
  owner.relay_address = node.relay_address;
  return Owner(std::move(owner));
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  // A time before the epoch gives 0, because casting -1 to the unsigned type would give
  // 18446744073709551615. Later times are cut to whole seconds: 1999 ms becomes 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_seconds() { return unix_seconds(std::chrono::system_clock::now()); }

grpc::Metadata create_request_metadata(base::Duration response_timeout) {
  grpc::Metadata metadata;
  // Carries the time left for the call, not a clock time, so the two machines' clocks need not
  // agree.
  metadata.insert("grpc-timeout", grpc::format_grpc_timeout(response_timeout.to_chrono()));
  return metadata;
}

// ---- watches -------------------------------------------------------------------------

asio::awaitable<Status> Clients::watch_environments() {
  // Runs until the watch ends and returns why. An update the directory refuses hands on its own
  // code, so after_environment_watch clears the directory when that code is FailedPrecondition,
  // OutOfRange or DataLoss.
  auto channel = co_await coordinator();
  if (!channel) co_return std::move(channel.error());
  // The directory-stream client accepts frames up to 64 MiB.
  control::clients::EnvironmentDirectoryServiceClient client(*channel);
  // A watch is not part of any request: it carries no trace context.
  auto call = rpc(CallContext{}, "apiserver.watch_environments", std::move(client),
                  &control::clients::EnvironmentDirectoryServiceClient::watch_environments,
                  control::WatchEnvironmentsRequest{});
  auto opened = co_await std::move(call);
  if (!opened) co_return std::move(opened.error());
  auto stream = std::move(*opened);
  for (;;) {
    auto frame = co_await stream.next();
    if (!frame) co_return to_api_status(std::move(frame.error()));
    // A successful read without a message is the end of the stream. As Unavailable it keeps the
    // directory's contents.
    if (!*frame) co_return make_status(StatusCode::Unavailable, "environment directory closed");
    StatusOr<void> applied;
    {
      // Locked for one update at a time and never while waiting for a frame, so owner can read
      // between updates.
      auto guard = co_await environment_directory_mutex_.lock();
      applied = environment_directory_.update(std::move(**frame));
    }
    if (!applied) co_return std::move(applied.error());
  }
}

namespace {

using NodeFrame = grpc::Result<std::optional<control::NodeDirectory>>;

asio::awaitable<bool> next_node_message(
    control::clients::FrameStream<control::NodeDirectory>& stream, std::optional<NodeFrame>& out) {
  auto frame = co_await stream.next();
  // `out` is filled only once the read has completed, so an empty `out` tells watch_directory that
  // the timer came first.
  out.emplace(std::move(frame));
  co_return true;
}

}  // namespace

// Unlike the environment watch, this one limits silence: if no message arrives within
// node_message_bound the watch ends, and after_node_watch then empties the list.
asio::awaitable<Status> Clients::watch_directory() {
  auto channel = co_await coordinator();
  if (!channel) co_return std::move(channel.error());
  control::clients::CoordinatorServiceClient client(*channel);
  auto call =
      rpc(CallContext{}, "apiserver.watch_nodes", std::move(client),
          &control::clients::CoordinatorServiceClient::watch_nodes, control::WatchNodesRequest{});
  auto opened = co_await std::move(call);
  if (!opened) co_return std::move(opened.error());
  auto stream = std::move(*opened);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The bound is counted anew for every message, the first one included.
    std::optional<NodeFrame> frame;
    timer.expires_after(settings_.node_message_bound);
    auto read = next_node_message(stream, frame);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The outcome is read from `frame`, not from what first_of returns, so a message that was read
    // is still used if the timer fires at about the same moment.
    co_await async::first_of(std::move(read), std::move(expiry));
    if (!frame) co_return make_status(StatusCode::Unavailable, "node directory expired");
    // Three layers are peeled in turn: *frame is the result of the read, **frame the optional
    // message, empty at the end of the stream, and ***frame the message itself.
    if (!*frame) co_return to_api_status(std::move(frame->error()));
    if (!**frame) co_return make_status(StatusCode::Unavailable, "node directory closed");
    StatusOr<void> applied;
    {
      auto guard = co_await node_directory_mutex_.lock();
      applied = node_directory_.update(std::move(***frame));
    }
    // The directory's own error gives way to a fixed status. Its code does not affect what
    // follows, as after_node_watch clears the list for any status.
    if (!applied) co_return make_status(StatusCode::DataLoss, "invalid node directory");
  }
}

}  // namespace qor::apiserver::clients
