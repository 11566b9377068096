#include "ingress/coordinator/coordinator_connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include "async/deadline.hpp"
#include "async/failure.hpp"
#include "async/task_group.hpp"
#include "base/detailed_error.hpp"
#include "control/clients/auth_service_client.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/route_service_client.hpp"
#include "net/grpc/caller.hpp"
#include "net/grpc/codec.hpp"
#include "net/stream/tls_verify.hpp"
#include "observability/log.hpp"
#include "observability/outage.hpp"
#include "transport/digest.hpp"

namespace qor::ingress::coordinator {

namespace asio = boost::asio;
namespace grpc = ::qor::net::grpc;
using routing::Resolved;
using routing::ResolveError;
using routing::RouteHandle;

struct CoordinatorConnection::Settings {
  std::chrono::seconds rpc_timeout{0};
  std::chrono::seconds refresh_interval{0};
  std::chrono::seconds auth_cache_ttl{0};
  std::size_t auth_cache_entries = 0;
};

namespace {

constexpr std::string_view kLogTarget = "qor_ingress_coordinator";

// The longest span in whole seconds that the monotonic clock can add without
// overflowing its nanosecond count.
constexpr std::uint64_t kMaxRepresentableSeconds = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(base::MonotonicInstant::duration::max())
        .count());

// Whole Unix seconds of the wall clock now (0 before 1970).
std::int64_t unix_seconds_now(const Clocks& clocks) {
  const std::int64_t secs = base::unix_seconds(clocks.wall());
  return secs < 0 ? 0 : secs;
}

bool is_state(control::EnvironmentState state, std::int32_t number) {
  return static_cast<std::int32_t>(state) == number;
}

constexpr std::int32_t kRunning = 3;
constexpr std::int32_t kPaused = 8;

// The wait budget the coordinator is given: whole seconds left plus one,
// at most an hour.
std::uint64_t wait_budget(std::chrono::nanoseconds remaining) {
  const auto whole = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(remaining).count());
  const std::uint64_t plus_one =
      whole == std::numeric_limits<std::uint64_t>::max() ? whole : whole + 1;
  return std::min(plus_one, CoordinatorConnection::kMaxWaitSeconds);
}

}  // namespace

std::size_t CoordinatorConnection::DigestHash::operator()(const Digest& d) const {
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h ^ seed;
}

std::expected<std::shared_ptr<CoordinatorConnection>, base::DetailedError>
CoordinatorConnection::make(asio::any_io_executor executor, config::ControlConfig config,
                            Clocks clocks) {
  using Failed = std::unexpected<base::DetailedError>;
  if (config.rpc_timeout_seconds == 0 || config.refresh_seconds == 0 ||
      config.auth_cache_entries == 0) {
    return Failed({"positive control intervals and cache budget required",
                   "keys ingress_control.rpc_timeout_seconds, refresh_seconds and "
                   "auth_cache_entries must be above 0"});
  }
  // Every interval is added to clock readings later; one the clock cannot
  // represent would overflow there, so it is refused here.
  if (config.rpc_timeout_seconds > kMaxRepresentableSeconds ||
      config.refresh_seconds > kMaxRepresentableSeconds ||
      config.auth_cache_seconds > kMaxRepresentableSeconds) {
    return Failed({"control intervals out of range",
                   "keys ingress_control.rpc_timeout_seconds, refresh_seconds and "
                   "auth_cache_seconds"});
  }
  auto loaded = config.tls.load_rpc(transport::Principal::ingress());
  if (!loaded) {
    const auto& file = loaded.error().detail;
    std::string detail = "key ingress_control.tls";
    for (auto [key, path] :
         {std::pair{"ca", &config.tls.ca}, std::pair{"certificate", &config.tls.certificate},
          std::pair{"private_key", &config.tls.private_key}}) {
      if (!file.empty() && *path == file) detail += "." + std::string(key);
    }
    if (!file.empty()) detail += ", file " + base::path_shown(file);
    return Failed({loaded.error().display(), std::move(detail)});
  }
  auto discovery = discovery::RedisDiscovery::make(
      config.redis_url, config.namespace_, std::chrono::seconds(config.rpc_timeout_seconds));
  if (!discovery) {
    const std::string& text = discovery.error().message();
    const char* key = text.find("namespace") != std::string::npos
                          ? "key ingress_control.namespace"
                          : "key ingress_control.redis_url (redis://host:port[/db]; TLS is not "
                            "supported)";
    return Failed({text, key});
  }

  auto settings = std::make_unique<Settings>();
  settings->rpc_timeout = std::chrono::seconds(config.rpc_timeout_seconds);
  settings->refresh_interval = std::chrono::seconds(config.refresh_seconds);
  settings->auth_cache_ttl = std::chrono::seconds(config.auth_cache_seconds);
  settings->auth_cache_entries = static_cast<std::size_t>(config.auth_cache_entries);
  if (!clocks.monotonic) clocks.monotonic = base::steady_monotonic_clock();
  if (!clocks.wall) clocks.wall = base::system_wall_clock();
  return std::make_shared<CoordinatorConnection>(
      std::move(executor), std::move(settings), std::move(*discovery),
      std::move(std::get<0>(*loaded)), std::move(clocks));
}

