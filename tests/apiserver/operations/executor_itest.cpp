#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "testing/timeout/factor.hpp"
#include "tests/apiserver/operations/operations_fixture.hpp"

namespace qor::apiserver::testing {
namespace {

using operations::Operations;

const control::CallerContext kT1{"t1", false};
const control::CallerContext kT2{"t2", false};

// A running operation on the executor, awaited later.
std::future<std::optional<StatusOr<json>>> start(boost::asio::io_context& io, Operations& ops,
                                                 OperationKind kind, std::string op,
                                                 json arguments = json::object()) {
  auto task = [](Operations& o, OperationKind k, std::string id,
                 json args) -> boost::asio::awaitable<std::optional<StatusOr<json>>> {
    auto pending = o.run(CallContext(), k, "e1", std::move(id), kT1, std::move(args));
    std::optional<StatusOr<json>> out(co_await std::move(pending));
    co_return out;
  };
  return boost::asio::co_spawn(io, task(ops, kind, std::move(op), std::move(arguments)),
                               boost::asio::use_future);
}

StatusOr<json> finish(std::future<std::optional<StatusOr<json>>>& f) {
  if (f.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish";
    std::abort();
  }
  return std::move(*f.get());
}

using OperationsTest = OperationsFixture;

TEST_F(OperationsTest, PauseSendsTheOperationAndReturnsItsRecoveryPoint) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  plane_.enqueue(kPause,
                 Reply::message(encoded(committed(rec, OperationKind::Pause, "pause-a", 1))));

  auto result = execute(*ops, OperationKind::Pause, "e1", "pause-a", kT1);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(
      result->dump(),
      R"({"environmentId":"e1","expiresAt":1900000000,"size":4096,"snapshotId":"pause-a","state":"paused"})");
  auto calls = plane_.calls(kPause);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = decoded<control::PauseEnvironmentRequest>(calls[0].request);
  EXPECT_EQ(sent.assignment, rec.assignment);
  EXPECT_EQ(sent.caller, kT1);
  EXPECT_EQ(sent.operation_id, "pause-a");
  EXPECT_EQ(sent.expected_revision, 1u);
  EXPECT_EQ(sent.timeout_seconds, 300u);
  ASSERT_TRUE(sent.retention);
  EXPECT_EQ(std::get<control::RetentionPolicy::kTtlSeconds>(sent.retention->policy), 90000u);
  EXPECT_EQ(in_flight(*ops), 0u);
  // The committed record went into the directory.
  auto stored = run(clients_->owner(CallContext{}, "e1", kT1, false));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record->state, EnvironmentState::Paused);
}

TEST_F(OperationsTest, UnavailableNodeGetsOneFreshOwnerReadAndOneRetry) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  plane_.enqueue(kPause, Reply::failure(14, "node restarting"));
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(rec))));
  plane_.enqueue(kPause,
                 Reply::message(encoded(committed(rec, OperationKind::Pause, "pause-a", 1))));

  auto result = execute(*ops, OperationKind::Pause, "e1", "pause-a", kT1);
  ASSERT_TRUE(result) << result.error().message;
  auto pauses = plane_.calls(kPause);
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(plane_.calls(kGet).size(), 1u);
  EXPECT_EQ(pauses[0].request, pauses[1].request);  // the same operation, replayed

  // Two failures in a row: the second is returned and the entry stays for a repeat.
  plane_.enqueue(kSnapshot, Reply::failure(14, "node restarting"));
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(rec))));
  plane_.enqueue(kSnapshot, Reply::failure(4, "too slow"));
  auto twice = execute(*ops, OperationKind::Snapshot, "e1", "snapshot-b", kT1);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, StatusCode::DeadlineExceeded);
  EXPECT_EQ(plane_.calls(kSnapshot).size(), 2u);
  EXPECT_EQ(in_flight(*ops), 1u);
}

TEST_F(OperationsTest, OwnershipChangedOnTheRetryEndsTheOperation) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  auto moved = record("e1", "t1", 2);
  moved.assignment->node_id = "node-2";
  plane_.enqueue(kDelete, Reply::failure(5, "no such environment here"));
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(moved))));

  auto result = execute(*ops, OperationKind::Delete, "e1", "req-1", kT1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(result.error().message, "ownership changed; original operation cannot be replayed");
  EXPECT_EQ(plane_.calls(kDelete).size(), 1u);
  EXPECT_EQ(in_flight(*ops), 0u);
}

