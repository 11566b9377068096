/*
 * Sends the activator's operations as HTTP POSTs with JSON bodies to one of several instances and
 * reads the answers back into typed results. Each operation builds its body, hands it to
 * `request`, and passes the answer to `interpret` or `interpret_null`. `request` picks the
 * instances from the shared membership and runs `attempt` on at most two of them, the second only
 * after a failure to connect. The `write` flag travels along the whole path, since it decides
 * whether a failure after sending is Unavailable or OutcomeUnknown; an operation must give the
 * same value to `request` and to the reader of its answer.
 */
#include "agent/api/client.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <limits>

#include "agent/core/identity.hpp"
#include "async/on_strand.hpp"
#include "base/clock.hpp"
#include "net/http1/client.hpp"

namespace qor::agent_api::client {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using agent::Error;
using agent::ErrorKind;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPathPrefix = "/internal/qor/v1/";

// Used once the instance may have received the request. A read can then be repeated freely, but a
// write may have been carried out, so its caller must not take the failure as proof that nothing
// changed.
ErrorKind failure_kind(bool write) {
  return write ? ErrorKind::OutcomeUnknown : ErrorKind::Unavailable;
}

template <class T>
Result<T> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error(kind, std::move(message)));
}

bool success(unsigned status) { return status >= 200 && status <= 299; }

// A non-2xx answer: the agent error it carries, returned as it is.
Error error_answer(const ActivatorClient::Answer& answer, bool write) {
  // The instance's own error keeps its kind and message, whatever the `write` flag says. Only a
  // body that cannot be read as an error falls back to `failure_kind`.
  auto error = agent::error::read_error(answer.body);
  if (!error) return Error(failure_kind(write), "invalid Activator error response");
  return std::move(*error);
}

// The success body read by `read`, or the answer's error.
template <class T, class Read>
Result<T> interpret(const ActivatorClient::Answer& answer, bool write, Read read) {
  if (!success(answer.status)) return std::unexpected(error_answer(answer, write));
  auto value = read(answer.body);
  // A 2xx status with an unreadable body still means that the instance answered, so for a write
  // the change may be in place and the result is OutcomeUnknown.
  if (!value) return fail<T>(failure_kind(write), "invalid Activator response");
  return std::move(*value);
}

// A success body that must be exactly JSON null, white space around it allowed.
Result<void> interpret_null(const ActivatorClient::Answer& answer, bool write) {
  if (!success(answer.status)) return std::unexpected(error_answer(answer, write));
  std::string_view text = answer.body;
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = text.find_first_not_of(kSpace);
  const auto last = text.find_last_not_of(kSpace);
  // An empty or all-blank body gives npos and is refused. For " null\n" `first` is 1 and `last` is
  // 4, so the four characters from 1 are compared and match.
  if (first == std::string_view::npos || text.substr(first, last - first + 1) != "null") {
    return std::unexpected(Error(failure_kind(write), "invalid Activator response"));
  }
  return {};
}

// Unavailable fits because both callers, `binding` and `list_bindings`, are reads: nothing was
// changed by the refused answer.
Error identity_mismatch() {
  return Error(ErrorKind::Unavailable, "Activator binding identity mismatch");
}

// How one attempt ended.
enum class Outcome : std::uint8_t {
  Answered,
  ConnectFailed,        // no connection (TCP, connect limit, TLS handshake)
  ResponseUnavailable,  // any other failure before the answer's head
  TooLarge,             // the body passed the limit
  Interrupted,          // reading the body failed
};

// The answer is complete only with Answered. After TooLarge or Interrupted the status is filled in
// but the body stays empty.
struct Attempt {
  Outcome outcome = Outcome::ConnectFailed;
  ActivatorClient::Answer answer;
};

