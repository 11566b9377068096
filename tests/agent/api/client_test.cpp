/*
 * Tests the Activator client over real loopback connections: where it sends a call, what it sends,
 * when it tries another instance and how it turns answers into results. Small coroutine helpers
 * wrap the client's methods so that the runner can drive each to its end. The fakes record
 * requests on their own threads, and the tests read counts and headers from them afterwards. A
 * RequestContext brings the deadline and keeps the mark that a write may have been sent, which
 * outlives the call. The same transport failure is reported as Unavailable for a read and as
 * OutcomeUnknown for a write once the request may have arrived.
 */
#include "agent/api/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <set>

#include "agent/core/activator.hpp"
#include "testing/certs/certs.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/agent/api/activator_fake.hpp"
#include "tests/agent/api/fixtures.hpp"
#include "tests/agent/api/request_peer.hpp"
#include "tests/agent/api/runner.hpp"

namespace qor::agent_api::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using agent::Error;
using agent::ErrorKind;
using test::ActivatorFake;
using test::Reply;
using test::SeenRequest;

// Plaintext is allowed because most fakes speak plain HTTP. Tests of a bad setting start from
// these valid values and spoil one, so that a refusal has a single cause.
ClientSettings settings(std::vector<std::string> urls,
                        std::chrono::nanoseconds timeout = qor::testing::scaled(30s)) {
  ClientSettings s;
  s.urls = std::move(urls);
  s.token = transport::Secret(test::kToken);
  s.timeout = timeout;
  s.allow_plaintext = true;
  return s;
}

std::shared_ptr<ActivatorClient> make_client(
    std::vector<std::string> urls, std::chrono::nanoseconds timeout = qor::testing::scaled(30s)) {
  auto client = ActivatorClient::make(settings(std::move(urls), timeout));
  EXPECT_TRUE(client) << client.error().display();
  return *client;
}

// The mode keeps its default, so the fake sends this body instead of dropping or stalling the
// connection.
Reply answer(std::string body, unsigned status = 200) { return Reply{status, std::move(body)}; }

// The client and scope are taken by value so that the coroutine's frame keeps them alive while it
// is suspended. The context comes by pointer because the test reads its progress afterwards; it
// has to outlive the run.
asio::awaitable<Result<activator::Target>> activate(std::shared_ptr<ActivatorClient> client,
                                                    RequestContext* context, agent::Scope scope) {
  // A named local, not a temporary, so it stays in the frame until the awaited call is done. The
  // strings in the helpers below are held the same way.
  const std::optional<std::string> generation;
  co_return co_await client->activate(*context, scope, generation);
}

asio::awaitable<Result<agent::AgentBinding>> get_binding(std::shared_ptr<ActivatorClient> client,
                                                         RequestContext* context,
                                                         agent::Scope scope) {
  co_return co_await client->binding(*context, scope);
}

// Carries no scope, so there is nothing to rank the instances by; the client rotates over its
// members for such calls.
asio::awaitable<Result<agent::TemplateVersion>> get_template(
    std::shared_ptr<ActivatorClient> client, RequestContext* context) {
  const std::string tenant = "tenant-a", name = "coder", version = "2.1";
  co_return co_await client->template_version(*context, tenant, name, version);
}

asio::awaitable<Result<void>> delete_binding(std::shared_ptr<ActivatorClient> client,
                                             RequestContext* context, agent::Scope scope) {
  co_return co_await client->delete_binding(*context, scope);
}

asio::awaitable<Result<void>> publish(std::shared_ptr<ActivatorClient> client,
                                      RequestContext* context) {
  const std::string tenant = "tenant-a";
  const auto tv = test::sample_template();
  co_return co_await client->publish(*context, tenant, tv);
}

asio::awaitable<Result<activator::BindingPage>> list(std::shared_ptr<ActivatorClient> client,
                                                     RequestContext* context,
                                                     activator::BindingList query) {
  co_return co_await client->list_bindings(*context, query);
}

