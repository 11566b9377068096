/*
 * Drives ManagedService against a scripted activator::Control and checks what the service adds
 * around it: choosing scope and port, a bounded template cache, checks on the control's answers,
 * and one activation shared by resolutions that arrive together. A fixture test sets callbacks or
 * delays on the control, runs a small coroutine on the runner, then compares the result and the
 * control's call counts. The callbacks and delays are plain members read while a request runs, so
 * tests change them between requests, not during one. The ManagedScope tests call static functions
 * and need neither runner nor control.
 */
#include "agent/api/managed.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "testing/coroutine/framed.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/api/fixtures.hpp"
#include "tests/agent/api/request_peer.hpp"
#include "tests/agent/api/runner.hpp"

namespace qor::agent_api::managed {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;

// A control whose answers the test sets, counting the calls it gets.
class ScriptedControl final : public activator::Control {
 public:
  // Guards `activations` alone. The tests read that vector without the lock, which works because
  // they do so after the runs that fill it have returned.
  std::mutex mutex;
  std::atomic<int> template_calls{0};
  std::chrono::milliseconds template_delay{0};
  // The default echoes the name and version asked for, so the service's identity check passes
  // until a test swaps in another callback.
  std::function<Result<agent::TemplateVersion>(const std::string&, const std::string&)>
      on_template = [](const std::string& name,
                       const std::string& version) -> Result<agent::TemplateVersion> {
    return test::sample_template(name, version);
  };
  // Neither this nor on_prepare has a default here. The ManagedTest constructor fills both, since
  // calling an empty std::function throws.
  std::function<Result<activator::Target>(const agent::Scope&)> on_activate;
  std::function<Result<agent::AgentBinding>(const agent::Scope&)> on_prepare;
  struct Activation {
    std::optional<std::string> generation;
    bool bypass = false;
  };
  // One entry per activation in the order the calls arrive, holding the arguments as the service
  // passed them.
  std::vector<Activation> activations;
  std::chrono::milliseconds activate_delay{0};