// One request to one instance. The connection, the handshake and the
// request head must be done within the connect limit; the rest of the
// exchange within the call's deadline. A failure before the head went out is
// a failure to connect: no byte of the body was sent, so the instance cannot
// have acted on it. When the call's own deadline ran out first, it is not.
asio::awaitable<Attempt> attempt(std::shared_ptr<net::http1::Client> http, std::string url,
                                 std::string target, std::string authorization,
                                 std::string deadline_ms, std::string body,
                                 clock::time_point call_deadline) {
  // The default outcome is ConnectFailed, so a URL that does not parse returns as a failure to
  // connect and lets `request` go on to the next instance.
  Attempt out;
  auto origin = net::http1::Origin::parse(url);
  if (!origin) co_return out;
  net::http1::ClientRequestHead head;
  head.method(bhttp::verb::post);
  head.target(target);
  head.set(bhttp::field::authorization, authorization);
  head.set("x-qor-deadline-ms", deadline_ms);
  head.set(bhttp::field::content_type, "application/json");
  // The length is announced in the head because the body is written separately, after `start` has
  // succeeded.
  head.set(bhttp::field::content_length, std::to_string(body.size()));
  const auto now = clock::now();
  // The earlier of the two limits wins. When the call has less time left than the connect limit,
  // the call's own deadline applies, which keeps a slow connection from outlasting the call.
  const auto connect_deadline =
      call_deadline - now > kConnectTimeout ? now + kConnectTimeout : call_deadline;
  auto call = co_await http->start(*origin, std::move(head), connect_deadline);
  if (!call) {
    // If the whole call has run out of time there is none left for a second instance, so the
    // outcome is one that `request` does not retry.
    out.outcome =
        clock::now() >= call_deadline ? Outcome::ResponseUnavailable : Outcome::ConnectFailed;
    co_return out;
  }
  // The connection now belongs to an exchange in progress, so the short connect limit is replaced
  // by the full deadline. Without this, a slow but valid answer would be cut off at the connect
  // limit.
  call->set_deadline(call_deadline);
  // Set before the body goes out: from here on a failure must never look like ConnectFailed, or
  // `request` would send a write to a second instance that the first may already have carried out.
  out.outcome = Outcome::ResponseUnavailable;
  auto sent = co_await call->write(body);
  // Each step runs only if the one before it succeeded, and the single check below covers a
  // failure in any of them.
  if (sent) sent = co_await call->finish();
  if (sent) sent = co_await call->read_head();
  if (!sent) co_return out;
  out.answer.status = call->head().result_int();
  auto read = co_await call->read_body(kResponseLimit);
  if (!read) {
    out.outcome = read.error().kind == net::stream::StreamError::Kind::TooLarge
                      ? Outcome::TooLarge
                      : Outcome::Interrupted;
    co_return out;
  }
  out.answer.body = std::move(*read);
  out.outcome = Outcome::Answered;
  co_return out;
}

}  // namespace

ActivatorClient::ActivatorClient(transport::Secret token, std::chrono::nanoseconds timeout,
                                 std::shared_ptr<discovery::Membership> members,
                                 std::shared_ptr<net::http1::Client> http)
    : token_(std::move(token)),
      timeout_(timeout),
      members_(std::move(members)),
      http_(std::move(http)) {}

ActivatorClient::~ActivatorClient() = default;

Result<std::shared_ptr<ActivatorClient>> ActivatorClient::make(ClientSettings settings) {
  return build(std::move(settings), nullptr, nullptr);
}

Result<std::shared_ptr<ActivatorClient>> ActivatorClient::with_discovery(
    const asio::any_io_executor& executor, const discovery::DiscoveryConfig& discovery,
    ClientSettings settings) {
  // Fixed addresses are dropped, so this client starts with an empty member list and relies on
  // discovery for its instances.
  settings.urls.clear();
  return build(std::move(settings), &executor, &discovery);
}