CoordinatorConnection::CoordinatorConnection(asio::any_io_executor executor,
                                             std::unique_ptr<Settings> settings,
                                             discovery::RedisDiscovery discovery,
                                             transport::RpcClient rpc, Clocks clocks)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      discovery_(std::move(discovery)),
      rpc_(std::move(rpc)),
      clocks_(std::move(clocks)),
      cache_(0, DigestHash{static_cast<std::size_t>(std::random_device{}()) << 32 ^
                           static_cast<std::size_t>(std::random_device{}())}),
      route_outage_(kLogTarget, {}, {.clock = clocks_.monotonic}) {
  const std::string address = discovery_.address();
  discovery_outage_ = std::make_unique<observability::Outage>(
      kLogTarget,
      std::initializer_list<observability::log::Field>{{"peer", "coordinator discovery"},
                                                       {"address", address},
                                                       {"namespace", discovery_.name_space()}},
      observability::Outage::Pacing{.clock = clocks_.monotonic});
}

CoordinatorConnection::~CoordinatorConnection() = default;

void CoordinatorConnection::discovered(
    const std::expected<discovery::CoordinatorEndpoint, discovery::RedisDiscovery::Failure>&
        found) {
  if (found) {
    discovery_outage_->recovered(route_text::kDiscoveryRestored);
    return;
  }
  const std::string_view cause = found.error().cause;
  const std::string_view setting = discovery::RedisDiscovery::is_record_cause(cause)
                                       ? "ingress_control.namespace"
                                       : "ingress_control.redis_url";
  discovery_outage_->failed(route_text::kDiscoveryFailed, cause, {{"setting", setting}});
}

std::optional<grpc::Channel> CoordinatorConnection::channel() const {
  std::shared_lock lock(channel_mutex_);
  return channel_;
}

void CoordinatorConnection::set_channel(grpc::Channel channel) {
  std::unique_lock lock(channel_mutex_);
  channel_ = std::move(channel);
}

// ---------------------------------------------------------------------------
// Describe and ensure-running.