  asio::awaitable<Result<agent::AgentBinding>> prepare_binding(
      RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig&,
      const activator::Parameters&) override {
    // Marks the request as one that may have written, which PreparedBindingIsChecked reads back
    // through may_have_written().
    context.progress().start_write();
    co_return on_prepare(scope);
  }
  asio::awaitable<Result<void>> publish(RequestContext& context, const std::string&,
                                        const agent::TemplateVersion&) override {
    context.progress().start_write();
    Result<void> done;
    co_return done;
  }
  asio::awaitable<Result<agent::TemplateVersion>> template_version(
      RequestContext&, const std::string&, const std::string& name,
      const std::string& version) override {
    // Counted on entry, before the delay and the callback, so a fetch that fails or outlives its
    // deadline counts too. An unchanged count therefore means the control was not asked.
    template_calls++;
    if (template_delay.count() > 0) {
      // A timer on the coroutine's own executor suspends this fetch and leaves the thread free for
      // other requests; a sleep would hold the thread.
      asio::steady_timer timer(co_await asio::this_coro::executor, template_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return on_template(name, version);
  }
  asio::awaitable<Result<agent::AgentBinding>> binding(RequestContext&,
                                                       const agent::Scope& scope) override {
    co_return test::sample_binding(scope);
  }
  asio::awaitable<Result<activator::BindingPage>> list_bindings(
      RequestContext&, const activator::BindingList&) override {
    activator::BindingPage page;
    co_return page;
  }
  asio::awaitable<Result<void>> delete_binding(RequestContext& context,
                                               const agent::Scope&) override {
    context.progress().start_write();
    Result<void> done;
    co_return done;
  }
  asio::awaitable<Result<activator::Target>> activate(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& generation) override {
    // Goes through the same function with bypass false, so both entry points leave a record in
    // `activations` and the flag tells them apart.
    co_return co_await activate_with_cache(context, scope, generation, false);
  }
  asio::awaitable<Result<activator::Target>> activate_with_cache(
      RequestContext& context, const agent::Scope& scope,
      const std::optional<std::string>& generation, bool bypass) override {
    context.progress().start_write();
    {
      // The inner block releases the lock before the co_await below. Held across the suspension,
      // it would block other activations and might be unlocked on a different thread.
      std::lock_guard lock(mutex);
      activations.push_back({generation, bypass});
    }
    // Waits after the call is recorded and before it is answered, which keeps the activation under
    // way while further resolutions arrive.
    if (activate_delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, activate_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return on_activate(scope);
  }
};

// GoogleTest builds a new fixture object for each TEST_F, so every test starts with an empty
// cache, zero counts and the default answers set here.
class ManagedTest : public ::testing::Test {
 protected:
  ManagedTest()
      : control(std::make_shared<ScriptedControl>()), service(control, runner.executor()) {
    // Answers for exactly the scope asked, with the service list of the sample template, so the
    // checks on identity and services pass by default.
    control->on_activate = [](const agent::Scope& scope) -> Result<activator::Target> {
      return activator::Target{test::sample_binding(scope), test::sample_template().service};
    };
    control->on_prepare = [](const agent::Scope& scope) -> Result<agent::AgentBinding> {
      return test::sample_binding(scope);
    };
  }

  // The strings are taken by value because an asio awaitable starts suspended: the coroutine frame
  // must own them until it runs. The context is a pointer, and the caller keeps it alive until the
  // lookup ends.
  asio::awaitable<Result<agent::TemplateVersion>> lookup(RequestContext* context,
                                                         std::string tenant, std::string name,
                                                         std::string version) {
    co_return co_await service.template_version(*context, tenant, name, version);
  }
  // Blocks until the answer is there, with a new context per call, so one lookup's deadline or
  // progress does not reach the next.
  Result<agent::TemplateVersion> lookup_now(std::string name, std::string version = "2.1") {
    RequestContext context(qor::testing::scaled(10s));
    return runner.run(lookup(&context, "tenant-a", std::move(name), std::move(version)));
  }
  // An empty port leaves the choice to the service, which succeeds just when one declared service
  // has the protocol.
  asio::awaitable<Result<Resolved>> resolve(RequestContext* context, agent::Scope scope,
                                            std::optional<std::uint16_t> port) {
    co_return co_await service.resolve(*context, scope, agent::Protocol::Http, port);
  }
  asio::awaitable<Result<Resolved>> retry(RequestContext* context, agent::Scope scope) {
    // A local of the coroutine, so it lives in the frame until the awaited call is done.
    const std::optional<std::string> generation = "gen-1";
    co_return co_await service.retry_resolve(*context, scope, generation, agent::Protocol::Http,
                                             9090);
  }

  // The order of these members matters: the service is built from the control and the runner's
  // executor, so both must be initialized before it, and they are destroyed after it.
  test::Runner runner;
  std::shared_ptr<ScriptedControl> control;
  ManagedService service;
};

// A template target gets a new binding id on each call, so two equal targets yield different
// scopes; a binding target keeps the id it names. An instance target has no template to scope by
// and is refused.
TEST(ManagedScope, BindingScopeOfEachTarget) {
  auto a = ManagedService::binding_scope("tenant-a", target::TemplateTarget{"coder", "2.1"});
  auto b = ManagedService::binding_scope("tenant-a", target::TemplateTarget{"coder", "2.1"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->binding_id.size(), 36u);
  // In the text form of a UUID the groups are 8-4-4-4-12 characters, so index 8 + 1 + 4 + 1 = 14
  // is the first digit of the third group, which holds the version: 4 for a random one.
  EXPECT_EQ(a->binding_id[14], '4');
  EXPECT_NE(a->binding_id, b->binding_id);
  EXPECT_EQ(a->template_name, "coder");
  auto c = ManagedService::binding_scope("tenant-a", target::BindingTarget{"coder", "2.1", "b-9"});
  EXPECT_EQ(c.value(), (agent::Scope{"tenant-a", "coder", "2.1", "b-9"}));
  EXPECT_EQ(ManagedService::binding_scope("tenant-a", target::Instance{"i"}).error(),
            Error(ErrorKind::Invalid, "managed access requires a template or binding target"));
  EXPECT_EQ(ManagedService::binding_scope("", target::BindingTarget{"t", "v", "b"}).error(),
            Error(ErrorKind::Invalid,
                  "tenant must be nonempty, at most 512 bytes and contain no control characters"));
}

// The rule is exactly one match. Http without a port matches two entries and fails, Http with 9090
// matches one, Ssh without a port matches the single 22, and Ssh with 23 or Ws matches none.
TEST(ManagedScope, SelectService) {
  const auto tv = test::sample_template();  // http 8080, http 9090, ssh 22
  const Error none(ErrorKind::Invalid, "service must identify exactly one declared protocol/port");
  EXPECT_EQ(ManagedService::select_service(tv, agent::Protocol::Http, std::nullopt).error(), none);
  EXPECT_EQ(ManagedService::select_service(tv, agent::Protocol::Http, 9090).value(), 9090);
  EXPECT_EQ(ManagedService::select_service(tv, agent::Protocol::Ssh, std::nullopt).value(), 22);
  EXPECT_EQ(ManagedService::select_service(tv, agent::Protocol::Ssh, 23).error(), none);
  EXPECT_EQ(ManagedService::select_service(tv, agent::Protocol::Ws, std::nullopt).error(), none);
  auto dup = tv;
  // With the same pair listed twice even a full protocol and port match two entries, so this is
  // refused like an ambiguous request.
  dup.service.push_back({agent::Protocol::Ssh, 22});
  EXPECT_EQ(ManagedService::select_service(dup, agent::Protocol::Ssh, 22).error(), none);
  EXPECT_EQ(
      ManagedService::select_service(agent::TemplateVersion{}, agent::Protocol::Http, 1).error(),
      none);
}

TEST_F(ManagedTest, ConcurrentLookupsOfOneKeyFetchOnce) {
  control->template_delay = 100ms;
  RequestContext a(qor::testing::scaled(10s)), b(qor::testing::scaled(10s)),
      c(qor::testing::scaled(10s));
  // The coroutine reaches the contexts through the closure's captures, so the closure must be a
  // named local that outlives the run, not a temporary.
  auto both = [&]() -> asio::awaitable<int> {
    auto x = lookup(&a, "tenant-a", "coder", "2.1");
    auto y = lookup(&b, "tenant-a", "coder", "2.1");
    auto z = lookup(&c, "tenant-a", "coder", "2.1");
    auto executor = co_await asio::this_coro::executor;
    auto fx = asio::co_spawn(executor, std::move(x), asio::use_awaitable);
    auto fy = asio::co_spawn(executor, std::move(y), asio::use_awaitable);
    auto fz = asio::co_spawn(executor, std::move(z), asio::use_awaitable);
    auto rx = co_await std::move(fx);
    auto ry = co_await std::move(fy);
    auto rz = co_await std::move(fz);
    co_return int(rx.has_value()) + int(ry.has_value()) + int(rz.has_value());
  };
  EXPECT_EQ(runner.run(both()), 3);
  // One fetch served all three lookups. The next lookup leaves the count at 1 as well, because the
  // template is cached by then.
  EXPECT_EQ(control->template_calls.load(), 1);
  EXPECT_TRUE(lookup_now("coder"));
  EXPECT_EQ(control->template_calls.load(), 1);
  // A template lookup is a read, so nothing on its path marks the context as having written.
  EXPECT_FALSE(a.progress().may_have_written());
}

// Three bad answers in a row for one key: an error, a template of another name, and one that fails
// validation. Each next lookup must ask the control again, so the count reaches 4 with the first
// good answer and stays there once that is cached.
TEST_F(ManagedTest, FailedOrWrongFetchesAreNotCached) {
  control->on_template = [](const std::string&,
                            const std::string&) -> Result<agent::TemplateVersion> {
    return std::unexpected(Error(ErrorKind::Unavailable, "down"));
  };
  EXPECT_EQ(lookup_now("coder").error(), Error(ErrorKind::Unavailable, "down"));
  control->on_template = [](const std::string&,
                            const std::string& version) -> Result<agent::TemplateVersion> {
    // Answers "other" where "coder" was asked. Caching it under the requested key would hand out
    // the wrong template from then on.
    return test::sample_template("other", version);
  };
  EXPECT_EQ(lookup_now("coder").error(),
            Error(ErrorKind::Unavailable, "template identity mismatch"));
  control->on_template = [](const std::string& name,
                            const std::string& version) -> Result<agent::TemplateVersion> {
    auto tv = test::sample_template(name, version);
    // Name and version match here, so it is the validation of the content that refuses the
    // template, with Invalid instead of Unavailable.
    tv.image = "";
    return tv;
  };
  auto invalid = lookup_now("coder");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::Invalid);
  control->on_template = [](const std::string& name,
                            const std::string& version) -> Result<agent::TemplateVersion> {
    return test::sample_template(name, version);
  };
  EXPECT_TRUE(lookup_now("coder"));
  EXPECT_EQ(control->template_calls.load(), 4);
  EXPECT_TRUE(lookup_now("coder"));
  EXPECT_EQ(control->template_calls.load(), 4);
}

TEST_F(ManagedTest, CacheForgetsTheOldestOf1025Keys) {
  // The bound is inclusive: t0 to t1024 are 1025 different keys, one more than the cache keeps, so
  // storing t1024 drops t0.
  for (int i = 0; i <= 1024; ++i) ASSERT_TRUE(lookup_now("t" + std::to_string(i)));
  EXPECT_EQ(control->template_calls.load(), 1025);
  // The keys still held are checked before t0, because fetching t0 again needs room and could
  // itself push out t1.
  ASSERT_TRUE(lookup_now("t1024"));
  ASSERT_TRUE(lookup_now("t1"));
  EXPECT_EQ(control->template_calls.load(), 1025);
  ASSERT_TRUE(lookup_now("t0"));
  EXPECT_EQ(control->template_calls.load(), 1026);
}

// The context expired 1 ms ago. Valid arguments get the deadline error, but an empty tenant still
// gets Invalid, which shows that the arguments are checked first. Neither lookup reaches the
// control.
TEST_F(ManagedTest, LookupChecksComeBeforeTheDeadline) {
  auto expired = request::RequestContextPeer::context_until(RequestContext::clock::now() - 1ms);
  auto r = runner.run(lookup(&expired, "tenant-a", "coder", "2.1"));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "request deadline expired"));
  r = runner.run(lookup(&expired, "", "coder", "2.1"));
  EXPECT_EQ(r.error(), Error(ErrorKind::Invalid,
                             "template scope must be nonempty, at most 512 bytes and contain no "
                             "control characters"));
  EXPECT_EQ(control->template_calls.load(), 0);
  // A slow fetch is bounded by the lookup itself.
  control->template_delay = 5s;
  // The 100 ms deadline against a 5 s fetch leaves a wide margin, so the timeout cannot be
  // mistaken for a slow answer.
  RequestContext quick(100ms);
  r = runner.run(lookup(&quick, "tenant-a", "slow", "1"));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "read or request admission timed out"));
}