TEST_F(OperationsTest, ADeleteTheNodeDoesNotKnowIsRetriedOnceWhileTheAssignmentHolds) {
  auto ops = executor();
  const auto rec = record("e1");
  struct Case {
    int code;  // the node's first answer
    const char* name;
  };
  int n = 0;
  for (const Case c : {Case{5, "not found"}, Case{9, "failed precondition"}}) {
    SCOPED_TRACE(c.name);
    seed({rec});
    const std::string op = "delete-" + std::to_string(n++);
    const auto deletes_before = plane_.calls(kDelete).size();
    plane_.enqueue(kDelete, Reply::failure(c.code, "node lost track"));
    plane_.enqueue(kGet, Reply::message(encoded(owner_of(rec))));
    plane_.enqueue(kDelete, Reply::message(encoded(committed(rec, OperationKind::Delete, op, 1))));
    auto result = execute(*ops, OperationKind::Delete, "e1", op, kT1);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(result->is_null());
    auto deletes = plane_.calls(kDelete);
    ASSERT_EQ(deletes.size(), deletes_before + 2);
    EXPECT_EQ(deletes[deletes_before].request, deletes[deletes_before + 1].request);
    EXPECT_EQ(in_flight(*ops), 0u);
  }

  // Only a delete is retried on these answers; a pause ends with the first.
  seed({rec});
  plane_.enqueue(kPause, Reply::failure(5, "node lost track"));
  auto paused = execute(*ops, OperationKind::Pause, "e1", "pause-nf", kT1);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().code, StatusCode::NotFound);
  EXPECT_EQ(plane_.calls(kPause).size(), 1u);

  // A second refusal is the answer.
  plane_.enqueue(kDelete, Reply::failure(5, "node lost track"));
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(rec))));
  plane_.enqueue(kDelete, Reply::failure(9, "still not here"));
  auto twice = execute(*ops, OperationKind::Delete, "e1", "delete-twice", kT1);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, StatusCode::FailedPrecondition);
  EXPECT_EQ(twice.error().message, "still not here");
}

TEST_F(OperationsTest, HeldResourcesAndMissingAssignmentsAreRefused) {
  auto ops = executor();
  // A delete the node confirms while the environment still holds resources.
  const auto rec = record("e1");
  seed({rec});
  auto held = committed(rec, OperationKind::Delete, "delete-held", 1);
  held.record->resources_held = true;
  plane_.enqueue(kDelete, Reply::message(encoded(held)));
  auto deleted = execute(*ops, OperationKind::Delete, "e1", "delete-held", kT1);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code, StatusCode::Unavailable);
  EXPECT_EQ(deleted.error().message, "deleted instance still holds resources");

  // A resume answered with a record without an assignment is refused by the
  // record check and stores nothing (the record check comes first, which is
  // why the executor's own "no assignment" refusals cannot be reached
  // through a client set: the directory never holds such a record either).
  auto paused = record("e3", "t1", 1, 3, EnvironmentState::Paused);
  seed({rec, paused});
  auto running = paused;
  running.state = EnvironmentState::Running;
  running.assignment.reset();
  plane_.enqueue(kEnsure, Reply::message(encoded(owner_of(running))));
  auto resumed = execute(*ops, OperationKind::Resume, "e3", "ignored", kT1);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().code, StatusCode::DataLoss);
  EXPECT_EQ(resumed.error().message, "invalid assignment");
  // The running record without an assignment never reached the directory.
  auto stored = run(clients_->owner(CallContext{}, "e3", kT1, false));
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->record->state, EnvironmentState::Paused);
}