asio::awaitable<Resolved<RouteHandle>> CoordinatorConnection::describe(std::string key,
                                                                       std::uint16_t port,
                                                                       routing::AccessKind kind,
                                                                       std::string request_id) {
  auto channel = this->channel();
  if (!channel) co_return std::unexpected(ResolveError::not_ready());

  control::clients::CoordinatorServiceClient client(std::move(*channel));
  control::clients::Request<control::GetEnvironmentRequest> request;
  request.message.environment_id = key;
  const auto until = base::saturating_after(clocks_.monotonic(), settings_->rpc_timeout);
  auto outcome = co_await async::before_deadline(client.get_environment(std::move(request)), until);
  if (!outcome) {
    co_return std::unexpected(ResolveError::unavailable(std::string(demand_text::kLookupTimedOut)));
  }
  if (!*outcome) {
    const grpc::Status& status = outcome->error();
    if (status.code == grpc::Code::NotFound) co_return std::unexpected(ResolveError::not_found());
    co_return std::unexpected(ResolveError::unavailable(status.display()));
  }
  const control::GetEnvironmentResponse& response = (*outcome)->message;
  if (!response.record || !response.record->spec) {
    co_return std::unexpected(ResolveError::not_found());
  }
  const control::EnvironmentRecord& record = *response.record;
  if ((!is_state(record.state, kRunning) && !is_state(record.state, kPaused)) || !record.runtime) {
    co_return std::unexpected(ResolveError::not_found());
  }

  // The same reading of the published modes as routes from the table, so a
  // woken environment keeps its access rules.
  std::int32_t tunnel = 0;
  std::int32_t port_forward = 0;
  std::span<const std::uint32_t> ports;
  if (const auto& execution = record.spec->execution) {
    ports = execution->ports;
    if (execution->data_plane) {
      tunnel = static_cast<std::int32_t>(execution->data_plane->tunnel);
      port_forward = static_cast<std::int32_t>(execution->data_plane->port_forward);
    }
  }
  auto security = routing::port_security(tunnel, port_forward, ports, port);
  if (!security) co_return std::unexpected(ResolveError::unavailable(std::move(security.error())));

  RouteHandle handle;
  handle.relay_address = response.relay_address;
  handle.tenant_id = record.spec->tenant_id;
  handle.target.instance_id = std::move(key);
  handle.target.workload_id = record.runtime->id;
  handle.target.request_id = std::move(request_id);
  handle.target.target_port = port;
  handle.target.target_ip = *routing::IpAddress::parse("0.0.0.0");
  handle.needs_wake = true;
  handle.port_listed = std::find(ports.begin(), ports.end(), std::uint32_t{port}) != ports.end();
  handle.auth_mode = security->auth_mode;
  handle.tunnel_security_mode = security->tunnel_security_mode;
  handle.access_kind = kind;
  co_return handle;
}

asio::awaitable<Resolved<std::string>> CoordinatorConnection::ensure_running(RouteHandle handle) {
  auto channel = this->channel();
  if (!channel) co_return std::unexpected(ResolveError::not_ready());
  // A wake is asked for on behalf of the authenticated caller; without one
  // there is nobody the coordinator could check the request against.
  if (!handle.caller_tenant_id || handle.caller_tenant_id->empty()) {
    co_return std::unexpected(ResolveError::not_found());
  }

  const routing::ProcessingDeadline deadline =
      handle.deadline ? *handle.deadline : routing::ProcessingDeadline();
  const auto now = clocks_.monotonic();
  const auto remaining =
      deadline.instant() > now
          ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.instant() - now)
          : std::chrono::nanoseconds::zero();

  control::clients::CoordinatorServiceClient client(std::move(*channel));
  control::clients::Request<control::EnsureRunningRequest> request;
  request.message.environment_id = handle.target.instance_id;
  control::CallerContext caller;
  caller.tenant_id = *handle.caller_tenant_id;
  caller.administrator = false;
  request.message.caller = std::move(caller);
  request.message.wait_seconds = wait_budget(remaining);
  request.message.observed_runtime_id = handle.target.workload_id;
  request.metadata.insert("grpc-timeout", grpc::format_grpc_timeout(remaining));

  auto outcome = co_await async::before_deadline(client.ensure_running(std::move(request)),
                                                 deadline.instant());
  if (!outcome) co_return std::unexpected(ResolveError::resuming());
  if (!*outcome) {
    const grpc::Status& status = outcome->error();
    switch (status.code) {
      case grpc::Code::NotFound:
      case grpc::Code::PermissionDenied:
      case grpc::Code::Unauthenticated:
        co_return std::unexpected(ResolveError::not_found());
      case grpc::Code::Cancelled:
      case grpc::Code::DeadlineExceeded:
        co_return std::unexpected(ResolveError::resuming());
      case grpc::Code::InvalidArgument:
      case grpc::Code::FailedPrecondition:
        co_return std::unexpected(ResolveError::resume_rejected(status.message));
      default:
        co_return std::unexpected(ResolveError::unavailable(status.display()));
    }
  }
  const control::GetEnvironmentResponse& response = (*outcome)->message;
  if (!response.record || !is_state(response.record->state, kRunning)) {
    co_return std::unexpected(
        ResolveError::unavailable(std::string(demand_text::kResumeNotPublished)));
  }
  const control::EnvironmentRecord& record = *response.record;
  if (!record.spec || record.spec->tenant_id != handle.tenant_id) {
    co_return std::unexpected(ResolveError::not_found());
  }
  if (!record.runtime) co_return std::unexpected(ResolveError::missing_endpoint());
  co_return record.runtime->id;
}