// A binding id whose scope ranks `first` (an origin) first among `urls`.
agent::Scope scope_ranking_first(const std::vector<std::string>& urls, const std::string& first) {
  // The url doubles as the id, just as in the client's members, so the ranking worked out here is
  // the one the client will use. The urls must therefore already be in normalised form.
  std::vector<agent::discovery::ActivatorEndpoint> endpoints;
  for (const auto& u : urls) endpoints.push_back({u, u});
  // The order depends on the scope, so binding ids b-0, b-1 and so on are tried until one puts the
  // wanted instance in front.
  for (int i = 0; i < 1000; ++i) {
    auto scope = test::sample_scope("b-" + std::to_string(i));
    if (agent::discovery::ranked_endpoints(scope, endpoints).front().id == first) return scope;
  }
  // Marks the test as failed without stopping it; the scope returned next only gives the caller
  // something to go on with.
  ADD_FAILURE() << "no scope ranks " << first << " first";
  return test::sample_scope();
}

class ActivatorClientTest : public ::testing::Test {
 protected:
  test::Runner runner;
};

TEST(ActivatorClientBuild, RefusesBadSettings) {
  const struct {
    ClientSettings settings;
    const char* message;
  } cases[] = {
      {[] {
         auto s = settings({"http://127.0.0.1:1"});
         // One byte short of the minimum of 32.
         s.token = transport::Secret(std::string(31, 'x'));
         return s;
       }(),
       "service token must contain at least 32 bytes and no newlines"},
      {[] {
         auto s = settings({"http://127.0.0.1:1"});
         // Long enough at 41 bytes, so the newline alone causes the refusal. A newline in the
         // token would break the authorization header it is sent in.
         s.token = transport::Secret(std::string(40, 'x') + "\n");
         return s;
       }(),
       "service token must contain at least 32 bytes and no newlines"},
      {settings({"http://127.0.0.1:1"}, 0s), "Activator addresses and positive timeout required"},
      {settings({}), "Activator addresses and positive timeout required"},
      {[] {
         auto s = settings({"http://127.0.0.1:1"});
         // The address is the one the other cases use; without this permission its http scheme is
         // what gets it refused.
         s.allow_plaintext = false;
         return s;
       }(),
       "service URL must be a permitted HTTP(S) origin without credentials"},
      {settings({"https://a.test/path"}),
       "service URL must be a permitted HTTP(S) origin without credentials"},
      {settings({"not a url"}), "invalid service URL"},
      {settings({"https://a.test/", "https://a.test:443"}),
       "duplicate Activator instance id or address"},
      {[] {
         auto s = settings({"https://a.test"});
         // The address is a valid https origin, which leaves the PEM text as the only thing to
         // refuse.
         s.root_ca_pem = "not a certificate";
         return s;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    auto client = ActivatorClient::make(c.settings);
    // Stops the test here on a client that was built, since there would be no error to read below.
    ASSERT_FALSE(client) << (c.message ? c.message : "bad PEM");
    EXPECT_EQ(client.error().kind(), ErrorKind::Invalid);
    if (c.message) {
      EXPECT_EQ(client.error().message(), c.message);
    }
  }
}

TEST(ActivatorClientBuild, MembersAreNormalisedOriginsInOrder) {
  auto client = ActivatorClient::make(
      settings({"https://B.test:443/", "https://a.test:8443", "http://c.test:80"}));
  ASSERT_TRUE(client) << client.error().display();
  const auto members = (*client)->members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].url, "http://c.test");
  EXPECT_EQ(members[1].url, "https://a.test:8443");
  EXPECT_EQ(members[2].url, "https://b.test");
  // The id used for ranking is the normalised origin itself, so two clients given the same
  // addresses in different spellings or order agree on the ids.
  for (const auto& m : members) EXPECT_EQ(m.id, m.url);
}