// Both factories end here. `executor` and `discovery` are either both null or both set, which is
// why only `discovery` is tested before `executor` is dereferenced. All settings are checked
// before the client is created, and discovery is started last.
Result<std::shared_ptr<ActivatorClient>> ActivatorClient::build(
    ClientSettings settings, const asio::any_io_executor* executor,
    const discovery::DiscoveryConfig* discovery) {
  if (auto ok = agent::transport::validate_service_token(settings.token.expose()); !ok) {
    return std::unexpected(Error(ErrorKind::Invalid, std::move(ok.error())));
  }
  // An empty address list is acceptable only with discovery, which can supply members later.
  if ((settings.urls.empty() && discovery == nullptr) ||
      settings.timeout <= std::chrono::nanoseconds::zero()) {
    return std::unexpected(
        Error(ErrorKind::Invalid, "Activator addresses and positive timeout required"));
  }
  std::vector<discovery::ActivatorEndpoint> endpoints;
  for (const auto& url : settings.urls) {
    auto origin = agent::transport::service_origin(url, settings.allow_plaintext);
    if (!origin) return std::unexpected(Error(ErrorKind::Invalid, std::move(origin.error())));
    std::string text = origin->serialize();
    while (!text.empty() && text.back() == '/') text.pop_back();
    endpoints.push_back({text, text});
  }
  net::http1::ClientOptions options;
  if (settings.root_ca_pem) options.ca_pem = *settings.root_ca_pem;
  auto http = net::http1::Client::make(std::move(options));
  if (!http) return std::unexpected(Error(ErrorKind::Invalid, std::move(http.error())));
  auto members = discovery::validate_members(std::move(endpoints), settings.allow_plaintext);
  if (!members) return std::unexpected(std::move(members.error()));
  auto membership = std::make_shared<discovery::Membership>();
  membership->replace(std::move(*members));
  std::shared_ptr<ActivatorClient> client(new ActivatorClient(
      std::move(settings.token), settings.timeout, membership, std::move(*http)));
  if (discovery != nullptr) {
    // The task and the client share one `Membership`, so `request` takes its snapshot from the
    // same object that discovery was given. If the start fails, the client built above is dropped
    // and the error returned.
    auto task = discovery::start(*executor, *discovery, membership, settings.allow_plaintext);
    if (!task) return std::unexpected(std::move(task.error()));
    client->discovery_task_ = std::move(*task);
  }
  return client;
}