// ---------------------------------------------------------------------------
// API-key verification.

asio::awaitable<AuthResult> CoordinatorConnection::verify(std::string key) {
  using Failure = std::unexpected<AuthError>;
  auto fail = [](AuthError::Kind kind, std::string_view text) {
    std::string detail(text);
    switch (kind) {
      case AuthError::Kind::ExpiredToken:
        return Failure(AuthError::expired_token());
      case AuthError::Kind::IamUnavailable:
        return Failure(AuthError::iam_unavailable(std::move(detail)));
      default:
        return Failure(AuthError::invalid_token(std::move(detail)));
    }
  };
  if (key.size() < kMinKeyLength || key.size() > kMaxKeyLength) {
    co_return fail(AuthError::Kind::InvalidToken, auth_text::kLength);
  }
  const Digest digest = transport::sha256(key);
  std::optional<AuthenticatedIdentity> cached;

  {
    const auto now_unix = unix_seconds_now(clocks_);
    const auto now = clocks_.monotonic();
    std::lock_guard lock(cache_mutex_);
    std::erase_if(cache_, [&](const auto& entry) {
      const Cached& c = entry.second;
      return c.valid_until <= now || (c.expires_at && *c.expires_at <= now_unix);
    });
    if (auto hit = cache_.find(digest); hit != cache_.end()) {
      cached.emplace();
      cached->tenant_id = hit->second.tenant_id;
      cached->expires_at = hit->second.expires_at;
    }
  }
  if (cached) co_return std::move(*cached);

  auto channel = this->channel();
  if (!channel) co_return fail(AuthError::Kind::IamUnavailable, auth_text::kNotReady);

  control::clients::AuthServiceClient client(std::move(*channel));
  control::clients::Request<control::VerifyApiKeyRequest> request;
  request.message.api_key = std::move(key);
  const auto until = base::saturating_after(clocks_.monotonic(), settings_->rpc_timeout);
  auto outcome = co_await async::before_deadline(client.verify_api_key(std::move(request)), until);
  if (!outcome) co_return fail(AuthError::Kind::IamUnavailable, auth_text::kDeadline);
  if (!*outcome) {
    if (outcome->error().code == grpc::Code::Unauthenticated) {
      co_return fail(AuthError::Kind::InvalidToken, auth_text::kRejected);
    }
    co_return fail(AuthError::Kind::IamUnavailable, auth_text::kUnavailable);
  }
  const control::VerifyApiKeyResponse& reply = (*outcome)->message;
  if (!reply.caller || reply.caller->tenant_id.empty()) {
    co_return fail(AuthError::Kind::InvalidToken, auth_text::kMissingTenant);
  }
  const std::int64_t now_unix = unix_seconds_now(clocks_);
  const std::uint64_t exp = reply.expires_at_unix_seconds;
  if (exp >= 1 && exp <= static_cast<std::uint64_t>(now_unix)) {
    co_return fail(AuthError::Kind::ExpiredToken, {});
  }
  std::optional<std::int64_t> expires_at;
  if (exp != 0) {
    if (exp >= (std::uint64_t{1} << 63)) {
      co_return fail(AuthError::Kind::InvalidToken, auth_text::kExpiryOverflow);
    }
    expires_at = static_cast<std::int64_t>(exp);
  }

  std::chrono::seconds lifetime = settings_->auth_cache_ttl;
  if (expires_at) lifetime = std::min(lifetime, std::chrono::seconds(*expires_at - now_unix));
  AuthenticatedIdentity identity;
  identity.tenant_id = reply.caller->tenant_id;
  identity.expires_at = expires_at;
  {
    const auto valid_until = base::saturating_after(clocks_.monotonic(), lifetime);
    std::lock_guard lock(cache_mutex_);
    if (cache_.size() >= settings_->auth_cache_entries && !cache_.empty()) {
      cache_.erase(cache_.begin());
    }
    Cached entry;
    entry.expires_at = expires_at;
    entry.tenant_id = identity.tenant_id;
    entry.valid_until = valid_until;
    cache_.insert_or_assign(digest, std::move(entry));
  }
  co_return identity;
}

