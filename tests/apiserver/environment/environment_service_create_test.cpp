// Idempotent creates through the environment service against the test control
// plane: what reaches the Coordinator and the nodes, which answers are kept,
// which are left open for a repeat, and how claims and the sweeper behave.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "apiserver/clients/clients.hpp"
#include "control/convert/convention.hpp"
#include "core/error.hpp"
#include "environment_service_fixture.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/environment/environment_service_peer.hpp"

namespace qor::apiserver::testing {
namespace {

using qor::testing::Reply;

// A request that does not decode fails the test but yields an empty one, so the caller's checks
// still run and show what is missing.
control::CreateEnvironmentRequest decoded_create(const qor::testing::RecordedCall& call) {
  auto r = proto::decode<control::CreateEnvironmentRequest>(call.request);
  EXPECT_TRUE(r);
  return r ? *r : control::CreateEnvironmentRequest{};
}

// Deadlines travel as wall-clock Unix milliseconds, so they are compared with the system clock and
// not with the fixture's clock.
std::uint64_t unix_millis_now() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps the limit independent of wall-clock changes. The condition is tested
  // before the time, so one that already holds succeeds whatever the limit.
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST_F(EnvironmentServiceTest, CentralCreateSendsOneCreateWithTheDeadlineAndAnswersRunning) {
  make_service();
  // The service sets the deadline somewhere inside the call, so the readings before and after it
  // bracket the value that was sent.
  const auto before = unix_millis_now();
  // 40 s alone: (40 - 30) + 60 for the initialization call.
  auto answer = create(create_body("env-1", {{"createTimeoutSeconds", 40}}), "r1");
  const auto after = unix_millis_now();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, running(environment_id("env-1"), "r1"));