TEST_F(OperationsTest, ReplyChecksKeepTheEntryAndARepeatReplaysTheFirstRevision) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  auto not_durable = committed(rec, OperationKind::Pause, "pause-a", 1);
  not_durable.durability = control::Durability::Unspecified;
  plane_.enqueue(kPause, Reply::message(encoded(not_durable)));

  auto first = execute(*ops, OperationKind::Pause, "e1", "pause-a", kT1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().code, StatusCode::Unavailable);
  EXPECT_EQ(first.error().message, "operation is not durably confirmed");
  EXPECT_EQ(in_flight(*ops), 1u);

  // The environment moved on meanwhile; the repeat still names revision 1.
  auto later = rec;
  later.revision = 7;
  seed({later});
  plane_.enqueue(kPause,
                 Reply::message(encoded(committed(later, OperationKind::Pause, "pause-a", 1))));
  auto repeat = execute(*ops, OperationKind::Pause, "e1", "pause-a", kT1);
  ASSERT_TRUE(repeat) << repeat.error().message;
  auto calls = plane_.calls(kPause);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(decoded<control::PauseEnvironmentRequest>(calls[1].request).expected_revision, 1u);
  EXPECT_EQ(in_flight(*ops), 0u);

  // Other reply defects, each with its own status.
  struct Case {
    const char* what;
    std::function<void(control::EnvironmentResult&)> spoil;
    StatusCode code;
    const char* message;
  };
  const Case cases[] = {
      {"no record", [](auto& r) { r.record.reset(); }, StatusCode::Unavailable,
       "operation result missing"},
      {"another tenant", [](auto& r) { r.record->spec->tenant_id = "t2"; },
       StatusCode::PermissionDenied, "environment belongs to another tenant"},
      {"moved", [](auto& r) { r.record->assignment->generation = 9; }, StatusCode::Unavailable,
       "operation is not durably confirmed"},
      {"still running", [](auto& r) { r.record->state = EnvironmentState::Running; },
       StatusCode::Unavailable, "operation is not durably confirmed"},
      {"other operation", [](auto& r) { r.record->last_operation->id = "pause-z"; },
       StatusCode::Unavailable, "operation result version mismatch"},
      {"other revision", [](auto& r) { r.record->last_operation->expected_revision = 2; },
       StatusCode::Unavailable, "operation result version mismatch"},
      {"foreign recovery point", [](auto& r) { r.record->checkpoint->id = "x"; },
       StatusCode::DataLoss, "invalid recovery point"},
      {"expired recovery point", [](auto& r) { r.record->checkpoint->expires_at_unix_seconds = 0; },
       StatusCode::DataLoss, "invalid recovery point"},
      {"empty artifact", [](auto& r) { r.record->checkpoint->artifact->size_bytes = 0; },
       StatusCode::DataLoss, "invalid checkpoint artifact"},
  };
  seed({rec});
  int n = 0;
  for (const auto& c : cases) {
    const std::string op = "pause-c" + std::to_string(n++);
    auto reply = committed(rec, OperationKind::Pause, op, 1);
    c.spoil(reply);
    plane_.enqueue(kPause, Reply::message(encoded(reply)));
    auto got = execute(*ops, OperationKind::Pause, "e1", op, kT1);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
  }
  EXPECT_EQ(in_flight(*ops), std::size(cases));
}

TEST_F(OperationsTest, RequestsWithOneKeyRunOneAfterAnother) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  const auto good = encoded(committed(rec, OperationKind::Pause, "pause-a", 1));
  for (int i = 0; i < 2; ++i) {
    Reply held = Reply::message(good);
    held.hold = true;
    plane_.enqueue(kPause, held);
  }
  auto first = start(io_, *ops, OperationKind::Pause, "pause-a");
  auto a = plane_.next_stream(kPause, kWait);
  ASSERT_TRUE(a);
  auto second = start(io_, *ops, OperationKind::Pause, "pause-a");
  // The second waits for the first to finish before it sends anything.
  EXPECT_FALSE(plane_.wait_for_calls(kPause, 2, std::chrono::milliseconds(500)));
  ASSERT_TRUE(a->close());
  ASSERT_TRUE(finish(first));
  auto b = plane_.next_stream(kPause, kWait);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->close());
  auto r2 = finish(second);
  ASSERT_TRUE(r2) << r2.error().message;
  auto calls = plane_.calls(kPause);
  ASSERT_EQ(calls.size(), 2u);
  const auto s0 = decoded<control::PauseEnvironmentRequest>(calls[0].request);
  const auto s1 = decoded<control::PauseEnvironmentRequest>(calls[1].request);
  EXPECT_EQ(s0.operation_id, s1.operation_id);
  EXPECT_EQ(s0.expected_revision, s1.expected_revision);
}