// ---------------------------------------------------------------------------
// Route subscription.

namespace {

using FrameResult = grpc::Result<std::optional<control::RouteFrame>>;
// A re-discovery is due: the coordinator may have moved.
struct Tick {};
// Frames and ticks share one channel, so the subscription waits on a single
// receive. Racing a receive against a timer instead can drop a frame the
// channel had already handed to the losing receive.
using Event = std::variant<FrameResult, Tick>;
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
using Stream = control::clients::FrameStream<control::RouteFrame>;

// Reads the stream into `events` until it ends, fails, or the reader is
// cancelled. Running the reads in a task of their own lets the subscription
// wait for a frame or a tick without abandoning a read half-way.
asio::awaitable<void> pump(Stream stream, std::shared_ptr<EventChannel> events) {
  for (;;) {
    FrameResult next = co_await stream.next();
    const bool last = !next || !*next;
    auto [ec] = co_await events->async_send(boost::system::error_code{}, Event(std::move(next)),
                                            asio::as_tuple(asio::use_awaitable));
    if (ec || last) co_return;
  }
}

// Sends a tick at once and then every `period`, until the channel closes.
asio::awaitable<void> ticker(std::shared_ptr<EventChannel> events,
                             std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto [sent] = co_await events->async_send(boost::system::error_code{}, Event(Tick{}),
                                              asio::as_tuple(asio::use_awaitable));
    if (sent) co_return;
    timer.expires_after(period);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;
  }
}

// Whether the task's own cancellation (the ingress drains) cut a wait short:
// what such a wait failed with says nothing of the peer.
bool cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The cause of a failed connect, open or read, from the status it gave.
std::string_view status_cause(const grpc::Status& status) {
  const std::string_view text = status.message;
  if (const auto tls = net::stream::tls_cause_in(text); !tls.empty()) return tls;
  if (text.starts_with("connect to ")) return route_cause::kUnreachable;
  if (text.find("timed out") != std::string_view::npos) return route_cause::kTimedOut;
  switch (status.code) {
    case grpc::Code::Unauthenticated:
    case grpc::Code::PermissionDenied:
      return route_cause::kRefused;
    case grpc::Code::DeadlineExceeded:
      return route_cause::kTimedOut;
    case grpc::Code::Unavailable:
      return route_cause::kUnreachable;
    default:
      return route_cause::kStreamFailed;
  }
}

}  // namespace