TEST_F(ManagedTest, ActivationAnswersAreChecked) {
  const auto scope = test::sample_scope();
  RequestContext context(qor::testing::scaled(10s));
  auto ok = runner.run(resolve(&context, scope, 8080));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->port, 8080);
  EXPECT_EQ(ok->target.binding.scope, scope);
  // The sample template declares two Http ports, so without a port the request is ambiguous even
  // though the activation itself is good.
  EXPECT_EQ(runner.run(resolve(&context, scope, std::nullopt)).error().message(),
            "service must identify exactly one declared protocol/port");

  const Error mismatch(ErrorKind::Unavailable, "Activator target identity or service mismatch");
  // Each entry breaks one property of an otherwise valid target. Swapping or dropping services
  // still leaves Http 9090 declared, so those two cases fail because the whole list, order
  // included, must equal the template's, not because the port is missing.
  const std::vector<std::function<void(activator::Target&)>> spoil = {
      [](activator::Target& t) { t.binding.phase = agent::BindingPhase::Deleting; },
      [](activator::Target& t) { t.binding.environment_id.clear(); },
      [](activator::Target& t) { t.binding.generation.clear(); },
      [](activator::Target& t) { t.binding.scope.binding_id = "b-2"; },
      [](activator::Target& t) { t.binding.scope.tenant = "tenant-b"; },
      [](activator::Target& t) { std::swap(t.service[0], t.service[1]); },
      [](activator::Target& t) { t.service.pop_back(); },
  };
  for (const auto& change : spoil) {
    // Captures `change` by reference, which holds because the callback is replaced in each round
    // and the run ends within it.
    control->on_activate = [&](const agent::Scope& s) -> Result<activator::Target> {
      activator::Target t{test::sample_binding(s), test::sample_template().service};
      change(t);
      return t;
    };
    EXPECT_EQ(runner.run(resolve(&context, scope, 9090)).error(), mismatch);
  }
}

