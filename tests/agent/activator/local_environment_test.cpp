/*
 * Tests the adapter that turns Environment creates, reads and deletes into calls on an
 * application, with an in-memory fake in the application's place. A test builds a Fixture, sets
 * flags on the fake to choose its answer, a stall or an error, and runs one adapter coroutine to
 * its end through the runner. It then compares the returned observation or error, and often the
 * fake's counters and recorded arguments, with what is expected. Flags and records live on in the
 * fake from one call to the next, so the order of steps within a test matters. The last test
 * checks the status mapping by itself, without a fake.
 */
#include "agent/activator/local_environment.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/core/identity.hpp"
#include "tests/agent/store/store_env.hpp"

namespace qor::agent::activator::local_environment {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using S = net::grpc::StatusCode;

// Waits up to 30 s unless the adapter drops the call first.
asio::awaitable<void> hang() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An environment service in memory that records what it was sent.
class FakeApplication : public EnvironmentApplication {
 public:
  // Records the call before it stalls or fails, so a timed-out or refused create still counts in
  // `calls`. A create that answers "running" also enters the id in `existing`, which is where a
  // later instance() finds it.
  asio::awaitable<EnvironmentResult<json>> create_request(std::string tenant, json body,
                                                          std::string request_id) override {
    {
      // The lock's scope ends before the co_await below: a std::mutex held across a suspension
      // could block other calls for as long as the stall lasts.
      std::lock_guard lock(mutex);
      ++calls;
      bodies.push_back(body);
      request_ids.push_back(request_id);
    }
    if (stall) co_await hang();
    if (fail) co_return std::unexpected(*fail);
    json answer = json::object();
    // The id is rebuilt from the two parts in the body, so the observed "qor-g1" comes back only
    // if the adapter split the requested id into a namespace and a name that join up again.
    const std::string id =
        body["namespace"].get<std::string>() + "-" + body["name"].get<std::string>();
    answer["environmentId"] = id;
    answer["status"] = create_status;
    (void)tenant;
    if (!answer_only && create_status == "running") {
      std::lock_guard lock(mutex);
      existing.insert(id);
    }
    co_return answer;
  }
  // An explicit `instance_status` wins; without one, an id that an earlier create entered in
  // `existing` reads as "running", and an unknown id gives nullopt.
  asio::awaitable<EnvironmentResult<std::optional<json>>> instance(std::string tenant,
                                                                   std::string id) override {
    ++calls;
    ++instance_reads;
    if (stall || stall_instance) co_await hang();
    std::optional<std::string> status = instance_status;
    {
      std::lock_guard lock(mutex);
      if (!status && existing.contains(id)) status = "running";
    }
    std::optional<json> out;
    if (status) {
      json doc = json::object();
      doc["id"] = id;
      doc["tenant_id"] = tenant;
      doc["status"] = *status;
      out = std::move(doc);
    }
    co_return out;
  }
  // Success depends on `instance_status` alone. A delete does not look in `existing` or erase from
  // it, so an environment known only from a create is answered with not_found.
  asio::awaitable<EnvironmentStatus> delete_request(std::string tenant, std::string id,
                                                    json arguments,
                                                    std::string request_id) override {
    {
      std::lock_guard lock(mutex);
      ++calls;
      delete_arguments.push_back(arguments);
      request_ids.push_back(request_id);
    }
    if (stall) co_await hang();
    (void)tenant;
    (void)id;
    if (!instance_status) co_return std::unexpected(EnvironmentError::not_found());
    EnvironmentStatus status;
    co_return status;
  }