// `scope` decides how instances are ordered: ranked for that scope when given, otherwise taken in
// turn. The result holds any HTTP answer, including non-2xx ones; an error here means that no
// complete answer arrived or that nothing was sent.
asio::awaitable<Result<ActivatorClient::Answer>> ActivatorClient::request(RequestContext& context,
                                                                          std::string_view path,
                                                                          const agent::Scope* scope,
                                                                          std::string body,
                                                                          bool write) {
  // The snapshot is a local copy, so reordering it affects no other call, and a change of members
  // during the call does not disturb the loop.
  auto snapshot = members_->snapshot();
  if (scope != nullptr) {
    if (auto ok = scope->validate(); !ok) {
      Result<Answer> invalid = fail<Answer>(ErrorKind::Invalid, std::move(ok.error()));
      co_return invalid;
    }
    snapshot = agent::discovery::ranked_endpoints(*scope, snapshot);
  } else if (!snapshot.empty()) {
    // Each call without a scope starts one place further on. With members a, b, c and k = 4 the
    // shift is 4 % 3 = 1, giving b, c, a. The empty check above keeps the modulo from dividing by
    // zero. Relaxed order is enough because the counter guards no other data.
    const std::size_t k = rotation_.fetch_add(1, std::memory_order_relaxed);
    std::rotate(snapshot.begin(),
                snapshot.begin() + static_cast<std::ptrdiff_t>(k % snapshot.size()),
                snapshot.end());
  }

  const auto now = clock::now();
  const auto bound = base::saturating_after(now, timeout_);
  // The caller's deadline and the client's own timeout both apply, whichever ends first. It is
  // fixed once, so a second attempt gets only the time the first one left.
  const auto call_deadline = std::min(context.deadline(), bound);
  auto wall = agent::unix_time_millis();
  if (!wall) {
    Result<Answer> clock_fault = fail<Answer>(ErrorKind::Unavailable, std::move(wall.error()));
    co_return clock_fault;
  }
  // Casting drops fractions of a millisecond, and a deadline already past counts as zero, so the
  // conversion to unsigned below never sees a negative value.
  const auto left = call_deadline > now
                        ? std::chrono::duration_cast<std::chrono::milliseconds>(call_deadline - now)
                        : std::chrono::milliseconds::zero();
  const std::uint64_t left_ms = static_cast<std::uint64_t>(left.count());
  // The instance is sent a wall-clock time, as a steady clock means nothing on another machine.
  // With the wall clock at 1000000 ms and 2500 ms left, it is 1002500. Comparing against the
  // maximum minus the wall time detects an overflow before the addition and saturates instead.
  const std::uint64_t deadline_ms = left_ms > std::numeric_limits<std::uint64_t>::max() - *wall
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : *wall + left_ms;
  const std::string deadline_text = std::to_string(deadline_ms);
  const std::string authorization = "Bearer " + token_.expose();
  const std::string target = std::string(kPathPrefix) + std::string(path);
  const std::size_t attempts = std::min<std::size_t>(snapshot.size(), 2);

  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0;; ++i) {
    // Reached only with an empty snapshot: with members present, the loop returns at the latest
    // when its last permitted attempt fails.
    if (i >= snapshot.size()) {
      Result<Answer> none = fail<Answer>(ErrorKind::Unavailable, "Activator unavailable");
      co_return none;
    }
    // Unavailable is right even for a write: on the first pass nothing was sent, and a second pass
    // follows only a failure to connect.
    if (clock::now() >= call_deadline) {
      Result<Answer> expired =
          fail<Answer>(ErrorKind::Unavailable, "Activator connection deadline expired");
      co_return expired;
    }
    // Marked before the attempt starts, so the caller's progress already shows the write if the
    // call is abandoned midway.
    if (write) context.progress().start_write();
    auto strand = asio::make_strand(executor);
    // The arguments are passed by copy, not moved, because a second attempt needs the same body
    // and headers again. The deadline text is also the same for both.
    Attempt result = co_await async::on_strand(
        strand,
        attempt(http_, snapshot[i].url, target, authorization, deadline_text, body, call_deadline));
    switch (result.outcome) {
      case Outcome::Answered: {
        Result<Answer> answered = std::move(result.answer);
        co_return answered;
      }
      case Outcome::ConnectFailed:
        // With three members `attempts` is 2: a failure at i = 0 goes on to the second member, one
        // at i = 1 returns. With a single member the first failure returns. The error is
        // Unavailable for writes too, since no body was sent.
        if (i + 1 < attempts) continue;
        {
          Result<Answer> failed =
              fail<Answer>(ErrorKind::Unavailable, "Activator connection failed");
          co_return failed;
        }
      case Outcome::ResponseUnavailable: {
        Result<Answer> unavailable =
            fail<Answer>(failure_kind(write), "Activator response unavailable");
        co_return unavailable;
      }
      case Outcome::TooLarge: {
        Result<Answer> large =
            fail<Answer>(failure_kind(write), "Activator response exceeds size limit");
        co_return large;
      }
      case Outcome::Interrupted: {
        Result<Answer> interrupted =
            fail<Answer>(failure_kind(write), "Activator response interrupted");
        co_return interrupted;
      }
    }
  }
}