TEST_F(OperationsTest, SameKeyWithOtherArgumentsOrKindIsRefusedAndTheEntryStays) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  plane_.enqueue(kSnapshot, Reply::failure(14, "down"));
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(rec))));
  plane_.enqueue(kSnapshot, Reply::failure(14, "down"));
  const json first = {{"timeoutSeconds", 10}, {"name", "a"}, {"tag", 1}};
  ASSERT_FALSE(execute(*ops, OperationKind::Snapshot, "e1", "op-1", kT1, first));
  ASSERT_EQ(in_flight(*ops), 1u);

  const std::pair<OperationKind, json> changed[] = {
      {OperationKind::Snapshot, {{"timeoutSeconds", 11}, {"name", "a"}, {"tag", 1}}},
      {OperationKind::Snapshot, {{"timeoutSeconds", 10}, {"name", "a"}, {"tag", 1.0}}},
      {OperationKind::Snapshot, {{"timeoutSeconds", 10}, {"name", "a"}}},
      {OperationKind::Delete, first},
  };
  for (const auto& [kind, args] : changed) {
    auto got = execute(*ops, kind, "e1", "op-1", kT1, args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, StatusCode::FailedPrecondition) << args.dump();
    EXPECT_EQ(got.error().message, "operation target or arguments changed");
  }
  EXPECT_EQ(in_flight(*ops), 1u);
  EXPECT_EQ(plane_.calls(kSnapshot).size(), 2u);
  EXPECT_TRUE(plane_.calls(kDelete).empty());

  // The same body with its members in another order is the same operation;
  // a definite refusal by the node then frees the key for other arguments.
  plane_.enqueue(kSnapshot, Reply::failure(3, "bad"));
  const json reordered = json::parse(R"({"tag":1,"name":"a","timeoutSeconds":10})");
  EXPECT_EQ(execute(*ops, OperationKind::Snapshot, "e1", "op-1", kT1, reordered).error().code,
            StatusCode::InvalidArgument);
  EXPECT_EQ(in_flight(*ops), 0u);
  plane_.enqueue(kSnapshot, Reply::failure(3, "bad"));
  EXPECT_EQ(
      execute(*ops, OperationKind::Snapshot, "e1", "op-1", kT1, changed[0].second).error().code,
      StatusCode::InvalidArgument);
}

TEST_F(OperationsTest, PausedEnvironmentIsRetiredByTheCoordinator) {
  auto ops = executor();
  auto paused = record("e1", "t1", 1, 3, EnvironmentState::Paused);
  seed({paused});
  auto retired = paused;
  retired.state = EnvironmentState::Deleted;
  retired.revision = 4;
  plane_.enqueue(
      kRetire,
      Reply::message(encoded(control::EnvironmentResult{retired, control::Durability::Confirmed})));
  auto result = execute(*ops, OperationKind::Delete, "e1", "req-1", kT1);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(result->is_null());
  auto calls = plane_.calls(kRetire);
  ASSERT_EQ(calls.size(), 1u);
  auto sent = decoded<control::GetEnvironmentRequest>(calls[0].request);
  EXPECT_EQ(sent.environment_id, "e1");
  EXPECT_EQ(sent.caller, kT1);
  EXPECT_TRUE(plane_.calls(kDelete).empty());
  EXPECT_EQ(in_flight(*ops), 0u);
  // The retired environment has left the directory.
  EXPECT_EQ(run(clients_->owner(CallContext{}, "e1", kT1, false)).error().code,
            StatusCode::NotFound);

  // Already gone: success without a value.
  seed({paused});
  plane_.enqueue(kRetire, Reply::failure(5, "gone"));
  auto gone = execute(*ops, OperationKind::Delete, "e1", "req-2", kT1);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is_null());

  // No longer dormant: a fresh owner read, then the node's delete.
  auto running = record("e1", "t1", 1, 5);
  plane_.enqueue(kRetire, Reply::failure(9, "not dormant"));
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(running))));
  plane_.enqueue(kDelete,
                 Reply::message(encoded(committed(running, OperationKind::Delete, "req-3", 5))));
  auto resumed = execute(*ops, OperationKind::Delete, "e1", "req-3", kT1);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(plane_.calls(kDelete).size(), 1u);
}