  // Guards the vectors and `existing`. The plain flags are not covered by it: the tests set them
  // between calls, before the next coroutine starts.
  std::mutex mutex;
  std::atomic<int> calls{0};
  std::vector<json> bodies;
  std::vector<json> delete_arguments;
  std::vector<std::string> request_ids;
  bool stall = false;
  bool stall_instance = false;
  // Answers creates as the service's stored answer of an environment that is
  // gone: "running", but nothing exists.
  bool answer_only = false;
  // Counts reads separately, though each one also adds to `calls`. A create that is confirmed by a
  // read therefore raises `calls` by two and this by one.
  std::atomic<int> instance_reads{0};
  std::set<std::string> existing;
  std::optional<EnvironmentError> fail;
  std::string create_status = "running";
  std::optional<std::string> instance_status;
};

// One sandbox range is enough for make() to accept the policy; an empty policy is refused, as the
// first test shows.
network::SandboxNetworkPolicy pools() {
  network::SandboxNetworkPolicy p;
  p.sandbox_cidrs = {"10.88.0.0/16"};
  return p;
}

// The deadline is an absolute Unix time in milliseconds, not a span. Left out, the adapter's own
// timeout is what limits the create.
CreateEnvironment create_request(std::optional<std::uint64_t> deadline_ms = std::nullopt) {
  CreateEnvironment req;
  req.spec = ExecutionSpec::from_template(
      read_template_version(
          R"({"name":"n","version":"1","image":"img","isolation_runtime":"rt","resources":{"cpu_millis":500,"memory_mib":256}})")
          .value());
  // Must stay equal to the id that Fixture::get and Fixture::remove ask for, or they would query
  // an environment that was not created.
  req.id = "qor-g1";
  req.tenant = "t";
  req.deadline_ms = deadline_ms;
  return req;
}

// Adapters made from one Fixture share one fake, so its records run on across them. That is why
// tests with a second adapter look at back() instead of a fixed index.
struct Fixture {
  store::test::Runner runner;
  std::shared_ptr<FakeApplication> app = std::make_shared<FakeApplication>();