  auto calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = decoded_create(calls[0]);
  EXPECT_EQ(sent.spec, contract_spec("env-1"));
  EXPECT_EQ(sent.spec->id, environment_id("env-1"));
  EXPECT_EQ(sent.caller, (control::CallerContext{"t1", false}));
  EXPECT_EQ(sent.create_timeout_seconds, 70u);
  EXPECT_EQ(sent.schedule_timeout_seconds, 30u);
  // The millisecond of slack allows for rounding down when times are cut to whole milliseconds.
  EXPECT_GE(sent.deadline_unix_millis, before + 70'000 - 1);
  EXPECT_LE(sent.deadline_unix_millis, after + 70'000);
  EXPECT_FALSE(sent.assignment);
  // The time left until the deadline plus the 3-second grace.
  ASSERT_TRUE(calls[0].timeout());
  // 70 s plus 3 s of grace is 73 s, less what passed before the call left. The window allows up to
  // 2 s for that.
  EXPECT_GT(*calls[0].timeout(), 71s);
  EXPECT_LT(*calls[0].timeout(), 74s);
  // A finished create gives up its claim and its active entry; only the completed answer stays,
  // for repeats under the same key.
  EXPECT_EQ(environment::EnvironmentServicePeer::claim_count(*service_), 0u);
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 0u);
  EXPECT_EQ(environment::EnvironmentServicePeer::completed_count(*service_), 1u);
}

TEST_F(EnvironmentServiceTest, RequestIdLengthIsBoundedBeforeAnyLookup) {
  make_service();
  // 256 characters is the longest id accepted and 257 the shortest refused.
  EXPECT_TRUE(create(create_body("env-1"), std::string(256, 'r')));
  auto refused = create(create_body("env-2"), std::string(257, 'r'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::InvalidArgument);
  EXPECT_EQ(refused.error().message, "request ID too long");
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
  // The contract speaks first, whatever the request id.
  auto invalid = create(create_body("env-3", {{"cpu", 1.5}}), std::string(300, 'r'));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "invalid create request");
}

TEST_F(EnvironmentServiceTest, SameKeyConcurrentlyRunsOneDispatchAndSharesTheAnswer) {
  make_service();
  // Holds the first create open for 300 ms so that the second request arrives while it is still
  // running.
  store_.delay_ms = 300;
  auto a = start_create(create_body("env-1"), "r1");
  auto b = start_create(create_body("env-1"), "r1");
  // The bounded wait comes before get(), which would otherwise block the whole test run if a
  // create never finished.
  ASSERT_EQ(a.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  auto first = a.get();
  auto second = b.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
}

TEST_F(EnvironmentServiceTest, RepeatsUnderOneKeyCompareTheBody) {
  make_service();
  ASSERT_TRUE(create(create_body("env-1", {{"image", "a"}}), "r1"));
  struct Case {
    const char* name;
    nlohmann::json body;
    bool same;
  };
  // The first row differs from the original only in text: parsed, it is the same JSON value, so
  // the comparison must not depend on spacing or member order. An added member counts as a
  // difference just like a changed one.
  const Case cases[] = {
      {"member order only", nlohmann::json::parse(R"({ "image" : "a",  "name":"env-1" })"), true},
      {"one changed value", create_body("env-1", {{"image", "b"}}), false},
      {"one added member", create_body("env-1", {{"image", "a"}, {"cpu", 1000}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = create(c.body, "r1");
    if (c.same) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, running(environment_id("env-1"), "r1"));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().code, StatusCode::AlreadyExists);
      EXPECT_EQ(answer.error().message, "request ID reused with different arguments");
    }
  }
  // Neither the matching repeat nor the refused ones sent anything: the single create is the one
  // from the start of the test.
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
  // Another tenant's key is another create.
  EXPECT_FALSE(create(create_body("env-1", {{"image", "b"}}), "r1", "t2"));
}

TEST_F(EnvironmentServiceTest, OutcomeUnknownIsNotKeptAndTheRepeatAsksTheCoordinatorFirst) {
  make_service();
  // An Unavailable reply does not tell whether the create took effect, so it must not become the
  // stored answer of the key.
  plane_.enqueue(kCreatePath, Reply::failure(14, "node went away"));
  auto first = create(create_body("env-1"), "r1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, StatusCode::Unavailable);
  EXPECT_EQ(first.error().message, "node went away");
  // The operation stays open and keeps its deadline for the repeat, while its claim is released so
  // that the repeat is not held up.
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 1u);
  EXPECT_EQ(environment::EnvironmentServicePeer::completed_count(*service_), 0u);
  EXPECT_EQ(environment::EnvironmentServicePeer::claim_count(*service_), 0u);
  // Lookups made so far are counted, so that the element at this index is the first one belonging
  // to the repeat.
  const auto gets_before = plane_.calls(kGetPath).size();

  auto second = create(create_body("env-1"), "r1");
  ASSERT_TRUE(second) << second.error().message;
  auto creates = plane_.calls(kCreatePath);
  ASSERT_EQ(creates.size(), 2u);
  // Same operation: same deadline.
  EXPECT_EQ(decoded_create(creates[0]).deadline_unix_millis,
            decoded_create(creates[1]).deadline_unix_millis);
  // The replay's first lookup went to the Coordinator, before the create.
  auto gets = plane_.calls(kGetPath);
  // Guards the index below: without a new lookup there would be no such element.
  ASSERT_GT(gets.size(), gets_before);
  EXPECT_LT(gets[gets_before].received, creates[1].received);
}

TEST_F(EnvironmentServiceTest, TypedFailuresAreFinalAndPlainTransientOnesAreNot) {
  make_service();
  // This failure carries the same code, 4, as the plain row below. What sets it apart are the
  // details the conversion adds, so those must reach the service unchanged.
  const auto typed =
      control::convert::status(core::Error::deadline_exceeded("start took too long"));
  struct Case {
    const char* name;
    Reply reply;
    bool cached;
  };
  const Case cases[] = {
      {"typed deadline failure", Reply::failure(4, typed.message, typed.details), true},
      {"plain deadline exceeded", Reply::failure(4, "slow"), false},
      {"internal", Reply::failure(13, "oops"), false},
      {"invalid argument", Reply::failure(3, "bad image"), true},
      {"resource exhausted", Reply::failure(8, "capacity unavailable"), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id and key for each row keeps an operation left open by one row out of the next.
    const std::string id = "env-" + std::to_string(++n);
    plane_.clear_calls();
    // Only one failing reply is queued. A repeat that is dispatched gets the plane's normal answer
    // and succeeds, which tells it apart from a replayed failure.
    plane_.enqueue(kCreatePath, c.reply);
    auto first = create(create_body(id), id);
    ASSERT_FALSE(first);
    auto repeat = create(create_body(id), id);
    if (c.cached) {
      EXPECT_EQ(repeat, first);
      EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
    } else {
      EXPECT_TRUE(repeat);
      EXPECT_EQ(plane_.calls(kCreatePath).size(), 2u);
    }
  }
}

TEST_F(EnvironmentServiceTest, SecondKeyForOneIdWaitsAndAnswersFromTheRecord) {
  make_service();
  store_.delay_ms = 500;
  auto a = start_create(create_body("env-1"), "r1");
  // The second key starts only after the first create has reached the control plane, so the first
  // one surely holds the claim on the id.
  ASSERT_TRUE(plane_.wait_for_calls(kCreatePath, 1, qor::testing::scaled(30s)));
  auto b = start_create(create_body("env-1"), "r2");
  ASSERT_EQ(a.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  EXPECT_EQ(a.get(), running(environment_id("env-1"), "r1"));
  auto second = b.get();
  ASSERT_TRUE(second) << second.error().message;
  // The environment is the one the first key made, but the answer carries the second caller's own
  // request id.
  EXPECT_EQ(*second, running(environment_id("env-1"), "r2"));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
  EXPECT_EQ(environment::EnvironmentServicePeer::claim_count(*service_), 0u);
}

TEST_F(EnvironmentServiceTest, SecondKeyWithOtherArgumentsIsRefusedOnceTheFirstFinished) {
  make_service();
  store_.delay_ms = 300;
  // This create is held for 300 ms and the other key asks for image "b" meanwhile, so the two meet
  // on one id while the first is still open.
  auto a = start_create(create_body("env-1", {{"image", "a"}}), "r1");
  ASSERT_TRUE(plane_.wait_for_calls(kCreatePath, 1, qor::testing::scaled(30s)));
  auto b = start_create(create_body("env-1", {{"image", "b"}}), "r2");
  ASSERT_EQ(b.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  ASSERT_EQ(a.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  // The conflict touches only the second key; the first create still succeeds.
  EXPECT_TRUE(a.get());
  auto refused = b.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, StatusCode::AlreadyExists);
  EXPECT_EQ(refused.error().message, "environment create in progress with different arguments");
}

TEST_F(EnvironmentServiceTest, SecondKeyCreatesItselfWhenTheFirstMadeNothing) {
  make_service();
  // The first key's create is refused for good; the environment never
  // existed, so the waiting key must not keep "not found" as its answer.
  Reply refused = Reply::failure(3, "bad image");
  // The delay keeps the refusal back for 300 ms, long enough for the second key to start waiting
  // behind the first.
  refused.delay = 300ms;
  plane_.enqueue(kCreatePath, refused);
  auto a = start_create(create_body("env-1"), "r1");
  ASSERT_TRUE(plane_.wait_for_calls(kCreatePath, 1, qor::testing::scaled(30s)));
  auto b = start_create(create_body("env-1"), "r2");
  ASSERT_EQ(a.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  ASSERT_EQ(b.wait_for(qor::testing::scaled(30s)), std::future_status::ready);
  EXPECT_FALSE(a.get());
  auto second = b.get();
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, running(environment_id("env-1"), "r2"));
  // One create from each key: the refused one, then the one the second key sent after its wait
  // ended with no environment to answer from.
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 2u);
}

TEST_F(EnvironmentServiceTest, HeldCreateHitsItsTimeLimitAndTheCallIsCancelled) {
  make_service();
  // A minute is far beyond the one-second limit given below, so the control plane cannot answer in
  // time.
  store_.delay_ms = 60'000;
  auto answer = create_within(create_body("env-1"), "r1", {1, 30});
  ASSERT_FALSE(answer);
  // The call's grpc-timeout ends at the same instant as the service's limit,
  // so the service's DEADLINE_EXCEEDED, the channel's, or the server's
  // CANCELLED may report it; every one of them leaves the outcome open.
  EXPECT_TRUE(answer.error().code == StatusCode::DeadlineExceeded ||
              answer.error().code == StatusCode::Cancelled)
      << answer.error().message;
  // An answer that is not final is not stored, which is why the operation is still active at the
  // end.
  EXPECT_FALSE(es::is_final_answer(answer));
  // The server may notice the cancellation a little after the client has its answer, so the record
  // is polled.
  EXPECT_TRUE(eventually([&] {
    auto calls = plane_.calls(kCreatePath);
    return calls.size() == 1 && calls[0].cancelled;
  }));
  EXPECT_EQ(environment::EnvironmentServicePeer::claim_count(*service_), 0u);
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 1u);  // open for a repeat
}

TEST_F(EnvironmentServiceTest, AbandonedCreateReleasesItsClaim) {
  make_service();
  store_.delay_ms = 60'000;
  using namespace asio::experimental::awaitable_operators;
  // The lambda has a name because its coroutine reads this through the closure, which must live
  // until run() returns.
  auto abandon = [this]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    nlohmann::json body = create_body("env-1");
    std::string request_id = "r1";
    control::CallerContext caller{"t1", false};
    CallContext context;
    // When the timer wins after 300 ms, the operator cancels the create while it waits for the
    // control plane. Index 1 confirms that it was cut off and did not finish.
    auto raced = co_await (service_->create_request(std::move(context), std::move(body),
                                                    std::move(request_id), std::move(caller)) ||
                           timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(run(abandon()));
  // The claim has to go even though the coroutine never reached an answer; the operation stays
  // open, since the create may still take effect.
  EXPECT_EQ(environment::EnvironmentServicePeer::claim_count(*service_), 0u);
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 1u);

  // Another key for the same id dispatches at once instead of waiting.
  store_.delay_ms = 0;
  // With a claim left behind, this second key would wait for a create that nobody is running any
  // more.
  auto other = create(create_body("env-1"), "r2");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(*other, running(environment_id("env-1"), "r2"));
}

TEST_F(EnvironmentServiceTest, RepeatAfterThePassedDeadlineAnswersFromTheRecord) {
  make_service();
  // Stands for an answer lost on the way: the caller sees a failure, while the environment may
  // exist all the same.
  plane_.enqueue(kCreatePath, Reply::failure(14, "lost"));
  ASSERT_FALSE(create_within(create_body("env-1"), "r1", {1, 30}));
  // The first attempt did land after all.
  auto landed = record(environment_id("env-1"));
  landed.spec = contract_spec("env-1");
  // The record goes directly into the plane's store with the spec the same body translates to, so
  // a lookup finds a match for the repeat.
  store_.put(landed);
  // Past the deadline and its grace.
  std::this_thread::sleep_for(4200ms);
  auto repeat = create_within(create_body("env-1"), "r1", {1, 30});
  ASSERT_TRUE(repeat) << repeat.error().message;
  EXPECT_EQ(*repeat, running(environment_id("env-1"), "r1"));
  // Still the one create from the first attempt: the repeat was answered from the record alone.
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);

  // Nothing found: refused without sending a create.
  plane_.enqueue(kCreatePath, Reply::failure(14, "lost"));
  ASSERT_FALSE(create_within(create_body("env-2"), "r2", {1, 30}));
  // One second of deadline and three of grace end after 4 s, so 4.2 s is past both. It is slept in
  // real time.
  std::this_thread::sleep_for(4200ms);
  auto missing = create_within(create_body("env-2"), "r2", {1, 30});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "create deadline exceeded during ownership lookup");
  // One create for each id, both from the first attempts; the late repeats added none.
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 2u);
}

TEST_F(EnvironmentServiceTest, SweeperDropsIdleUnknownCreatesAfterTheRetention) {
  es::ServiceSettings settings;
  settings.create_unknown_retention = 30s;
  // Two times are at work: the sweeper wakes every 20 ms of real time, but the age of an operation
  // is measured on the fixture's clock.
  make_service(settings, 20ms);
  plane_.enqueue(kCreatePath, Reply::failure(14, "lost"));
  ASSERT_FALSE(create(create_body("env-1"), "r1"));
  ASSERT_TRUE(create(create_body("env-2"), "r2"));  // finished: not the sweeper's
  clock_.advance(29s);
  // Five sweep periods of real time, enough for the sweeper to look at an operation that is 29 s
  // old and leave it.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 1u);
  // The age is now exactly 30 s and the operation is dropped, so reaching the retention is enough.
  clock_.advance(1s);
  EXPECT_TRUE(eventually(
      [&] { return environment::EnvironmentServicePeer::active_count(*service_) == 0; }));
  // The finished create of env-2 is held apart from the open ones and outlives the sweep.
  EXPECT_EQ(environment::EnvironmentServicePeer::completed_count(*service_), 1u);
  // After the sweep the key is new again: a fresh create with a new deadline.
  ASSERT_TRUE(create(create_body("env-1"), "r1"));
}

// The owner's stop joins the sweeper: once it returns, an open create past
// its retention stays, as no sweep runs any more.
TEST_F(EnvironmentServiceTest, StoppingJoinsTheSweeper) {
  es::ServiceSettings settings;
  settings.create_unknown_retention = 30s;
  make_service(settings, 10ms);
  plane_.enqueue(kCreatePath, Reply::failure(14, "lost"));
  ASSERT_FALSE(create(create_body("env-1"), "r1"));
  EXPECT_TRUE(run(service_->stop_within(qor::testing::scaled(10s))));
  // One second beyond the retention, so a sweeper still running would drop the operation during
  // the sleep below.
  clock_.advance(31s);
  std::this_thread::sleep_for(200ms);  // twenty periods
  EXPECT_EQ(environment::EnvironmentServicePeer::active_count(*service_), 1u);
  // Stopping a second time also succeeds, so an owner may repeat the call.
  EXPECT_TRUE(run(service_->stop_within(qor::testing::scaled(10s))));
}

TEST_F(EnvironmentServiceTest, SweeperEndsWithTheService) {
  make_service({}, 10ms);
  // A sweeper that kept a strong reference to the service would keep it alive after the reset, and
  // the weak pointer would not expire.
  std::weak_ptr<es::EnvironmentService> weak = service_;
  service_.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(EnvironmentServiceTest, ExistingEnvironmentIsAnsweredWithoutACreate) {
  make_service();
  // The record is placed in the link under the id that t1's body will give, but with t2 as its
  // owner.
  auto published_elsewhere = owner(published(environment_id("env-9"), "t2"));
  ASSERT_TRUE(run(link_->put_owner(published_elsewhere)));
  auto taken = create(create_body("env-9"), "r1");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, StatusCode::AlreadyExists);
  EXPECT_EQ(taken.error().message, "environment name is already owned by another tenant");
  // The lookup alone settles the conflict, so the refusal costs no create at the Coordinator.
  EXPECT_TRUE(plane_.calls(kCreatePath).empty());
}

TEST_F(EnvironmentServiceTest, LocalFirstAlternatesNodesAndFallsBackToTheCoordinator) {
  make_local_first_service({"a", "b"});

  // Three creates over two nodes show the turn going round: a, b, then a again.
  for (int i = 0; i < 3; ++i) {
    auto answer = create(create_body("env-" + std::to_string(i)), "r" + std::to_string(i));
    ASSERT_TRUE(answer) << answer.error().message;
  }
  auto local = plane_.calls(kLocalCreatePath);
  ASSERT_EQ(local.size(), 3u);
  std::vector<std::string> sessions;
  for (const auto& c : local) {
    auto r = proto::decode<control::LocalEnvironmentCreateRequest>(c.request);
    sessions.push_back(r->node_session_id);
    ASSERT_TRUE(c.timeout());
    EXPECT_GT(*c.timeout(), 60s);
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"a", "b", "a"}));
  // Published by the node path: the observation step asked nobody.
  EXPECT_TRUE(plane_.calls(kGetPath).empty());
  EXPECT_TRUE(plane_.calls(kCreatePath).empty());

  // No accepting node meets a required label: the Coordinator places it.
  const auto in_z2 = nlohmann::json::parse(R"({"scheduleAffinities": [{"kind": 0, "affinity": 2,
      "labelOps": [{"type": 0, "labelKey": "zone", "labelValues": ["z2"]}]}]})");
  ASSERT_TRUE(create(create_body("env-z", in_z2), "rz"));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 1u);
  // Still the three from the loop: neither node was tried before the Coordinator was asked.
  EXPECT_EQ(plane_.calls(kLocalCreatePath).size(), 3u);

  // A stale directory: the Coordinator too.
  clock_.advance(6s);
  // The fixture's clock has moved 6 s without news from the nodes, which is enough for their
  // entries to count as stale, so nothing is sent to them.
  ASSERT_TRUE(create(create_body("env-s"), "rs"));
  EXPECT_EQ(plane_.calls(kCreatePath).size(), 2u);
  EXPECT_EQ(plane_.calls(kLocalCreatePath).size(), 3u);
}