TEST_F(OperationsTest, RetireDormantAcceptsOnlyADurableRecordOfTheCallersTenant) {
  auto ops = executor();
  auto paused = record("e1", "t1", 1, 3, EnvironmentState::Paused);
  auto retired = paused;
  retired.state = EnvironmentState::Deleted;
  struct Case {
    const char* what;
    control::EnvironmentResult reply;
    StatusCode code;
    const char* message;
  };
  auto foreign = retired;
  foreign.spec->tenant_id = "t2";
  const Case cases[] = {
      {"no record",
       {std::nullopt, control::Durability::Confirmed},
       StatusCode::Unavailable,
       "operation result missing"},
      {"another tenant's record",
       {foreign, control::Durability::Confirmed},
       StatusCode::PermissionDenied,
       "environment belongs to another tenant"},
      {"not durable",
       {retired, control::Durability::Unspecified},
       StatusCode::Unavailable,
       "operation is not durably confirmed"},
  };
  for (const auto& c : cases) {
    seed({paused});
    plane_.enqueue(kRetire, Reply::message(encoded(c.reply)));
    auto got = execute(*ops, OperationKind::Delete, "e1", "req-1", kT1);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code, c.code) << c.what;
    EXPECT_EQ(got.error().message, c.message) << c.what;
    // Nothing was stored: the directory still holds the paused record.
    auto kept = run(clients_->owner(CallContext{}, "e1", kT1, false));
    ASSERT_TRUE(kept) << c.what;
    EXPECT_EQ(kept->record->state, EnvironmentState::Paused) << c.what;
  }
}