  std::shared_ptr<LocalEnvironment> make(base::Duration timeout) {
    return LocalEnvironment::make(app, timeout, pools()).value();
  }
  EnvironmentResult<EnvironmentObservation> create(LocalEnvironment& env, CreateEnvironment req) {
    // Capturing by reference works because run() hands back the coroutine's result, so `env` and
    // `req` outlive its use of them.
    return runner.run<EnvironmentResult<EnvironmentObservation>>(
        [&]() -> asio::awaitable<EnvironmentResult<EnvironmentObservation>> {
          co_return co_await env.create(req);
        });
  }
  EnvironmentResult<std::optional<EnvironmentObservation>> get(LocalEnvironment& env) {
    return runner.run<EnvironmentResult<std::optional<EnvironmentObservation>>>(
        [&]() -> asio::awaitable<EnvironmentResult<std::optional<EnvironmentObservation>>> {
          co_return co_await env.get("t", "qor-g1");
        });
  }
  EnvironmentResult<EnvironmentObservation> remove(LocalEnvironment& env) {
    return runner.run<EnvironmentResult<EnvironmentObservation>>(
        [&]() -> asio::awaitable<EnvironmentResult<EnvironmentObservation>> {
          co_return co_await env.remove("t", "qor-g1");
        });
  }
};

std::uint64_t now_ms() { return unix_time_millis().value(); }

TEST(LocalEnvironmentTest, MakeChecksTimeoutAndNetwork) {
  auto app = std::make_shared<FakeApplication>();
  EXPECT_EQ(LocalEnvironment::make(app, base::Duration(), pools()).error(),
            EnvironmentError::invalid("invalid Environment timeout"));
  EXPECT_EQ(
      LocalEnvironment::make(app, base::Duration(60, 0), network::SandboxNetworkPolicy{}).error(),
      EnvironmentError::invalid(
          "Environment network requires address pools and at most 256 configured rules"));
  // A timeout below one second is valid; the refused one above is zero.
  EXPECT_TRUE(LocalEnvironment::make(app, base::Duration(0, 500'000'000), pools()).has_value());
}

TEST(LocalEnvironmentTest, CreateSendsTheDocumentWithAStableRequestId) {
  Fixture f;
  auto env = f.make(base::Duration(60, 0));
  EXPECT_EQ(f.create(*env, create_request()),
            (EnvironmentObservation{"qor-g1", "t", EnvironmentState::Running, true}));
  ASSERT_TRUE(f.create(*env, create_request()).has_value());
  // Two creates leave two request ids although each was also confirmed by a read: reads carry no
  // id. Equal ids let the service recognise a repeated create.
  ASSERT_EQ(f.app->request_ids.size(), 2u);
  EXPECT_EQ(f.app->request_ids[0], f.app->request_ids[1]);
  EXPECT_TRUE(f.app->request_ids[0].starts_with("activator-create-"));
  EXPECT_EQ(f.app->bodies[0]["createTimeoutSeconds"], 60);
  // The part of "qor-g1" after the first hyphen; the part before it travels as the namespace.
  EXPECT_EQ(f.app->bodies[0]["name"], "g1");

  // Half a second is written as one whole second (the calls' outcome does
  // not matter here).
  auto short_env = f.make(base::Duration(0, 500'000'000));
  (void)f.create(*short_env, create_request());
  EXPECT_EQ(f.app->bodies.back()["createTimeoutSeconds"], 1);
  (void)f.remove(*short_env);
  EXPECT_EQ(f.app->delete_arguments.at(0), json::parse(R"({"timeoutSeconds":1})"));
  EXPECT_TRUE(f.app->request_ids.back().starts_with("activator-delete-"));
}

TEST(LocalEnvironmentTest, CreateIsConfirmedByARead) {
  Fixture f;
  auto env = f.make(base::Duration(60, 0));
  // A fresh create is read back and observed as it is.
  EXPECT_EQ(f.create(*env, create_request()),
            (EnvironmentObservation{"qor-g1", "t", EnvironmentState::Running, true}));
  EXPECT_EQ(f.app->instance_reads, 1);

  // A "running" answer for an environment that is gone (a stored answer that
  // outlived it) is not ready, never running.
  f.app->existing.clear();
  // The fake now says "running" without entering the id in `existing`, so the confirming read
  // finds nothing and the create is observed as Pending and not ready.
  f.app->answer_only = true;
  EXPECT_EQ(f.create(*env, create_request()),
            (EnvironmentObservation{"qor-g1", "t", EnvironmentState::Pending, false}));

  // The read shares the create's time: a read that does not answer in it
  // leaves the create's outcome unknown.
  f.app->answer_only = false;
  // The create itself is answered and only the read hangs. The 300 ms deadline ends it long before
  // the adapter's 60 s or the fake's 30 s, and the error is still that of the create, since the
  // write was already sent.
  f.app->stall_instance = true;
  EXPECT_EQ(
      f.create(*env, create_request(now_ms() + 300)).error(),
      EnvironmentError::outcome_unknown("Environment create timed out; query the original ID"));
}

TEST(LocalEnvironmentTest, CreateDeadlines) {
  Fixture f;
  auto env = f.make(base::Duration(60, 0));
  // Already passed: nothing is sent.
  EXPECT_EQ(f.create(*env, create_request(now_ms() - 1000)).error(),
            EnvironmentError::unavailable("Environment deadline expired before submission"));
  // The fake counts before it does anything else, so zero shows that the expired create never
  // reached it.
  EXPECT_EQ(f.app->calls, 0);

  // The caller's deadline caps the adapter's 60 s.
  f.app->stall = true;
  const auto timed_out =
      EnvironmentError::outcome_unknown("Environment create timed out; query the original ID");
  // The limit is the smaller of the two: 200 ms from the caller against 60 s from the adapter.
  EXPECT_EQ(f.create(*env, create_request(now_ms() + 200)).error(), timed_out);
  EXPECT_EQ(f.app->calls, 1);
  // Without a deadline, the adapter's own timeout.
  auto short_env = f.make(base::Duration(0, 200'000'000));
  EXPECT_EQ(f.create(*short_env, create_request()).error(), timed_out);
}

TEST(LocalEnvironmentTest, AnswersAndFailures) {
  Fixture f;
  auto env = f.make(base::Duration(0, 300'000'000));
  // Any answer but "running" would also skip the entry in `existing`. The adapter refuses
  // "pending" as outcome unknown, because the create was sent and may have taken effect.
  f.app->create_status = "pending";
  EXPECT_EQ(f.create(*env, create_request()).error(),
            EnvironmentError::outcome_unknown("invalid API Server create response"));
  // The fake tests `fail` before it builds an answer, so the leftover "pending" plays no part and
  // the error comes through the adapter unchanged.
  f.app->fail = EnvironmentError::conflict("Environment identity/specification conflict");
  EXPECT_EQ(f.create(*env, create_request()).error(), *f.app->fail);

  // Neither create above entered an id: the first was not "running", the second failed earlier.
  // Absence is a successful, empty read, not an error.
  EXPECT_EQ(f.get(*env).value(), std::nullopt);
  f.app->instance_status = "deleting";
  EXPECT_EQ(f.get(*env).error(),
            EnvironmentError::conflict("Environment is not available for Agent activation"));
  f.app->instance_status = "paused";
  EXPECT_EQ(f.get(*env).value()->state, EnvironmentState::Paused);
  // The fake accepts this delete because `instance_status` is still "paused".
  EXPECT_EQ(f.remove(*env).value(),
            (EnvironmentObservation{"qor-g1", "t", EnvironmentState::Deleted, false}));

  // Both calls now run into the 0.3 s timeout. A read changes nothing and is merely unavailable,
  // while a delete may have been carried out and so is outcome unknown.
  f.app->stall = true;
  EXPECT_EQ(f.get(*env).error(), EnvironmentError::unavailable("Environment read timed out"));
  EXPECT_EQ(f.remove(*env).error(), EnvironmentError::outcome_unknown(
                                        "Environment deletion timed out; query the original ID"));

  // Identities are refused before any call.
  const int calls = f.app->calls;
  auto bad = f.runner.run<EnvironmentResult<std::optional<EnvironmentObservation>>>(
      [&]() -> asio::awaitable<EnvironmentResult<std::optional<EnvironmentObservation>>> {
        co_return co_await env->get("a/b", "qor-g1");
      });
  EXPECT_EQ(bad.error(), EnvironmentError::invalid("invalid Environment identity"));
  EXPECT_EQ(f.app->calls, calls);
}

TEST(LocalEnvironmentTest, MapStatusTable) {
  const auto unknown = EnvironmentError::outcome_unknown(
      "Environment write result is unknown; inspect the original ID");
  const auto conflict = EnvironmentError::conflict("Environment identity/specification conflict");
  struct Case {
    S status;
    EnvironmentError read;
    EnvironmentError write;
  };
  // The second argument of map_status tells a write from a read. NotFound, Unavailable,
  // DeadlineExceeded and Internal leave a write's result unknown, while PermissionDenied looks
  // like not_found to a reader but is named to a writer.
  const std::vector<Case> cases = {
      {S::InvalidArgument, EnvironmentError::invalid("API Server rejected request"),
       EnvironmentError::invalid("API Server rejected request")},
      {S::NotFound, EnvironmentError::not_found(), unknown},
      {S::AlreadyExists, conflict, conflict},
      {S::FailedPrecondition, conflict, conflict},
      {S::Aborted, conflict, conflict},
      {S::PermissionDenied, EnvironmentError::not_found(),
       EnvironmentError::unavailable("API Server permission denied")},
      {S::Unimplemented, EnvironmentError::unsupported("Environment capability unavailable"),
       EnvironmentError::unsupported("Environment capability unavailable")},
      {S::Unavailable, EnvironmentError::unavailable("Environment read is unavailable"), unknown},
      {S::DeadlineExceeded, EnvironmentError::unavailable("Environment read is unavailable"),
       unknown},
      {S::Internal, EnvironmentError::unavailable("Environment read is unavailable"), unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_status(c.status, false), c.read) << static_cast<int>(c.status);
    EXPECT_EQ(map_status(c.status, true), c.write) << static_cast<int>(c.status);
  }
}

}  // namespace
}  // namespace qor::agent::activator::local_environment