asio::awaitable<Result<agent::AgentBinding>> ActivatorClient::prepare_binding(
    RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
    const activator::Parameters& parameters) {
  agent::activator::PrepareBindingRequest body{scope, launch, parameters};
  // Passing the scope sends every operation on one binding through the same ranking of instances.
  auto answer = co_await request(context, "bindings/prepare", &scope, body.to_text(), true);
  if (!answer) {
    Result<agent::AgentBinding> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  auto out = interpret<agent::AgentBinding>(
      *answer, true, [](std::string_view t) { return agent::read_binding(t); });
  co_return out;
}

// A client with fixed addresses has no discovery task, so there is nothing to wait for and it
// reports true at once.
asio::awaitable<bool> ActivatorClient::stop_within(std::chrono::milliseconds bound) {
  if (!discovery_task_) co_return true;
  const bool ended = co_await discovery_task_->stop_within(bound);
  co_return ended;
}

asio::awaitable<Result<void>> ActivatorClient::publish(
    RequestContext& context, const std::string& tenant,
    const agent::TemplateVersion& template_version) {
  agent::activator::PublishRequest body{tenant, template_version};
  auto answer = co_await request(context, "templates/publish", nullptr, body.to_text(), true);
  if (!answer) {
    Result<void> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  // A publish returns no data, so any success body other than null is refused, and as a write it
  // then ends in OutcomeUnknown.
  Result<void> out = interpret_null(*answer, true);
  co_return out;
}

asio::awaitable<Result<agent::TemplateVersion>> ActivatorClient::template_version(
    RequestContext& context, const std::string& tenant, const std::string& name,
    const std::string& version) {
  agent::activator::TemplateRequest body{tenant, name, version};
  auto answer = co_await request(context, "templates/get", nullptr, body.to_text(), false);
  if (!answer) {
    Result<agent::TemplateVersion> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  auto out = interpret<agent::TemplateVersion>(
      *answer, false, [](std::string_view t) { return agent::read_template_version(t); });
  co_return out;
}

asio::awaitable<Result<agent::AgentBinding>> ActivatorClient::binding(RequestContext& context,
                                                                      const agent::Scope& scope) {
  agent::activator::ScopeRequest body{scope};
  auto answer = co_await request(context, "bindings/get", &scope, body.to_text(), false);
  if (!answer) {
    Result<agent::AgentBinding> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  auto out = interpret<agent::AgentBinding>(
      *answer, false, [](std::string_view t) { return agent::read_binding(t); });
  // An answer about another binding is never handed on.
  if (out && out->scope != scope) out = std::unexpected(identity_mismatch());
  co_return out;
}

asio::awaitable<Result<activator::BindingPage>> ActivatorClient::list_bindings(
    RequestContext& context, const activator::BindingList& list) {
  auto answer = co_await request(context, "bindings/list", nullptr, list.to_text(), false);
  if (!answer) {
    Result<activator::BindingPage> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  auto out = interpret<activator::BindingPage>(
      *answer, false, [](std::string_view t) { return agent::activator::read_binding_page(t); });
  if (out) {
    // A single binding from another tenant, template or version rejects the whole page, so callers
    // never receive a partly filtered list. An empty page passes.
    for (const auto& b : out->bindings) {
      if (b.scope.tenant != list.tenant || b.scope.template_name != list.template_name ||
          b.scope.version != list.version) {
        out = std::unexpected(identity_mismatch());
        break;
      }
    }
  }
  co_return out;
}

asio::awaitable<Result<void>> ActivatorClient::delete_binding(RequestContext& context,
                                                              const agent::Scope& scope) {
  agent::activator::ScopeRequest body{scope};
  auto answer = co_await request(context, "bindings/delete", &scope, body.to_text(), true);
  if (!answer) {
    Result<void> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  Result<void> out = interpret_null(*answer, true);
  co_return out;
}

asio::awaitable<Result<activator::Target>> ActivatorClient::activate(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation) {
  // The plain form leaves the cache in use; callers that must get past it use
  // `activate_with_cache` with true.
  co_return co_await activate_with_cache(context, scope, expected_generation, false);
}

asio::awaitable<Result<activator::Target>> ActivatorClient::activate_with_cache(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, bool bypass_cache) {
  agent::activator::ActivationRequest body{scope, expected_generation, bypass_cache};
  // Activation counts as a write, so a lost answer is reported as OutcomeUnknown rather than
  // Unavailable.
  auto answer = co_await request(context, "bindings/activate", &scope, body.to_text(), true);
  if (!answer) {
    Result<activator::Target> failed = std::unexpected(std::move(answer.error()));
    co_return failed;
  }
  auto out = interpret<activator::Target>(
      *answer, true, [](std::string_view t) { return agent::activator::read_target(t); });
  co_return out;
}

}  // namespace qor::agent_api::client