TEST_F(OperationsTest, BadBodiesNeverHoldAKeyAndTheTableStaysBounded) {
  auto ops = executor({.max_entries = 4, .max_age = std::chrono::seconds(60)});
  const auto rec = record("e1");
  seed({rec});

  // 10,000 distinct keys whose bodies do not translate: none is recorded and
  // nothing is sent.
  auto bad_bodies = [](Operations& o) -> boost::asio::awaitable<int> {
    int refused = 0;
    for (int i = 0; i < 10'000; ++i) {
      auto body = (i % 2 == 0) ? json{{"schemaVersion", 3}} : json{{"blockNetwork", "yes"}};
      auto pending = o.run(CallContext(), OperationKind::UpdateNetworkPolicy, "e1",
                           "network-" + std::to_string(i), kT1, std::move(body));
      auto got = co_await std::move(pending);
      if (!got && got.error().code == StatusCode::InvalidArgument) ++refused;
    }
    co_return refused;
  };
  EXPECT_EQ(run(bad_bodies(*ops)), 10'000);
  EXPECT_EQ(in_flight(*ops), 0u);
  EXPECT_TRUE(plane_.calls(kNetwork).empty());

  // Keys whose outcome stays unknown are kept, but never more than the bound.
  plane_.set_handler(kReload, [](const auto&) { return Reply::failure(14, "down"); });
  plane_.set_handler(kGet, [&](const auto&) { return Reply::message(encoded(owner_of(rec))); });
  for (int i = 0; i < 10; ++i) {
    auto got = execute(*ops, OperationKind::Reload, "e1", "reload-" + std::to_string(i), kT1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, StatusCode::Unavailable);
    EXPECT_LE(in_flight(*ops), 4u);
  }
  EXPECT_EQ(in_flight(*ops), 4u);
}

TEST_F(OperationsTest, IdleEntriesAgeOut) {
  SharedClock clock;
  auto ops =
      executor({.max_entries = 100, .max_age = std::chrono::seconds(60), .clock = clock.clock()});
  const auto rec = record("e1");
  seed({rec});
  plane_.set_handler(kReload, [](const auto&) { return Reply::failure(14, "down"); });
  plane_.set_handler(kGet, [&](const auto&) { return Reply::message(encoded(owner_of(rec))); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(execute(*ops, OperationKind::Reload, "e1", "reload-" + std::to_string(i), kT1));
  }
  EXPECT_EQ(in_flight(*ops), 3u);
  clock.advance(std::chrono::seconds(61));
  ASSERT_FALSE(execute(*ops, OperationKind::Reload, "e1", "reload-new", kT1));
  EXPECT_EQ(in_flight(*ops), 1u);
}

TEST_F(OperationsTest, AFinishingRequestRemovesOnlyTheEntryItWorkedOn) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  const auto good = encoded(committed(rec, OperationKind::Pause, "pause-a", 1));
  Reply refused;  // held open, then refused by the test
  refused.hold = true;
  Reply accepted = Reply::message(good);
  accepted.hold = true;
  plane_.enqueue(kPause, refused);
  plane_.enqueue(kPause, accepted);
  plane_.enqueue(kPause, accepted);

  // A starts and holds the entry; B joins it and waits.
  auto a = start(io_, *ops, OperationKind::Pause, "pause-a");
  auto call_a = plane_.next_stream(kPause, kWait);
  ASSERT_TRUE(call_a);
  auto b = start(io_, *ops, OperationKind::Pause, "pause-a");
  std::this_thread::sleep_for(
      qor::testing::scaled(std::chrono::milliseconds(300)));  // B reaches the entry's lock
  // A's definite failure removes the entry; B goes on with the record it holds.
  ASSERT_TRUE(call_a->close(ControlStatus{3, "refused"}));
  EXPECT_EQ(finish(a).error().code, StatusCode::InvalidArgument);
  auto call_b = plane_.next_stream(kPause, kWait);
  ASSERT_TRUE(call_b);
  // C comes with the same key and makes a new entry.
  auto c = start(io_, *ops, OperationKind::Pause, "pause-a");
  auto call_c = plane_.next_stream(kPause, kWait);
  ASSERT_TRUE(call_c) << "C waited for B: B had made an entry of its own";
  EXPECT_EQ(in_flight(*ops), 1u);
  // B finishes: C's entry stays.
  ASSERT_TRUE(call_b->close());
  ASSERT_TRUE(finish(b));
  EXPECT_EQ(in_flight(*ops), 1u);
  ASSERT_TRUE(call_c->close());
  ASSERT_TRUE(finish(c));
  EXPECT_EQ(in_flight(*ops), 0u);
}

TEST_F(OperationsTest, DeletedEnvironmentAndBadArgumentsSendNothing) {
  auto ops = executor();
  auto deleted = record("e1", "t1", 1, 3, EnvironmentState::Deleted);
  deleted.resources_held = false;
  seed({deleted});
  auto done = execute(*ops, OperationKind::Delete, "e1", "req-0", kT1);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(done->is_null());
  auto named = execute(*ops, OperationKind::Delete, "e1", "req-1", kT1, {{"name", 5}});
  EXPECT_EQ(named.error().message, "invalid snapshot name");
  auto timeout =
      execute(*ops, OperationKind::Delete, "e1", "req-1", kT1, {{"timeoutSeconds", 4000}});
  EXPECT_EQ(timeout.error().message, "invalid timeoutSeconds");
  auto foreign = execute(*ops, OperationKind::Pause, "e1", "pause-a", kT2);
  EXPECT_EQ(foreign.error().code, StatusCode::PermissionDenied);

  auto no_retention = record("e2");
  no_retention.spec->lifecycle.emplace();
  no_retention.spec->lifecycle->pause.emplace();
  seed({no_retention});
  for (auto kind : {OperationKind::Delete, OperationKind::Pause, OperationKind::Snapshot,
                    OperationKind::UpdateNetworkPolicy}) {
    auto got = run(ops->run(CallContext{}, kind, "e2", "x-1", kT1, json::object()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, StatusCode::DataLoss);
    EXPECT_EQ(got.error().message, "pause retention missing");
  }
  EXPECT_TRUE(plane_.calls().empty());
  EXPECT_EQ(in_flight(*ops), 0u);
}

TEST_F(OperationsTest, ReloadReadsTheCoordinatorAndSnapshotChecksItsSource) {
  auto ops = executor();
  const auto rec = record("e1");
  seed({rec});
  auto fresh = rec;
  fresh.revision = 4;
  plane_.enqueue(kGet, Reply::message(encoded(owner_of(fresh))));
  plane_.enqueue(kReload,
                 Reply::message(encoded(committed(fresh, OperationKind::Reload, "reload-a", 4))));
  auto reloaded = execute(*ops, OperationKind::Reload, "e1", "reload-a", kT1);
  ASSERT_TRUE(reloaded) << reloaded.error().message;
  EXPECT_EQ(reloaded->dump(), R"({"success":true})");
  EXPECT_EQ(plane_.calls(kGet).size(), 1u);
  EXPECT_EQ(decoded<control::ReloadEnvironmentRequest>(plane_.calls(kReload)[0].request)
                .expected_revision,
            4u);

  seed({rec});
  auto make_reply = [&](const std::string& op) {
    control::CreateSnapshotResponse r;
    r.environment = committed(rec, OperationKind::Snapshot, op, 1);
    r.snapshot.emplace();
    r.snapshot->id = "s-" + op;
    r.snapshot->names = {"base"};
    r.snapshot->template_ = r.environment->record->spec;
    r.snapshot->state = control::SnapshotState::Ready;
    return r;
  };
  plane_.enqueue(kSnapshot, Reply::message(encoded(make_reply("snapshot-1"))));
  auto made = execute(*ops, OperationKind::Snapshot, "e1", "snapshot-1", kT1, {{"name", " base "}});
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->dump(), R"({"names":["base"],"snapshotId":"s-snapshot-1"})");
  EXPECT_EQ(decoded<control::CreateSnapshotRequest>(plane_.calls(kSnapshot)[0].request).names,
            std::vector<std::string>{"base"});

  auto other_source = make_reply("snapshot-2");
  other_source.snapshot->template_->image = "other";
  seed({rec});
  plane_.enqueue(kSnapshot, Reply::message(encoded(other_source)));
  EXPECT_EQ(execute(*ops, OperationKind::Snapshot, "e1", "snapshot-2", kT1).error().message,
            "invalid snapshot source");
  EXPECT_EQ(in_flight(*ops), 1u);

  auto no_environment = make_reply("snapshot-3");
  no_environment.environment.reset();
  seed({rec});
  plane_.enqueue(kSnapshot, Reply::message(encoded(no_environment)));
  EXPECT_EQ(execute(*ops, OperationKind::Snapshot, "e1", "snapshot-3", kT1).error().message,
            "missing snapshot result");
  EXPECT_EQ(in_flight(*ops), 1u);  // removed: the failure is definite
}

TEST_F(OperationsTest, ResumeAsksTheCoordinatorToRun) {
  auto ops = executor();
  auto paused = record("e1", "t1", 1, 3, EnvironmentState::Paused);
  paused.runtime = control::Runtime{"rt-1", "10.0.0.9"};
  seed({paused});
  auto running = paused;
  running.state = EnvironmentState::Running;
  running.revision = 5;
  plane_.enqueue(kEnsure, Reply::message(encoded(owner_of(running))));
  auto resumed = execute(*ops, OperationKind::Resume, "e1", "ignored", kT1);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->dump(),
            "{\"environmentId\":\"e1\",\"functionProxyId\":\"node-1\",\"nodeId\":\"node-1\","
            "\"portMappings\":{},\"routeAddress\":\"" +
                plane_.address() + "\",\"state\":\"running\"}");
  auto sent = decoded<control::EnsureRunningRequest>(plane_.calls(kEnsure)[0].request);
  EXPECT_EQ(sent.wait_seconds, 300u);
  EXPECT_EQ(sent.observed_runtime_id, "rt-1");

  auto no_route = owner_of(running);
  no_route.relay_address.clear();
  plane_.enqueue(kEnsure, Reply::message(encoded(no_route)));
  EXPECT_EQ(execute(*ops, OperationKind::Resume, "e1", "x", kT1).error().message,
            "invalid resume route or Environment identity");
  plane_.enqueue(kEnsure, Reply::message(encoded(owner_of(paused))));
  EXPECT_EQ(execute(*ops, OperationKind::Resume, "e1", "x", kT1).error().message,
            "resume has not committed Running");
}

}  // namespace
}  // namespace qor::apiserver::testing