// Checks one activation byte for byte on the wire, then the deadline header twice: once with the
// context as the tighter limit and once with the client's timeout.
TEST_F(ActivatorClientTest, SendsPathHeadersDeadlineAndBody) {
  const auto scope = test::sample_scope();
  const auto binding = test::sample_binding(scope);
  const std::vector<agent::Service> services = test::sample_template().service;
  ActivatorFake fake(
      [&](const SeenRequest&) { return answer(test::target_text(binding, services)); });
  auto client = make_client({fake.url()}, qor::testing::scaled(30s));
  // Two seconds on a quiet machine.
  const auto two = std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(2s));
  RequestContext context(two);
  // Read after the context was made, so the context's deadline can lie slightly before this time
  // plus two seconds; the lower bound below leaves room for that.
  const auto before = agent::unix_time_millis().value();
  auto r = runner.run(activate(client, &context, scope));
  const auto after = agent::unix_time_millis().value();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->binding, binding);
  EXPECT_EQ(r->service, services);
  // Activation counts as a write, and the mark stays even though the answer arrived and was good.
  EXPECT_TRUE(context.progress().may_have_written());

  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& request = seen[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/internal/qor/v1/bindings/activate");
  EXPECT_EQ(request.body,
            (agent::activator::ActivationRequest{scope, std::nullopt, false}.to_text()));
  EXPECT_TRUE(request.body.ends_with(",\"expected_generation\":null,\"bypasscache\":false}"))
      << request.body;
  // The whole set of names is compared, so a header added by the client or its HTTP library fails
  // the test. The fake stores names in lower case.
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  // Nothing of our own beyond these: no request id, no trace context.
  EXPECT_EQ(names, (std::set<std::string>{"authorization", "content-length", "content-type", "host",
                                          "x-qor-deadline-ms"}));
  EXPECT_EQ(request.headers.at("authorization"), "Bearer " + test::kToken);
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  // The earlier of the context's deadline (2 s) and the client's timeout (30 s).
  const auto deadline = std::stoull(request.headers.at("x-qor-deadline-ms"));
  // Allows 55 ms in all. With `before` at 1,000,000 and an unscaled two seconds, the header must
  // be at least 1,001,945; rounding and the time between making the context and reading the clock
  // use up the slack.
  EXPECT_GE(deadline + 5, before + two.count() - 50);
  // Needs no slack: the request left before `after` was read, with at most two seconds remaining.
  EXPECT_LE(deadline, after + two.count());

  // The client's timeout bounds a longer context.
  const auto one = std::chrono::duration_cast<std::chrono::milliseconds>(qor::testing::scaled(1s));
  auto short_client = make_client({fake.url()}, one);
  RequestContext long_context(60s);
  r = runner.run(activate(short_client, &long_context, scope));
  ASSERT_TRUE(r);
  const auto bounded = std::stoull(fake.seen().back().headers.at("x-qor-deadline-ms"));
  // The clock is read after the call, so the bound is never too tight. A header built from the
  // context's 60 s would be far above it.
  EXPECT_LE(bounded, agent::unix_time_millis().value() + one.count());
}

TEST_F(ActivatorClientTest, FailsOverOnlyWhenConnectingFails) {
  // Echoes the scope it was asked about, because the client refuses a binding for any other scope.
  // One fake can thus serve the different scopes used below.
  ActivatorFake live([](const SeenRequest& r) {
    return answer(test::binding_text(test::sample_binding(
        agent::read_scope(nlohmann::json::parse(r.body)["scope"].dump()).value())));
  });
  const auto dead = test::refused_url();
  const std::vector<std::string> urls{dead, live.url()};
  auto client = make_client(urls);

  // The dead instance ranks first: the call moves on to the live one.
  const auto scope = scope_ranking_first(urls, dead);
  RequestContext context(qor::testing::scaled(10s));
  auto r = runner.run(get_binding(client, &context, scope));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(live.count(), 1u);
  // A read leaves no mark although it reached the live instance: repeating it cannot change
  // anything.
  EXPECT_FALSE(context.progress().may_have_written());

  // One instance only: no second attempt. A write stays marked.
  auto lone = make_client({dead});
  RequestContext writer(qor::testing::scaled(10s));
  auto w = runner.run(delete_binding(lone, &writer, scope));
  // The error is Unavailable and not OutcomeUnknown because no connection was made, yet the
  // context still carries the write mark.
  EXPECT_EQ(w.error(), Error(ErrorKind::Unavailable, "Activator connection failed"));
  EXPECT_TRUE(writer.progress().may_have_written());

  // Two refusing instances ranked first: the third is never tried.
  const auto dead2 = test::refused_url();
  const std::vector<std::string> three{dead, dead2, live.url()};
  auto client3 = make_client(three);
  // Looks for a scope that ranks the live instance last, which puts both refusing ones ahead of
  // it.
  agent::Scope last_ranked;
  std::vector<agent::discovery::ActivatorEndpoint> endpoints;
  for (const auto& m : client3->members()) endpoints.push_back(m);
  for (int i = 0; i < 1000; ++i) {
    auto s = test::sample_scope("x-" + std::to_string(i));
    if (agent::discovery::ranked_endpoints(s, endpoints).back().url == live.url()) {
      last_ranked = s;
      break;
    }
  }
  RequestContext third(qor::testing::scaled(10s));
  r = runner.run(get_binding(client3, &third, last_ranked));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "Activator connection failed"));
  // Still the one request from the first case. A call makes at most two connection attempts, so a
  // third instance does not help even if it is up.
  EXPECT_EQ(live.count(), 1u);
}