// A plain resolve passes no generation and may use the cache; a retry passes the generation it was
// given and bypasses the cache. The runs follow one another, so entry 0 is the resolve and entry 1
// the retry.
TEST_F(ManagedTest, ResolutionsPassGenerationAndBypass) {
  const auto scope = test::sample_scope();
  RequestContext context(qor::testing::scaled(10s));
  ASSERT_TRUE(runner.run(resolve(&context, scope, 8080)));
  auto r = runner.run(retry(&context, scope));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->port, 9090);
  ASSERT_EQ(control->activations.size(), 2u);
  EXPECT_FALSE(control->activations[0].bypass);
  EXPECT_FALSE(control->activations[0].generation);
  EXPECT_TRUE(control->activations[1].bypass);
  EXPECT_EQ(control->activations[1].generation, "gen-1");
}

// Resolutions of one scope that arrive together (a binding's first use by
// several requests at once) wait for the one activation under way and take
// its target; a failed activation is not taken over (the next one in line
// activates again), and a waiter's own deadline ends its wait.
TEST_F(ManagedTest, ConcurrentResolutionsOfOneScopeShareOneActivation) {
  // Must stay longer than the 20 ms head start plus the 30 ms deadline of the short-lived callers.
  // They give up at about 50 ms, while the activation they wait for is answered at about 100 ms.
  control->activate_delay = 100ms;
  std::atomic<int> calls{0};
  std::atomic<int> fail_first{0};
  control->on_activate = [&](const agent::Scope& s) -> Result<activator::Target> {
    ++calls;
    // exchange takes the flag and clears it in one step, so one activation per failing round fails
    // even if two calls overlapped.
    if (fail_first.exchange(0) != 0) {
      return std::unexpected(
          Error(ErrorKind::NotReady, "Environment is not ready; retry the same AgentBinding"));
    }
    return activator::Target{test::sample_binding(s), test::sample_template().service};
  };
  // `n` resolutions of `scope` at once, each under its own deadline as the
  // callers run them; the last `short_lived` of them come 20 ms later with a
  // deadline of 30 ms. How each ended.
  auto bounded = [this](RequestContext* context,
                        agent::Scope scope) -> asio::awaitable<Result<Resolved>> {
    auto resolving = service.resolve(*context, scope, agent::Protocol::Http, 8080);
    co_return co_await context->run(std::move(resolving));
  };
  auto together = [&](const agent::Scope& scope, int n, int short_lived) {
    std::vector<std::unique_ptr<RequestContext>> contexts;
    // Sized up front because the completion handlers keep references to its elements; growing the
    // vector later would move them. The contexts sit behind unique_ptr for the same reason.
    std::vector<std::promise<Result<Resolved>>> done(n);
    for (int i = 0; i < n; ++i) {
      // Sleeps once, before the first short-lived caller: with n = 20 and short_lived = 2 that is
      // i = 18. With short_lived = 0 the index never reaches n, so there is no pause.
      if (i == n - short_lived) std::this_thread::sleep_for(20ms);
      contexts.push_back(std::make_unique<RequestContext>(i < n - short_lived ? 10s : 30ms));
      asio::co_spawn(runner.executor(), qor::testing::framed(bounded, contexts[i].get(), scope),
                     [&promise = done[i]](std::exception_ptr, Result<Resolved> r) {
                       promise.set_value(std::move(r));
                     });
    }
    std::vector<Result<Resolved>> out;
    // Blocks the test thread until each resolution has answered, so the contexts and promises are
    // not destroyed while a coroutine still uses them.
    for (auto& d : done) out.push_back(d.get_future().get());
    return out;
  };
  constexpr int kRounds = 10;
  constexpr int kAtOnce = 20;
  for (int round = 0; round < kRounds; ++round) {
    auto scope = test::sample_scope();
    // A scope of its own for each round, so no round can join or reuse the activation of an
    // earlier one.
    scope.binding_id = "b-" + std::to_string(round);
    calls = 0;
    // Every third round the first activation fails: it is answered to its
    // own caller only, and one of the others activates again.
    const bool failing = round % 3 == 1;
    // Rounds 1, 4 and 7 fail their first activation, rounds 2, 5 and 8 have two short-lived
    // callers, and rounds 0, 3, 6 and 9 have neither.
    fail_first = failing ? 1 : 0;
    // Every third round two of them cannot wait that long.
    const int short_lived = round % 3 == 2 ? 2 : 0;
    const auto results = together(scope, kAtOnce, short_lived);
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kAtOnce));
    int ok = 0;
    int not_ready = 0;
    int timed_out = 0;
    for (const auto& r : results) {
      if (r) {
        ++ok;
        EXPECT_EQ(r->target.binding.scope, scope) << "round " << round;
        EXPECT_EQ(r->port, 8080);
      } else if (r.error().kind() == ErrorKind::NotReady) {
        ++not_ready;
      } else {
        EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "read or request admission timed out"))
            << "round " << round;
        ++timed_out;
      }
    }
    // Expected per round of 20: a plain one has 1 call and 20 successes; a failing one has 2
    // calls, 1 NotReady and 19 successes; a short-lived one has 1 call, 2 timeouts and 18
    // successes.
    EXPECT_EQ(calls.load(), failing ? 2 : 1) << "round " << round;
    EXPECT_EQ(not_ready, failing ? 1 : 0) << "round " << round;
    EXPECT_EQ(timed_out, short_lived) << "round " << round;
    EXPECT_EQ(ok, kAtOnce - not_ready - timed_out) << "round " << round;
  }
  // Once done, nothing is held: the same scope activates again.
  calls = 0;
  RequestContext context(qor::testing::scaled(10s));
  ASSERT_TRUE(runner.run(resolve(&context, test::sample_scope(), 8080)));
  EXPECT_EQ(calls.load(), 1);
  // Resolutions with an expected generation or past the cache each go on
  // their own.
  calls = 0;
  auto scope = test::sample_scope();
  auto retries = [&]() {
    RequestContext a(qor::testing::scaled(10s)), b(qor::testing::scaled(10s));
    std::promise<Result<Resolved>> pa, pb;
    asio::co_spawn(runner.executor(), retry(&a, scope),
                   [&pa](std::exception_ptr, Result<Resolved> r) { pa.set_value(std::move(r)); });
    asio::co_spawn(runner.executor(), retry(&b, scope),
                   [&pb](std::exception_ptr, Result<Resolved> r) { pb.set_value(std::move(r)); });
    // Both futures are awaited before the lambda returns, since the contexts and promises are its
    // locals and the coroutines refer to them.
    return int(pa.get_future().get().has_value()) + int(pb.get_future().get().has_value());
  };
  EXPECT_EQ(retries(), 2);
  // Two retries of one scope make two activations, where plain resolutions arriving together would
  // have made one.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(ManagedTest, PreparedBindingIsChecked) {
  const auto scope = test::sample_scope();
  const agent::launch::LaunchConfig launch{"v1", {{"API_KEY", "k"}}};
  const activator::Parameters parameters{{"workspace", "w"}};
  auto prepare = [&](RequestContext* c) -> asio::awaitable<Result<agent::AgentBinding>> {
    co_return co_await service.prepare_binding(*c, scope, launch, parameters);
  };
  // The sample binding does not carry the requested parameters, so they are copied in: the service
  // compares them as part of the binding's identity.
  control->on_prepare = [&](const agent::Scope& s) -> Result<agent::AgentBinding> {
    auto b = test::sample_binding(s);
    b.parameters = parameters;
    return b;
  };
  RequestContext context(qor::testing::scaled(10s));
  ASSERT_TRUE(runner.run(prepare(&context)));
  EXPECT_TRUE(context.progress().may_have_written());
  const Error mismatch(ErrorKind::Unavailable, "prepared binding identity mismatch");
  control->on_prepare = [&](const agent::Scope& s) -> Result<agent::AgentBinding> {
    return test::sample_binding(s);  // parameters missing
  };
  EXPECT_EQ(runner.run(prepare(&context)).error(), mismatch);
  // The parameters match this time, so the Deleting phase alone causes the mismatch.
  control->on_prepare = [&](const agent::Scope& s) -> Result<agent::AgentBinding> {
    auto b = test::sample_binding(s);
    b.parameters = parameters;
    b.phase = agent::BindingPhase::Deleting;
    return b;
  };
  EXPECT_EQ(runner.run(prepare(&context)).error(), mismatch);
}

// A page size of 0 is refused with Invalid before the control's page is used. The lambda captures
// `query` by reference, so the size of 100 set later applies to the second call.
TEST_F(ManagedTest, ListingIsValidatedFirst) {
  activator::BindingList query{"tenant-a", "coder", "2.1", 0, std::nullopt};
  auto list = [&](RequestContext* c) -> asio::awaitable<Result<activator::BindingPage>> {
    co_return co_await service.list_bindings(*c, query);
  };
  RequestContext context(qor::testing::scaled(10s));
  EXPECT_EQ(runner.run(list(&context)).error(),
            Error(ErrorKind::Invalid, "invalid AgentBinding page size or token"));
  query.page_size = 100;
  EXPECT_TRUE(runner.run(list(&context)));
}

}  // namespace
}  // namespace qor::agent_api::managed
