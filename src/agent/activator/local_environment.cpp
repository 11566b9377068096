/*
 * Turns the activator's environment calls into calls on `EnvironmentApplication`, racing each
 * against a timer. `make` checks the timeout and the network policy once, and the object then
 * keeps both for its whole life. `create`, `get` and `remove` follow one path: build ids and
 * documents through `environment_request`, race the call, learn from the index which side finished
 * first, then turn the answer into an observation. A timed-out `get` is merely unavailable, while
 * a timed-out write may still have taken effect and is reported as of unknown outcome.
 */
#include "agent/activator/local_environment.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <variant>

#include "agent/activator/environment_request.hpp"
#include "agent/core/transport.hpp"
#include "async/race.hpp"

namespace qor::agent::activator::local_environment {

namespace asio = boost::asio;
namespace request = environment_request;

namespace {

constexpr std::string_view kWriteUnknown =
    "Environment write result is unknown; inspect the original ID";

// Completes after `span` unless cancelled first; never throws.
asio::awaitable<bool> sleep_for(std::chrono::nanoseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(span);
  // The error code comes back as a value, so a cancelled wait ends in false instead of an
  // exception.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A zero timeout would make the timers raced against each call due at once. The seconds must also
// fit a signed 64-bit count: 2^63 - 1 passes, 2^63 is refused.
bool valid_timeout(base::Duration timeout) {
  return !timeout.is_zero() &&
         timeout.secs <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

// The same status can mean different things for reads and writes. A read changes nothing, so its
// failure is definite; a write with an unclear status may have been carried out, so the caller
// must look before trying again.
EnvironmentError map_status(net::grpc::StatusCode status, bool write) {
  using S = net::grpc::StatusCode;
  switch (status) {
    case S::InvalidArgument:
      return EnvironmentError::invalid("API Server rejected request");
    // For a write, NotFound does not prove that nothing happened, so it counts as unknown.
    case S::NotFound:
      return write ? EnvironmentError::outcome_unknown(std::string(kWriteUnknown))
                   : EnvironmentError::not_found();
    case S::AlreadyExists:
    case S::FailedPrecondition:
    case S::Aborted:
      return EnvironmentError::conflict("Environment identity/specification conflict");
    // A read that is denied looks the same to the caller as one of a missing environment.
    case S::PermissionDenied:
      return write ? EnvironmentError::unavailable("API Server permission denied")
                   : EnvironmentError::not_found();
    case S::Unimplemented:
      return EnvironmentError::unsupported("Environment capability unavailable");
    // Statuses not listed above land here, so a new one is treated as unknown for writes rather
    // than as a clean failure.
    default:
      return write ? EnvironmentError::outcome_unknown(std::string(kWriteUnknown))
                   : EnvironmentError::unavailable("Environment read is unavailable");
  }
}

LocalEnvironment::LocalEnvironment(std::shared_ptr<EnvironmentApplication> application,
                                   base::Duration timeout, network::SandboxNetworkPolicy network)
    : application_(std::move(application)), timeout_(timeout), network_(std::move(network)) {}

EnvironmentResult<std::shared_ptr<LocalEnvironment>> LocalEnvironment::make(
    std::shared_ptr<EnvironmentApplication> application, base::Duration timeout,
    network::SandboxNetworkPolicy network) {
  if (!valid_timeout(timeout)) {
    return std::unexpected(EnvironmentError::invalid("invalid Environment timeout"));
  }
  // A policy that cannot be converted stops start-up rather than every create.
  if (auto section = request::network_input(network); !section) {
    return std::unexpected(section.error());
  }
  // The constructor is private, which `std::make_shared` cannot reach, hence the plain `new`.
  return std::shared_ptr<LocalEnvironment>(
      new LocalEnvironment(std::move(application), timeout, std::move(network)));
}

EnvironmentStatus LocalEnvironment::validate_execution(const ExecutionSpec& spec) const {
  return request::validate_execution(spec);
}

asio::awaitable<EnvironmentResult<EnvironmentObservation>> LocalEnvironment::create(
    const CreateEnvironment& create) {
  // Everything up to the first race is local work: a failure here means nothing was submitted, so
  // no error needs to be of unknown outcome.
  auto body = request::create_input(create, timeout_, network_);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto request_id = request::operation_id("create", create.tenant, create.id);
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));

  auto deadline = agent::transport::capped_deadline(create.deadline_ms, timeout_);
  if (!deadline)
    co_return std::unexpected(EnvironmentError::unavailable(std::move(deadline.error())));
  auto left = agent::transport::remaining_time(*deadline);
  if (!left) co_return std::unexpected(EnvironmentError::unavailable(std::move(left.error())));
  // Stopping here keeps the result definite. Were the race started with no time left, an immediate
  // timeout would be reported as an unknown outcome.
  if (left->count() == 0) {
    co_return std::unexpected(
        EnvironmentError::unavailable("Environment deadline expired before submission"));
  }

  auto raced = co_await async::first_of(
      application_->create_request(create.tenant, std::move(*body), std::move(*request_id)),
      sleep_for(*left));
  // Index 1 is the timer, the second argument of the race. The create was already handed over, so
  // the environment may exist.
  if (raced.index() == 1) {
    co_return std::unexpected(
        EnvironmentError::outcome_unknown("Environment create timed out; query the original ID"));
  }
  auto answer = std::get<0>(std::move(raced));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto created = request::created(create.tenant, create.id, *answer);
  if (!created) co_return created;

  // The service answers a repeated request id from its stored answers, and
  // that answer outlives the environment: confirm the environment is there.
  // A gone one is not ready, and the service no longer holds the answer, so
  // the next attempt creates it again.
  left = agent::transport::remaining_time(*deadline);
  if (!left) co_return std::unexpected(EnvironmentError::unavailable(std::move(left.error())));
  // The time is measured again because the create used part of it: with 10 s at the start and 7 s
  // spent, the confirming read gets 3 s. Unlike the check before submission, running out here is
  // an unknown outcome, as the create has been answered.
  if (left->count() == 0) {
    co_return std::unexpected(
        EnvironmentError::outcome_unknown("Environment create timed out; query the original ID"));
  }
  auto confirmed =
      co_await async::first_of(application_->instance(create.tenant, create.id), sleep_for(*left));
  if (confirmed.index() == 1) {
    co_return std::unexpected(
        EnvironmentError::outcome_unknown("Environment create timed out; query the original ID"));
  }
  auto seen = std::get<0>(std::move(confirmed));
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  if (!seen->has_value()) {
    co_return request::observation(create.tenant, create.id, EnvironmentState::Pending);
  }
  co_return request::observed(create.tenant, create.id, **seen);
}

asio::awaitable<EnvironmentResult<std::optional<EnvironmentObservation>>> LocalEnvironment::get(
    std::string tenant, std::string id) {
  // Both parts are checked before the service is called, so a malformed identity never reaches it.
  if (auto ok = request::validate_identity(tenant); !ok) co_return std::unexpected(ok.error());
  if (auto ok = request::validate_identity(id); !ok) co_return std::unexpected(ok.error());
  auto raced =
      co_await async::first_of(application_->instance(tenant, id), sleep_for(timeout_.to_chrono()));
  if (raced.index() == 1) {
    co_return std::unexpected(EnvironmentError::unavailable("Environment read timed out"));
  }
  auto answer = std::get<0>(std::move(raced));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  std::optional<EnvironmentObservation> out;
  // A missing environment is a successful read with an empty optional, not an error.
  if (!answer->has_value()) co_return out;
  auto seen = request::observed(tenant, id, **answer);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  out = std::move(*seen);
  co_return out;
}

asio::awaitable<EnvironmentResult<EnvironmentObservation>> LocalEnvironment::remove(
    std::string tenant, std::string id) {
  auto request_id = request::operation_id("delete", tenant, id);
  if (!request_id) co_return std::unexpected(std::move(request_id.error()));
  nlohmann::json arguments = nlohmann::json::object();
  // The service gets the limit in whole seconds, so 300 ms is sent as 1, while the timer below
  // still fires after 300 ms.
  arguments["timeoutSeconds"] = request::whole_seconds_at_least_one(timeout_);
  auto raced = co_await async::first_of(
      application_->delete_request(tenant, id, std::move(arguments), std::move(*request_id)),
      sleep_for(timeout_.to_chrono()));
  if (raced.index() == 1) {
    co_return std::unexpected(
        EnvironmentError::outcome_unknown("Environment deletion timed out; query the original ID"));
  }
  auto answer = std::get<0>(std::move(raced));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The delete answer carries no document, so success alone yields the Deleted observation. No
  // read follows to confirm it, unlike in `create`.
  co_return request::observation(tenant, id, EnvironmentState::Deleted);
}

}  // namespace qor::agent::activator::local_environment