TEST_F(ActivatorClientTest, AnyAnswerIsFinal) {
  const std::string busy = R"({"kind":"unavailable","message":"activator busy"})";
  // Both fakes give the same answer, so the test does not depend on which ranks first; the sum of
  // their counts shows that just one was asked.
  ActivatorFake a([&](const SeenRequest&) { return answer(busy, 503); });
  ActivatorFake b([&](const SeenRequest&) { return answer(busy, 503); });
  auto client = make_client({a.url(), b.url()});
  RequestContext context(qor::testing::scaled(10s));
  auto r = runner.run(activate(client, &context, test::sample_scope()));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "activator busy"));
  EXPECT_EQ(a.count() + b.count(), 1u);

  // A connection dropped after the request went out: not retried elsewhere;
  // a write may have happened.
  ActivatorFake c([](const SeenRequest&) { return Reply{200, "", Reply::Mode::Drop}; });
  // Drop closes the connection after the request was read in full, so the instance may have acted
  // on it. That is what separates this from a refused connection, where trying the next instance
  // is harmless.
  ActivatorFake d([](const SeenRequest&) { return Reply{200, "", Reply::Mode::Drop}; });
  auto dropping = make_client({c.url(), d.url()});
  RequestContext writer(qor::testing::scaled(10s));
  r = runner.run(activate(dropping, &writer, test::sample_scope()));
  EXPECT_EQ(r.error(), Error(ErrorKind::OutcomeUnknown, "Activator response unavailable"));
  EXPECT_EQ(c.count() + d.count(), 1u);
  RequestContext reader(qor::testing::scaled(10s));
  auto g = runner.run(get_binding(dropping, &reader, test::sample_scope()));
  // The same dropped connection as above, but for a read: nothing can have changed, so the outcome
  // is not in doubt.
  EXPECT_EQ(g.error(), Error(ErrorKind::Unavailable, "Activator response unavailable"));
  // The counts run on from the write: one request from it and one from this read, with no retry
  // for either.
  EXPECT_EQ(c.count() + d.count(), 2u);
}

TEST_F(ActivatorClientTest, TimeRunningOutIsNotAConnectFailure) {
  ActivatorFake stall([](const SeenRequest&) { return Reply{200, "", Reply::Mode::Stall}; });
  ActivatorFake other([](const SeenRequest&) { return answer("null"); });
  auto client = make_client({stall.url(), other.url()});
  // The stalling instance has to rank first. Otherwise `other` could be asked first and its zero
  // count would say nothing about failing over.
  const auto scope = scope_ranking_first({stall.url(), other.url()}, stall.url());
  // The fake holds the connection until it is stopped, so the context's 300 ms is what ends the
  // call.
  RequestContext writer(300ms);
  auto r = runner.run(delete_binding(client, &writer, scope));
  EXPECT_EQ(r.error(), Error(ErrorKind::OutcomeUnknown, "Activator response unavailable"));
  EXPECT_EQ(other.count(), 0u);

  // No time left: nothing is sent and nothing is marked.
  auto expired = request::RequestContextPeer::context_until(RequestContext::clock::now() - 1ms);
  r = runner.run(delete_binding(client, &expired, scope));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "Activator connection deadline expired"));
  EXPECT_FALSE(expired.progress().may_have_written());
  // The one request is the stalled delete; the expired one added none.
  EXPECT_EQ(stall.count(), 1u);
}

