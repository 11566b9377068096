// The create dispatch: what the owner lookup decides before a create is
// sent, and the checks a create result must pass before it is answered.

#include "environment_service_fixture.hpp"

namespace qor::apiserver::testing {
namespace {

using qor::testing::Reply;

// The record of the environment create_body(name) makes, as the contract
// specifies it.
control::EnvironmentRecord matching_record(const std::string& name, std::uint64_t generation,
                                           std::uint64_t revision,
                                           control::EnvironmentState state) {
  // The record() helper supplies the assignment as well, which the cases below alter or clear.
  auto r = record(environment_id(name), "t1", generation, revision, state);
  // Taking the spec from the contract's own output means that a repeated create with the same name
  // finds equal arguments. The "running" case of the owner lookup test depends on that equality.
  r.spec = contract_spec(name);
  return r;
}

// Each case begins with an owner identical to the created record and changes one thing, so a
// different answer can only come from that change. The created record has generation 2 and
// revision 5, which puts revision 9 ahead of it and revision 4 behind. A missing record or
// assignment is an error, not a plain false.
TEST(OwnerCoversCreate, NeedsTheSamePlacementAtLeastTheRevisionAndRunning) {
  using S = control::EnvironmentState;
  const auto created = matching_record("e", 2, 5, S::Running);
  struct Case {
    const char* name;
    std::function<void(control::GetEnvironmentResponse&)> change;
    StatusOr<bool> expected;
  };
  const Case cases[] = {
      {"same", [](auto&) {}, true},
      {"newer revision", [](auto& o) { o.record->revision = 9; }, true},
      {"older revision", [](auto& o) { o.record->revision = 4; }, false},
      {"not running", [](auto& o) { o.record->state = S::Starting; }, false},
      {"other node", [](auto& o) { o.record->assignment->node_id = "node-2"; }, false},
      {"other generation", [](auto& o) { o.record->assignment->generation = 3; }, false},
      {"no record", [](auto& o) { o.record.reset(); },
       std::unexpected(
           make_status(StatusCode::DataLoss, "environment directory returned no record"))},
      {"no assignment", [](auto& o) { o.record->assignment.reset(); },
       std::unexpected(
           make_status(StatusCode::DataLoss, "environment directory returned no assignment"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner is built anew for each case from the unchanged created record, so one case's
    // change can't leak into the next.
    control::GetEnvironmentResponse owner{created, "a", "b"};
    c.change(owner);
    EXPECT_EQ(es::owner_covers_create(owner, created), c.expected);
  }
  // Here the assignment is missing from the create result instead of the directory's answer, and
  // the message has to name that side.
  auto bare = created;
  bare.assignment.reset();
  EXPECT_EQ(es::owner_covers_create({created, "a", "b"}, bare),
            StatusOr<bool>(std::unexpected(
                make_status(StatusCode::DataLoss, "create returned no assignment"))));
}

TEST(CreateResponseTimeout, AddsTheGraceAndSaturates) {
  // The create path's grace, as it converts the time left to and from base::Duration.
  const auto grace = [](std::chrono::nanoseconds remaining) {
    return base::create_response_timeout(base::Duration(remaining)).to_chrono();
  };
  // With 10s left, the 3s grace gives 13s. Time already overrun counts as zero, so -1s gives 3s
  // and not 2s. One second below the maximum there is no room for 3s more, so the sum stops at the
  // maximum instead of overflowing.
  EXPECT_EQ(grace(10s), 13s);
  EXPECT_EQ(grace(-1s), 3s);
  EXPECT_EQ(grace(std::chrono::nanoseconds::max() - 1s), std::chrono::nanoseconds::max());
}

// The scripted reply takes the place of the fake store's create handler, so the create itself
// stores no record. What the coordinator knows is then exactly what the case put there.
TEST_F(EnvironmentServiceTest, CreateResultsMustBeDurableAndObserved) {
  make_service();
  auto result_reply = [](control::EnvironmentRecord r, control::Durability d) {
    control::EnvironmentResult result;
    result.record = std::move(r);
    result.durability = d;
    return Reply::message(proto::encode(result));
  };
  using S = control::EnvironmentState;
  struct Case {
    const char* name;
    std::string environment;  // the name in the create body
    Reply reply;
    // The record the fake coordinator holds before the create; when empty, a get for this
    // environment answers not found.
    std::optional<control::EnvironmentRecord> coordinator;
    Status expected;
  };
  // Each case uses its own environment name, so state left by an earlier case can't decide a later
  // one. In "coordinator behind" the create reports revision 5 while the coordinator holds 4, an
  // owner that doesn't cover the create.
  const Case cases[] = {
      {"not durable", "env-1",
       result_reply(matching_record("env-1", 1, 1, S::Running), control::Durability::Unspecified),
       std::nullopt, make_status(StatusCode::Unavailable, "create is not durably confirmed")},
      {"coordinator behind", "env-2",
       result_reply(matching_record("env-2", 1, 5, S::Running), control::Durability::Confirmed),
       matching_record("env-2", 1, 4, S::Running),
       make_status(StatusCode::Unavailable,
                   "environment directory has not observed the published create result")},
      {"not running yet", "env-3",
       result_reply(matching_record("env-3", 1, 1, S::Starting), control::Durability::Confirmed),
       std::nullopt, make_status(StatusCode::Unavailable, "environment create is not yet running")},
      {"another tenant's record", "env-4",
       result_reply(record(environment_id("env-4"), "t2"), control::Durability::Confirmed),
       std::nullopt,
       make_status(StatusCode::PermissionDenied, "environment belongs to another tenant")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This has to precede the create, because the get handler reads the store while the create is
    // running.
    if (c.coordinator) store_.put(*c.coordinator);
    plane_.enqueue(kCreatePath, c.reply);
    auto answer = create(create_body(c.environment), c.environment);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.expected);
  }
}

TEST_F(EnvironmentServiceTest, OwnerLookupDecidesWhetherACreateIsSent) {
  // A fresh node directory, which a create carrying an assignment must ignore.
  make_local_first_service({"a"});

  using S = control::EnvironmentState;
  // ASSERT_TRUE returns from the lambda only, so a refused put marks the test as failed but
  // doesn't end it. The record goes into the link's mirror and not into the fake store.
  auto put = [this](control::EnvironmentRecord r) {
    ASSERT_TRUE(run(link_->put_owner({std::move(r), "127.0.0.1:1", "127.0.0.1:2"})));
  };
  put(matching_record("running", 1, 1, S::Running));
  auto other = matching_record("other", 1, 1, S::Running);
  // The name and id still match; only the image differs from the "base" that create_body sends, so
  // the refusal comes from the arguments.
  other.spec->image = "different";
  put(other);
  // Generation 4 is told apart from the 1 that the fake store assigns when a request brings no
  // assignment.
  put(matching_record("pending", 4, 1, S::Pending));

  // Running with the same specification: no create, the running answer with
  // this request's id.
  auto answer = create(create_body("running"), "r-run");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, running(environment_id("running"), "r-run"));

  auto refused = create(create_body("other"), "r-other");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), make_status(StatusCode::AlreadyExists,
                                         "environment already exists with different arguments"));
  // Checked before the pending create, so empty lists prove that neither of the first two requests
  // sent anything.
  EXPECT_TRUE(plane_.calls(kCreatePath).empty());
  EXPECT_TRUE(plane_.calls(kLocalCreatePath).empty());

  // Pending: sent again with its assignment, to the Coordinator.
  auto resumed = create(create_body("pending"), "r-pending");
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(*resumed, running(environment_id("pending"), "r-pending"));
  auto calls = plane_.calls(kCreatePath);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = proto::decode<control::CreateEnvironmentRequest>(calls[0].request);
  ASSERT_TRUE(sent->assignment);
  EXPECT_EQ(sent->assignment->generation, 4u);
  EXPECT_TRUE(plane_.calls(kLocalCreatePath).empty());
}

}  // namespace
}  // namespace qor::apiserver::testing