TEST_F(EnvironmentServiceTest, InspectAnswersForTheTenantOnly) {
  make_service();
  ASSERT_TRUE(create(create_body("env-1"), "r1"));  // the mirror now holds it
  auto mine = run(service_->inspect("t1", environment_id("env-1")));
  ASSERT_TRUE(mine);
  // The outer check was for an error and this one is for the optional inside: a successful lookup
  // may still hold nothing.
  ASSERT_TRUE(*mine);
  EXPECT_EQ((*mine)->record->spec->id, environment_id("env-1"));
  auto foreign = run(service_->inspect("t2", environment_id("env-1")));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code, StatusCode::PermissionDenied);
  // An unknown id is a success without a value, while another tenant's environment is an error, so
  // a caller can tell the two apart.
  auto unknown = run(service_->inspect("t1", "nope"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace qor::apiserver::testing

namespace qor::apiserver::testing {
namespace {

// The same create through the process's client set: its owner lookups, its
// RPC wrapper and its grpc-timeout.
TEST_F(EnvironmentServiceTest, CreateThroughTheClientSet) {
  clients::ClientsSettings settings;
  settings.internal_security = transport::SecurityMode::Network;
  settings.coordinator_address = plane_.address();
  // Shorter than the create's 70 s budget on purpose: if this general limit were applied to the
  // create, the timeout checks below would fail.
  settings.rpc_timeout_seconds = 10;
  settings.cache_entries = 16;
  // Without watches nothing fills the environment directory, so the test feeds it a frame by hand
  // before the first create.
  settings.start_watches = false;
  auto made = clients::Clients::make(io_.get_executor(), settings);
  ASSERT_TRUE(made) << made.error().display();
  std::shared_ptr<clients::Clients> set = *made;
  auto synchronize = [set]() -> asio::awaitable<bool> {
    // A reset frame without entries tells the directory that it is in step and empty, so a missing
    // id can be taken as not present in it.
    control::EnvironmentDirectoryFrame reset;
    reset.epoch = 1;
    reset.revision = 1;
    reset.reset = true;
    // The directory stays locked until the coroutine returns, which covers the update.
    auto directory = co_await set->lock_environment_directory();
    co_return directory->update(reset).has_value();
  };
  ASSERT_TRUE(run(synchronize()));

  es::EnvironmentService::Parts parts;
  parts.link = es::clients_create_link(set);
  parts.operations = operations_;
  service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));

  const auto body = create_body("env-1", {{"createTimeoutSeconds", 40}});  // a 70 s budget
  auto answer = create(body, "r1");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, running(environment_id("env-1"), "r1"));
  auto calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_TRUE(calls[0].timeout());
  // The same window as for the direct link: 70 s plus 3 s of grace, less the time already spent.
  EXPECT_GT(*calls[0].timeout(), 71s);
  EXPECT_LT(*calls[0].timeout(), 74s);
  // The observation step asked the Coordinator once; a repeat asks nobody.
  EXPECT_EQ(plane_.calls(kGetPath).size(), 1u);
  // The repeat is served from the completed answers, so the count of lookups below must not move.
  EXPECT_EQ(create(body, "r1"), answer);
  EXPECT_EQ(plane_.calls(kGetPath).size(), 1u);
  // The service's link works through the client set, so the service is released before the set is
  // stopped.
  service_.reset();
  set->stop();
}

}  // namespace
}  // namespace qor::apiserver::testing