TEST_F(ActivatorClientTest, AnswerBodyLimitIsOneMebibyte) {
  // Atomic because the handler reads them on the fake's threads while the test changes them
  // between calls.
  std::atomic<std::size_t> size{kResponseLimit};
  std::atomic<unsigned> status{200};
  const std::string tv = test::template_text(test::sample_template());
  ActivatorFake fake([&](const SeenRequest&) {
    std::string body = tv;
    // Pads the template with spaces to exactly the wanted size, so the body still decodes and its
    // length alone decides between success and failure.
    body.resize(size.load(), ' ');  // white space after the value is allowed
    return answer(body, status.load());
  });
  auto client = make_client({fake.url()});
  RequestContext context(qor::testing::scaled(10s));
  auto r = runner.run(get_template(client, &context));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, test::sample_template());

  // One byte over the limit is enough to refuse the same template that was accepted just before.
  size = kResponseLimit + 1;
  r = runner.run(get_template(client, &context));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "Activator response exceeds size limit"));
  // Error answers are limited too, and the size is checked before the body is decoded: otherwise
  // this would be an invalid error response.
  status = 500;
  r = runner.run(get_template(client, &context));
  EXPECT_EQ(r.error(), Error(ErrorKind::Unavailable, "Activator response exceeds size limit"));
  // For a write the same failure is outcome-unknown.
  RequestContext writer(qor::testing::scaled(10s));
  auto p = runner.run(publish(client, &writer));
  EXPECT_EQ(p.error(), Error(ErrorKind::OutcomeUnknown, "Activator response exceeds size limit"));
}

TEST_F(ActivatorClientTest, ScopelessCallsRotateOverTheSortedMembership) {
  std::vector<std::unique_ptr<ActivatorFake>> fakes;
  std::vector<std::string> urls;
  for (int i = 0; i < 3; ++i) {
    fakes.push_back(std::make_unique<ActivatorFake>(
        [](const SeenRequest&) { return answer(test::template_text(test::sample_template())); }));
    urls.push_back(fakes.back()->url());
  }
  // Addresses are passed in the opposite order to show that the rotation follows the client's
  // sorted members and not the settings.
  std::vector<std::string> reversed(urls.rbegin(), urls.rend());
  auto client = make_client(reversed);
  const auto members = client->members();
  std::vector<std::string> order;
  for (int call = 0; call < 6; ++call) {
    // The fake whose count changed is the one that served the call. Should a call reach two fakes,
    // `order` would grow past six and the size check below would catch it.
    std::vector<std::size_t> before;
    for (auto& f : fakes) before.push_back(f->count());
    RequestContext context(qor::testing::scaled(10s));
    ASSERT_TRUE(runner.run(get_template(client, &context)));
    for (std::size_t i = 0; i < fakes.size(); ++i) {
      if (fakes[i]->count() != before[i]) order.push_back(urls[i]);
    }
  }
  ASSERT_EQ(order.size(), 6u);
  // Six calls go to members 0, 1, 2, 0, 1, 2: the rotation starts at the first and wraps around.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(order[i], members[i % 3].url) << i;
}