asio::awaitable<std::optional<std::string_view>> CoordinatorConnection::attempt(
    routing::RouteConsumer& consumer) {
  using Ended = std::optional<std::string_view>;
  auto found = co_await discovery_.lookup_explained();
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (!found && cancelled(state)) co_return Ended(found.error().cause);
  discovered(found);
  if (!found) co_return Ended(found.error().cause);
  const discovery::CoordinatorEndpoint endpoint = std::move(*found);

  auto built = rpc_.endpoint(endpoint.address);
  if (!built) co_return Ended(route_cause::kAddressRefused);
  grpc::ChannelOptions options;
  options.host = built->host;
  options.scheme = built->scheme;
  options.port = built->port.value_or(built->scheme == "https" ? 443 : 80);
  options.authority = built->authority;
  options.http2.handshake_timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_->rpc_timeout);
  if (built->scheme == "https") {
    // The client context was built once from the settings (trust root,
    // identity, peer verification); each connect only sets the name to check.
    net::http2::TlsOptions tls;
    tls.server_name = built->tls->server_name;
    tls.context = built->ssl_context;
    options.http2.tls = std::move(tls);
  }
  grpc::Channel raw(executor_, std::move(options));
  {
    const auto until = base::saturating_after(clocks_.monotonic(), settings_->rpc_timeout);
    auto ready = co_await async::before_deadline(raw.ready(), until);
    if (!ready) co_return Ended(route_cause::kTimedOut);
    if (!*ready) co_return Ended(status_cause(ready->error()));
  }
  grpc::Channel channel = control::clients::intercepted(grpc::intercept(rpc_, std::move(raw)));
  set_channel(channel);

  control::clients::RouteServiceClient client(channel);
  std::optional<Stream> opened_stream;
  {
    const auto until = base::saturating_after(clocks_.monotonic(), settings_->rpc_timeout);
    auto opened =
        co_await async::before_deadline(client.watch_routes(control::WatchRoutesRequest{}), until);
    if (!opened) co_return Ended(route_cause::kTimedOut);
    if (!*opened) co_return Ended(status_cause(opened->error()));
    opened_stream.emplace(std::move((*opened)->stream));
  }

  auto strand = asio::make_strand(executor_);
  auto events = std::make_shared<EventChannel>(executor_, 1);
  // The stream's reader and the ticker, on one strand; a failure of either is
  // reported, their end by the attempt's own end is not a failure. The
  // attempt ends them (the channel's close and the group's cancellation) and
  // joins them before it returns.
  async::TaskGroup readers{kLogTarget};
  readers.spawn(strand, pump(std::move(*opened_stream), events));
  readers.spawn(strand, ticker(events, settings_->refresh_interval));

  Ended ended;
  bool awaiting_snapshot = true;
  // A wait of the loop that the attempt's cancellation throws out of still
  // leaves the readers to be ended and joined below; what was thrown goes on
  // after that.
  std::exception_ptr thrown;
  try {
    for (;;) {
      auto [ec, event] = co_await events->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        ended = Ended(route_cause::kStreamEnded);
        break;
      }
      if (std::holds_alternative<Tick>(event)) {
        // A failed lookup leaves the stream as it is: the coordinator it
        // comes from still serves. It is told all the same, since the
        // record the next attempt needs is gone or unreadable.
        auto again = co_await discovery_.lookup_explained();
        const asio::cancellation_state now = co_await asio::this_coro::cancellation_state;
        if (!again && cancelled(now)) continue;
        discovered(again);
        if (again && *again != endpoint) break;  // the coordinator moved
        continue;
      }
      FrameResult& frame = std::get<FrameResult>(event);
      if (!frame) {
        ended = Ended(status_cause(frame.error()));
        break;
      }
      if (!*frame) {
        ended = Ended(route_cause::kStreamEnded);
        break;
      }
      control::RouteFrame& f = **frame;
      if (f.epoch != endpoint.epoch) {
        ended = Ended(route_cause::kEpochMismatch);
        break;
      }
      if (awaiting_snapshot && !f.reset) {
        ended = Ended(route_cause::kUnexpectedFrame);
        break;
      }
      auto applied = consumer.apply(std::move(f));
      if (!applied) {
        ended = Ended(route_cause::kFrameRefused);
        break;
      }
      // The outage since the last working stream ends here.
      if (awaiting_snapshot) route_outage_.recovered(route_text::kRestored);
      awaiting_snapshot = false;
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  events->close();
  readers.cancel();
  // Joined also when the attempt itself was cancelled (the ingress drains):
  // the readers end with the group's cancellation, and this wait, which the
  // attempt's cancellation neither throws out of nor cuts short, outlasts
  // them. The attempt's caller sees its cancellation as before.
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (readers.size() != 0) {
    auto joining = readers.join();
    co_await std::move(joining);
  }
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (thrown) std::rethrow_exception(thrown);
  co_return ended;
}

asio::awaitable<void> CoordinatorConnection::run(std::shared_ptr<CoordinatorConnection> self,
                                                 std::shared_ptr<routing::RouteStore> store) {
  routing::RouteConsumer consumer(std::move(store));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto ended = co_await self->attempt(consumer);
    // A run that is aborted (the ingress drains) ends its attempt on purpose:
    // that is no interruption and no warning.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (ended) {
      self->interruptions_.fetch_add(1, std::memory_order_relaxed);
      // The error itself is not logged (it may name the coordinator's
      // address): only its cause, in fixed words, once per outage and change
      // of cause, and paced while the link flaps.
      self->route_outage_.failed(route_text::kInterrupted, *ended);
    }
    pause.expires_after(self->settings_->refresh_interval);
    auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace qor::ingress::coordinator
