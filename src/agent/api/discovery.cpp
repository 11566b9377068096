/*
 * Keeps a shared list of activator instances in step with the registry in Redis. A coroutine lists
 * the registration texts, parses and checks them, swaps the result into the membership and then
 * pauses for a randomised time. A pass is all or nothing: one bad record fails it and the previous
 * list stays in place. The handle and the coroutine share one state object, whose stopped flag is
 * set before the task group is cancelled and is checked again after each listing.
 */
#include "agent/api/discovery.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <set>

#include "agent/core/transport.hpp"
#include "agent/store/discovery.hpp"
#include "agent/store/error.hpp"
#include "async/task_group.hpp"
#include "json/schema.hpp"
#include "observability/log.hpp"

namespace qor::agent_api::discovery {

namespace asio = boost::asio;
using agent::Error;
using agent::ErrorKind;

namespace {

constexpr std::chrono::seconds kRegistryTimeout{3};

struct Registration {
  ActivatorEndpoint endpoint;
  std::string incarnation;
};

// The field table is built once, on the first call. Unknown keys are skipped, so a record may
// carry more fields, but a missing endpoint or incarnation fails the parse.
json::Status read_registration(json::Reader& r, Registration& out) {
  static const json::Struct<Registration> reader{
      "Registration",
      json::UnknownKeys::Skip,
      {json::required("endpoint", &Registration::endpoint,
                      [](json::Reader& rr, ActivatorEndpoint& e) {
                        return agent::discovery::read_json(rr, e);
                      }),
       json::required("incarnation", &Registration::incarnation)}};
  return reader.read(r, out);
}

// 128 random bits as two words: a fresh UUID v4's worth of randomness.
std::pair<std::uint64_t, std::uint64_t> random_words() {
  std::uint64_t words[2] = {0, 0};
  if (RAND_bytes(reinterpret_cast<unsigned char*>(words), sizeof words) != 1) {
    // The words only spread out the pauses, so when the generator fails, clock ticks are enough
    // and the refresh goes on.
    words[0] =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  return {words[0], words[1]};
}

}  // namespace

Result<std::vector<ActivatorEndpoint>> validate_members(std::vector<ActivatorEndpoint> endpoints,
                                                        bool allow_plaintext) {
  std::set<std::string> ids;
  std::set<std::string> urls;
  for (auto& endpoint : endpoints) {
    if (auto ok = endpoint.validate(allow_plaintext); !ok) {
      return std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
    }
    auto origin = agent::transport::service_origin(endpoint.url, allow_plaintext);
    if (!origin) return std::unexpected(Error(ErrorKind::Invalid, std::move(origin.error())));
    std::string url = origin->serialize();
    while (!url.empty() && url.back() == '/') url.pop_back();
    endpoint.url = std::move(url);
    // Compares the normalised url stored just above, so two urls that reduce to the same origin
    // count as duplicates even if they were written differently.
    if (!ids.insert(endpoint.id).second || !urls.insert(endpoint.url).second) {
      return std::unexpected(
          Error(ErrorKind::Invalid, "duplicate Activator instance id or address"));
    }
  }
  // Ids are unique by now, so the same set of instances gives the same order however the input was
  // arranged.
  std::stable_sort(endpoints.begin(), endpoints.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  return endpoints;
}

Result<std::vector<ActivatorEndpoint>> members_from_registrations(
    const std::vector<std::string>& registrations, bool allow_plaintext) {
  std::vector<ActivatorEndpoint> endpoints;
  endpoints.reserve(registrations.size());
  for (const auto& text : registrations) {
    // Plain http is let through in this check, whatever the setting. validate_members applies
    // allow_plaintext afterwards, so a refused http origin is reported as Invalid and not as a
    // corrupt record.
    auto registration = json::parse<Registration>(text, read_registration);
    // A record that does not read or check is stored data we cannot use: the
    // store's undecodable-record failure, shown without its detail.
    if (!registration || !registration->endpoint.validate(true)) {
      return std::unexpected(agent::store::to_agent_error(
          agent::store::Error::corrupt("invalid activator registration")));
    }
    endpoints.push_back(std::move(registration->endpoint));
  }
  return validate_members(std::move(endpoints), allow_plaintext);
}

std::uint64_t jittered_sleep_ms(std::uint64_t interval_ms, std::uint64_t random_high,
                                std::uint64_t random_low) {
  // (high * 2^64 + low) mod m, in 64-bit steps: m is at most 120001, so
  // every product below fits.
  const std::uint64_t m = 2 * interval_ms / 5 + 1;
  // This is 2^64 mod m, found without overflow; the outer modulo covers the case where the inner
  // sum equals m.
  const std::uint64_t two64 = (std::numeric_limits<std::uint64_t>::max() % m + 1) % m;
  const std::uint64_t r = ((random_high % m) * two64 % m + random_low % m) % m;
  // For an interval of 10000 ms, m is 4001 and r runs from 0 to 4000, so the pause lies between
  // 8000 and 12000 ms.
  return 4 * interval_ms / 5 + r;
}

// The running coroutine holds its own reference, so this state can outlive the handle that stops
// it.
struct DiscoveryTask::State {
  asio::strand<asio::any_io_executor> strand;
  async::TaskGroup tasks{"qor_agent_api"};  // the refresh task: stop() cancels, stop_within joins
  std::atomic<bool> stopped{false};

  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}
};

namespace {

asio::awaitable<void> refresh_loop(std::shared_ptr<DiscoveryTask::State> state,
                                   agent::store::discovery::RedisRegistry registry,
                                   std::shared_ptr<Membership> membership,
                                   std::uint64_t interval_ms, bool allow_plaintext) {
  // With throwing turned off, a cancelled wait comes back as an error code that the loop can test.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!state->stopped.load()) {
    auto listed = co_await registry.list();
    // A stop may arrive while the listing is suspended; its result is then dropped, not published.
    if (state->stopped.load()) co_return;
    Result<std::vector<ActivatorEndpoint>> members =
        listed ? members_from_registrations(*listed, allow_plaintext)
               : Result<std::vector<ActivatorEndpoint>>(
                     std::unexpected(agent::store::to_agent_error(listed.error())));
    if (members) {
      membership->replace(std::move(*members));
    } else {
      const std::string error = members.error().display();
      QOR_WARN("qor_agent_api", "Activator discovery failed; retaining last membership",
               {"error", error});
    }
    // Reached after failed passes too, so an unreachable registry is retried at the normal pace.
    const auto [high, low] = random_words();
    timer.expires_after(std::chrono::milliseconds(jittered_sleep_ms(interval_ms, high, low)));
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

DiscoveryTask::~DiscoveryTask() { stop(); }

void DiscoveryTask::stop() {
  // The exchange lets just the first caller cancel the group; later calls, including the
  // destructor's, return here.
  if (!state_ || state_->stopped.exchange(true)) return;
  state_->tasks.cancel();
}

asio::awaitable<bool> DiscoveryTask::stop_within(std::chrono::milliseconds bound) {
  stop();
  // Without a state there is no task to join. After an earlier stop the join below still runs, so
  // a repeated call can wait again.
  if (!state_) co_return true;
  const bool ended = co_await state_->tasks.join_within(bound);
  co_return ended;
}

Result<std::unique_ptr<DiscoveryTask>> start(asio::any_io_executor executor,
                                             const DiscoveryConfig& config,
                                             std::shared_ptr<Membership> membership,
                                             bool allow_plaintext) {
  // This range also bounds the jitter arithmetic: 300 seconds gives 300000 ms and the largest
  // modulus, 120001.
  if (config.refresh_seconds < 1 || config.refresh_seconds > 300) {
    return std::unexpected(Error(ErrorKind::Invalid, "discovery refresh_seconds must be 1..300"));
  }
  auto registry =
      agent::store::discovery::RedisRegistry::make(config.redis_url, config.ns, kRegistryTimeout);
  if (!registry) return std::unexpected(agent::store::to_agent_error(registry.error()));
  // Must come before the state is built, because its strand is made from this executor.
  if (!executor) {
    return std::unexpected(
        Error(ErrorKind::Invalid, "Activator discovery requires the asynchronous runtime"));
  }
  auto state = std::make_shared<DiscoveryTask::State>(executor);
  // Cancelled when the DiscoveryTask handle ends.
  auto& tasks = state->tasks;
  // The first listing comes before any pause, so the membership need not wait a whole period to be
  // filled.
  tasks.spawn(state->strand, refresh_loop(state, std::move(*registry), std::move(membership),
                                          config.refresh_seconds * 1000, allow_plaintext));
  return std::make_unique<DiscoveryTask>(std::move(state));
}

}  // namespace qor::agent_api::discovery