TEST_F(ActivatorClientTest, ErrorBodiesAndNullAnswers) {
  // Declared before the fake, whose handler refers to both: locals are destroyed in reverse order,
  // so the server has stopped before they go. The lock is needed because the handler runs on the
  // fake's thread.
  std::mutex mutex;
  Reply next;
  ActivatorFake fake([&](const SeenRequest&) {
    std::lock_guard lock(mutex);
    return next;
  });
  auto set = [&](Reply r) {
    std::lock_guard lock(mutex);
    next = std::move(r);
  };
  auto client = make_client({fake.url()});
  const auto scope = test::sample_scope();
  // Shared by reads and writes, so its write mark says nothing about a single call once a delete
  // has run. The last check uses a fresh context for that reason.
  RequestContext context(qor::testing::scaled(10s));

  set(answer(R"({"kind":"not_found"})", 404));
  // This kind needs no message. The next body has its keys in the other order, which makes no
  // difference either.
  EXPECT_EQ(runner.run(get_binding(client, &context, scope)).error(), Error::not_found());
  set(answer(R"({"message":"taken","kind":"conflict"})", 409));
  EXPECT_EQ(runner.run(get_binding(client, &context, scope)).error(),
            Error(ErrorKind::Conflict, "taken"));
  // A redirection is not followed: its body must be an agent error.
  set(answer("moved", 302));
  EXPECT_EQ(runner.run(get_binding(client, &context, scope)).error(),
            Error(ErrorKind::Unavailable, "invalid Activator error response"));
  set(answer("{\"kind\":\"bogus\",\"message\":\"x\"}", 500));
  EXPECT_EQ(runner.run(delete_binding(client, &context, scope)).error(),
            Error(ErrorKind::OutcomeUnknown, "invalid Activator error response"));
  // Delete and publish accept only null.
  set(answer(""));
  EXPECT_EQ(runner.run(delete_binding(client, &context, scope)).error(),
            Error(ErrorKind::OutcomeUnknown, "invalid Activator response"));
  set(answer("{}"));
  EXPECT_EQ(runner.run(publish(client, &context)).error(),
            Error(ErrorKind::OutcomeUnknown, "invalid Activator response"));
  set(answer(" null\n"));
  // White space around null is accepted, unlike the empty body above or a second value after it
  // below.
  EXPECT_TRUE(runner.run(delete_binding(client, &context, scope)));
  EXPECT_TRUE(runner.run(publish(client, &context)));
  set(answer("null null"));
  EXPECT_FALSE(runner.run(publish(client, &context)));
  // A read's undecodable answer.
  set(answer("{\"binding\":1}"));
  EXPECT_EQ(runner.run(get_binding(client, &context, scope)).error(),
            Error(ErrorKind::Unavailable, "invalid Activator response"));
  // A bad scope never reaches the network.
  const auto before = fake.count();
  agent::Scope bad = scope;
  bad.tenant = "";
  RequestContext fresh(qor::testing::scaled(10s));
  auto r = runner.run(delete_binding(client, &fresh, bad));
  EXPECT_EQ(r.error(), Error(ErrorKind::Invalid,
                             "tenant must be nonempty, at most 512 bytes and contain no control "
                             "characters"));
  EXPECT_EQ(fake.count(), before);
  // The scope is checked before the write is marked, so the caller can tell that nothing was sent.
  EXPECT_FALSE(fresh.progress().may_have_written());
}

// The answers about bindings must be about the bindings asked for.
TEST_F(ActivatorClientTest, AnswersForOtherBindingsAreRefused) {
  const auto scope = test::sample_scope();
  // Handler state as in the test above: locked against the fake's thread and declared before the
  // fake so that it outlives the server.
  std::mutex mutex;
  std::string body;
  ActivatorFake fake([&](const SeenRequest&) {
    std::lock_guard lock(mutex);
    return answer(body);
  });
  auto set = [&](std::string b) {
    std::lock_guard lock(mutex);
    body = std::move(b);
  };
  auto client = make_client({fake.url()});
  RequestContext context(qor::testing::scaled(10s));
  const Error mismatch(ErrorKind::Unavailable, "Activator binding identity mismatch");

  set(test::binding_text(test::sample_binding(scope)));
  EXPECT_TRUE(runner.run(get_binding(client, &context, scope)));
  // Against tenant-a, coder, 2.1 and b-1, each of these differs in a single part, so leaving any
  // one part out of the client's comparison would let a case through.
  for (auto other : {test::sample_scope("b-2"), agent::Scope{"tenant-b", "coder", "2.1", "b-1"},
                     agent::Scope{"tenant-a", "other", "2.1", "b-1"},
                     agent::Scope{"tenant-a", "coder", "2.2", "b-1"}}) {
    set(test::binding_text(test::sample_binding(other)));
    EXPECT_EQ(runner.run(get_binding(client, &context, scope)).error(), mismatch);
  }

  // The query names no binding id, so bindings in a page may differ in that part but must match
  // its first three fields.
  const activator::BindingList query{"tenant-a", "coder", "2.1", 10, std::nullopt};
  auto page = [&](std::vector<agent::Scope> scopes) {
    nlohmann::json out;
    out["bindings"] = nlohmann::json::array();
    for (const auto& s : scopes) out["bindings"].push_back(test::sample_binding(s).to_value());
    out["next_page_token"] = "tok";
    return out.dump();
  };
  set(page({test::sample_scope("b-1"), test::sample_scope("b-2")}));
  auto listed = runner.run(list(client, &context, query));
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->bindings.size(), 2u);
  EXPECT_EQ(listed->next_page_token, "tok");
  set(page({test::sample_scope("b-1"), agent::Scope{"tenant-a", "coder", "2.0", "b-2"}}));
  // The first binding fits and the second has version 2.0; one foreign binding refuses the whole
  // page instead of being filtered out.
  EXPECT_EQ(runner.run(list(client, &context, query)).error(), mismatch);
  set(page({agent::Scope{"tenant-b", "coder", "2.1", "b-1"}}));
  EXPECT_EQ(runner.run(list(client, &context, query)).error(), mismatch);
  // The list query itself goes out unchanged.
  EXPECT_EQ(fake.seen().back().body, query.to_text());
  EXPECT_EQ(fake.seen().back().target, "/internal/qor/v1/bindings/list");
}

class ActivatorClientTls : public ActivatorClientTest {
 protected:
  // The chain and the private key are loaded into one server context, which the fake then uses for
  // its connections. Giving the fake no context makes it speak plain HTTP.
  static std::shared_ptr<asio::ssl::context> server_tls(const testing::IssuedCert& cert) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->use_certificate_chain_file(cert.certificate);
    tls->use_private_key_file(cert.private_key, asio::ssl::context::pem);
    return tls;
  }
  // Issues the certificates and holds the CA that the clients are given as their root. A new one
  // is made for each test, as gtest builds the fixture anew.
  testing::TestPki pki;
};

TEST_F(ActivatorClientTls, TrustsOnlyTheConfiguredRoot) {
  const auto scope = test::sample_scope();
  const auto handler = [&](const SeenRequest&) {
    return answer(test::binding_text(test::sample_binding(scope)));
  };
  ActivatorFake trusted(handler, server_tls(pki.issue("activator")));
  // Has the same name as the trusted one and differs in its issuer, so the missing chain to the
  // configured root is what makes the client refuse it.
  ActivatorFake untrusted(handler, server_tls(pki.self_signed("activator")));

  auto with_root = [&](std::string url) {
    auto s = settings({std::move(url)});
    // Plaintext is switched off again, so these calls can succeed over TLS alone.
    s.allow_plaintext = false;
    s.root_ca_pem = testing::TestPki::read(pki.ca_certificate());
    auto client = ActivatorClient::make(std::move(s));
    EXPECT_TRUE(client) << client.error().display();
    return *client;
  };
  RequestContext context(qor::testing::scaled(10s));
  auto ok = runner.run(get_binding(with_root(trusted.url()), &context, scope));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(trusted.seen().at(0).headers.at("authorization"), "Bearer " + test::kToken);

  auto refused = runner.run(get_binding(with_root(untrusted.url()), &context, scope));
  EXPECT_EQ(refused.error(), Error(ErrorKind::Unavailable, "Activator connection failed"));
  // The fake records a request once it has read one. Zero shows that the handshake failed first
  // and the bearer token was not sent to this server.
  EXPECT_EQ(untrusted.count(), 0u);

  // A refused handshake counts as a connect failure: the next instance is tried.
  const std::vector<std::string> both{untrusted.url(), trusted.url()};
  // With the untrusted instance in front, an answer from the trusted one can come only from
  // failing over.
  const auto first_untrusted = scope_ranking_first(both, untrusted.url());
  auto s = settings(both);
  s.root_ca_pem = testing::TestPki::read(pki.ca_certificate());
  auto pair = ActivatorClient::make(std::move(s)).value();
  // Taken before the call because the fake has already served the read above: the count should go
  // from 1 to 2.
  const auto handled = trusted.count();
  auto answered = runner.run(delete_binding(pair, &context, first_untrusted));
  EXPECT_FALSE(answered);  // the binding answer is not null: but it was answered by `trusted`
  EXPECT_EQ(trusted.count(), handled + 1);
}

}  // namespace
}  // namespace qor::agent_api::client
