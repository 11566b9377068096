/*
 * Drives the environment directory directly through update, put, get and page, using frames built
 * by hand and no stream. A reset frame fills the directory and fixes its epoch and revision; a
 * later incremental frame has to start from exactly that revision, and a refused frame leaves the
 * directory empty until another reset arrives. Single entries given to put are merged by version
 * beside this history without moving its revision. The SyncedDirectory fixture supplies a filled
 * directory for the cases about continuing, refusing and replacing, while the plain tests start
 * from an unsynchronized one.
 */
#include "apiserver/clients/environment_directory.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/apiserver/clients/environment_directory_peer.hpp"
#include "tests/apiserver/records.hpp"

namespace qor::apiserver::clients::environment_directory {
namespace {

using namespace qor::apiserver::testing;
using control::EnvironmentDirectoryFrame;
using control::PublishedEnvironment;

// The base revision is fixed at 0 because a reset does not continue anything; a reset frame with
// base 3 is among the refused cases below.
EnvironmentDirectoryFrame reset_frame(std::uint64_t epoch, std::uint64_t revision,
                                      std::vector<PublishedEnvironment> upserts = {},
                                      std::vector<std::string> deleted = {}) {
  return {epoch, revision, 0, true, std::move(upserts), std::move(deleted)};
}

// Callers pass the base before the revision, but the frame stores the revision first, so the
// initializer swaps them: delta(7, 10, 11) becomes a frame with revision 11 on base revision 10.
EnvironmentDirectoryFrame delta(std::uint64_t epoch, std::uint64_t base, std::uint64_t revision,
                                std::vector<PublishedEnvironment> upserts = {},
                                std::vector<std::string> deleted = {}) {
  return {epoch, revision, base, false, std::move(upserts), std::move(deleted)};
}

Status status(StatusCode code, const char* message) { return make_status(code, message); }

// A synchronized directory at epoch 7, revision 10, holding env-a and env-b.
struct SyncedDirectory : ::testing::Test {
  EnvironmentDirectory dir;
  void SetUp() override {
    ASSERT_TRUE(dir.update(reset_frame(7, 10, {published("env-a"), published("env-b")})));
  }
  // Checks the state after the error as well: a refusal costs the directory its entries, its
  // revision and its synchronized mark, not just the offered change. A fixture test that wants to
  // go on must therefore fill the directory again. The ASSERT returns from this helper alone, not
  // from the calling test.
  void expect_refused(EnvironmentDirectoryFrame frame, const Status& expected) {
    auto result = dir.update(std::move(frame));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
    EXPECT_FALSE(EnvironmentDirectoryPeer::synchronized(dir));
    EXPECT_EQ(dir.size(), 0u) << "a refused frame empties the directory";
    EXPECT_EQ(dir.revision(), 0u);
  }
};

TEST(EnvironmentDirectory, ResetOnEmptyDirectoryTakesEntriesEpochAndRevision) {
  EnvironmentDirectory dir;
  // The frame also deletes an id that was never stored. That is not an error, even in a reset, and
  // it leaves the two upserted entries as they are.
  ASSERT_TRUE(dir.update(reset_frame(3, 9, {published("a"), published("b")}, {"not-stored"})));
  EXPECT_TRUE(EnvironmentDirectoryPeer::synchronized(dir));
  EXPECT_EQ(dir.epoch(), 3u);
  EXPECT_EQ(dir.revision(), 9u);
  EXPECT_EQ(dir.size(), 2u);
  auto a = dir.get("a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->record->spec->id, "a");
  EXPECT_EQ(a->relay_address, "10.0.0.1:7001");
}

TEST(EnvironmentDirectory, IncrementalFrameBeforeAnyResetIsRefused) {
  EnvironmentDirectory dir;
  // Base 0 looks like a continuation from nothing, yet it does not stand in for a reset: without a
  // full directory to build on, the change is refused.
  auto result = dir.update(delta(1, 0, 1, {published("a")}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            status(StatusCode::FailedPrecondition, "environment directory reset required"));
}

// A miss means something different on each side of the first reset. Before it the directory cannot
// know whether "x" exists, so the answer is Unavailable; after a reset, even one without entries,
// the absence is certain and becomes NotFound.
TEST(EnvironmentDirectory, GetBeforeAndAfterSynchronization) {
  EnvironmentDirectory dir;
  EXPECT_EQ(dir.get("x").error(),
            status(StatusCode::Unavailable, "environment directory not synchronized"));
  ASSERT_TRUE(dir.update(reset_frame(1, 1)));
  EXPECT_EQ(dir.get("x").error(), status(StatusCode::NotFound, "instance not found"));
}

TEST_F(SyncedDirectory, ContinuingFrameIsApplied) {
  // Base 10 equals the revision held and 11 lies past it, so the frame fits. It adds env-c and
  // removes env-a in one step, and env-b, which it does not mention, has to survive.
  ASSERT_TRUE(dir.update(delta(7, 10, 11, {published("env-c")}, {"env-a"})));
  EXPECT_EQ(dir.revision(), 11u);
  EXPECT_TRUE(dir.get("env-c").has_value());
  EXPECT_EQ(dir.get("env-a").error().code, StatusCode::NotFound);
  EXPECT_TRUE(dir.get("env-b").has_value());
}

TEST_F(SyncedDirectory, FramesThatDoNotContinueTheHistoryAreRefused) {
  struct Case {
    const char* name;
    EnvironmentDirectoryFrame frame;
    Status expected;
  };
  const Status gap = status(StatusCode::OutOfRange, "environment directory history gap");
  const Status version = status(StatusCode::DataLoss, "invalid environment directory version");
  // The order of the checks shows in the expected errors. Epoch 0 also differs from the held epoch
  // 7, and revision 0 is also not past base 10, yet both report an invalid version, so that check
  // comes before the history checks. The last case is written out field by field because
  // reset_frame cannot express a base other than 0.
  const std::vector<Case> cases = {
      {"epoch changed", delta(8, 10, 11),
       status(StatusCode::FailedPrecondition, "environment directory epoch changed")},
      {"base behind", delta(7, 9, 11), gap},
      {"revision not past base", delta(7, 10, 10), gap},
      {"epoch 0", delta(0, 10, 11), version},
      {"revision 0", delta(7, 10, 0), version},
      {"reset with epoch 0", reset_frame(0, 5), version},
      {"reset with a base revision",
       {7, 12, 3, true, {}, {}},
       status(StatusCode::DataLoss, "invalid environment directory reset")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case emptied the directory, so it is filled again by hand to epoch 7, revision
    // 10. Without this, the later incremental cases would meet an unsynchronized directory instead
    // of the history they are meant to break.
    SetUp();
    expect_refused(c.frame, c.expected);
  }
}

TEST_F(SyncedDirectory, RefusedFrameRequiresAResetBeforeAnyDelta) {
  expect_refused(delta(7, 9, 11),
                 status(StatusCode::OutOfRange, "environment directory history gap"));
  // The continuation of the old history no longer fits: the directory forgot it.
  auto result = dir.update(delta(7, 10, 11));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "environment directory reset required");
  // The new history may start at a lower revision than the old one, here 1 after 10, because a
  // reset is not compared with what was held before.
  ASSERT_TRUE(dir.update(reset_frame(8, 1, {published("env-z")})));
  EXPECT_EQ(dir.epoch(), 8u);
  EXPECT_TRUE(dir.get("env-z").has_value());
}

TEST_F(SyncedDirectory, ResetReplacesEverythingAndMayChangeEpoch) {
  ASSERT_TRUE(dir.update(reset_frame(9, 2, {published("env-c")})));
  EXPECT_EQ(dir.epoch(), 9u);
  EXPECT_EQ(dir.revision(), 2u);
  EXPECT_EQ(dir.size(), 1u);
  EXPECT_EQ(dir.get("env-a").error().code, StatusCode::NotFound);
}

TEST_F(SyncedDirectory, OlderVersionNeverReplacesNewer) {
  // This moves the frame revision from 10 to 11, which is where the counter below starts.
  ASSERT_TRUE(dir.update(delta(7, 10, 11, {published("env-a", "t1", 2, 6)})));
  struct Case {
    std::uint64_t generation, revision;
    bool replaces;
  };
  // Stored (2, 6): generation decides first, then the revision; equal replaces.
  const Case cases[] = {{2, 5, false}, {1, 99, false}, {3, 1, true}, {2, 6, true}, {2, 7, true}};
  // Tracks the frame revision, which is separate from the revision inside each entry. Every round
  // uses two: the first resets at 12 and then sends a delta from 12 to 13, so the next round
  // resets at 14.
  std::uint64_t revision = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "(" << c.generation << ", " << c.revision << ")");
    // Re-seed the stored entry at (2, 6) with a marker, then offer the candidate.
    auto stored = published("env-a", "t1", 2, 6);
    stored.node_address = "stored";
    ASSERT_TRUE(dir.update(reset_frame(7, ++revision, {stored})));
    auto candidate = published("env-a", "t1", c.generation, c.revision);
    // The address tells the two entries apart even when their versions are equal, as in the (2, 6)
    // case, where comparing generation and revision would show nothing.
    candidate.node_address = "candidate";
    ASSERT_TRUE(dir.update(delta(7, revision, revision + 1, {candidate})));
    ++revision;
    EXPECT_EQ(dir.get("env-a")->node_address, c.replaces ? "candidate" : "stored");
    EXPECT_EQ(dir.revision(), revision) << "an ignored upsert still advances the frame revision";
  }
}

TEST_F(SyncedDirectory, MalformedChangesRefuseTheWholeFrame) {
  using Edit = std::function<void(EnvironmentDirectoryFrame&)>;
  // Each edit spoils one aspect of an otherwise valid frame. The edits that use back() change the
  // env-c upsert, which is second in the list, so the fault is found behind a good entry.
  struct Case {
    const char* name;
    Edit edit;
    const char* message;
  };
  const Case cases[] = {
      {"upsert and delete one id", [](auto& f) { f.deleted = {"env-c"}; },
       "invalid environment directory deletion"},
      {"delete twice",
       [](auto& f) {
         f.deleted = {"env-a", "env-a"};
       },
       "invalid environment directory deletion"},
      {"delete the empty id", [](auto& f) { f.deleted = {""}; },
       "invalid environment directory deletion"},
      {"upsert twice", [](auto& f) { f.upserts.push_back(published("env-c")); },
       "duplicate environment directory entry"},
      {"no record", [](auto& f) { f.upserts.back().record.reset(); },
       "environment directory record missing"},
      {"no spec", [](auto& f) { f.upserts.back().record->spec.reset(); },
       "environment directory spec missing"},
      {"no assignment", [](auto& f) { f.upserts.back().record->assignment.reset(); },
       "environment directory assignment missing"},
      {"assignment for another id",
       [](auto& f) { f.upserts.back().record->assignment->environment_id = "env-x"; },
       "invalid environment directory entry"},
      {"generation 0", [](auto& f) { f.upserts.back().record->assignment->generation = 0; },
       "invalid environment directory entry"},
      {"empty node address", [](auto& f) { f.upserts.back().node_address.clear(); },
       "invalid environment directory entry"},
      {"empty relay address", [](auto& f) { f.upserts.back().relay_address.clear(); },
       "invalid environment directory entry"},
      {"empty tenant", [](auto& f) { f.upserts.back().record->spec->tenant_id.clear(); },
       "invalid environment directory entry"},
      {"empty node id", [](auto& f) { f.upserts.back().record->assignment->node_id.clear(); },
       "invalid environment directory entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled again for each case, since the refusal before it left the directory empty and
    // unsynchronized.
    SetUp();
    // A valid upsert comes first, so a half-applied frame would show.
    auto frame = delta(7, 10, 11, {published("env-a", "t1", 5, 5), published("env-c")});
    c.edit(frame);
    expect_refused(frame, status(StatusCode::DataLoss, c.message));
  }
}

TEST(EnvironmentDirectory, PutKeepsNewerEntryAndHonoursDeletes) {
  EnvironmentDirectory dir;
  ASSERT_TRUE(dir.update(reset_frame(1, 1, {published("a", "t1", 2, 6)})));

  // The stored entry is at (2, 6), so (2, 5) loses. The caller still gets success, because an
  // outdated put is ignored rather than refused.
  auto older = owner(published("a", "t1", 2, 5));
  older.node_address = "older";
  ASSERT_TRUE(dir.put(older)) << "an older put succeeds";
  EXPECT_NE(dir.get("a")->node_address, "older") << "and leaves the stored entry";

  // A Deleted state alone does not remove the entry: while resources_held is set, the newer
  // version (2, 7) is stored and get still returns it.
  auto held = owner(published("a", "t1", 2, 7));
  held.record->state = control::EnvironmentState::Deleted;
  held.record->resources_held = true;
  ASSERT_TRUE(dir.put(held));
  EXPECT_EQ(dir.get("a")->record->state, control::EnvironmentState::Deleted);

  // This time resources_held is not set, so the newer Deleted version takes the entry out instead
  // of storing it.
  auto gone = owner(published("a", "t1", 2, 8));
  gone.record->state = control::EnvironmentState::Deleted;
  ASSERT_TRUE(dir.put(gone));
  EXPECT_EQ(dir.get("a").error().code, StatusCode::NotFound);
  EXPECT_EQ(dir.revision(), 1u) << "put never touches the frame history";
}

// put works without a reset but does not make the directory synchronized. The stored entry can be
// read, while a miss stays Unavailable and paging is refused, since a list built from single puts
// could be incomplete. The entry is validated here just as in a frame.
TEST(EnvironmentDirectory, PutIntoUnsynchronizedDirectoryIsServedUntilReset) {
  EnvironmentDirectory dir;
  auto bad = owner(published("a"));
  bad.relay_address.clear();
  EXPECT_EQ(dir.put(bad).error(),
            status(StatusCode::DataLoss, "invalid environment directory entry"));
  ASSERT_TRUE(dir.put(owner(published("a"))));
  EXPECT_FALSE(EnvironmentDirectoryPeer::synchronized(dir));
  EXPECT_TRUE(dir.get("a").has_value());
  EXPECT_EQ(dir.get("b").error().code, StatusCode::Unavailable);
  EXPECT_EQ(dir.page(std::nullopt, 10, administrator()).error(),
            status(StatusCode::Unavailable, "environment directory not synchronized"));
  // An empty reset replaces entries that came from put too, so "a" is gone, and its absence is now
  // reported as NotFound.
  ASSERT_TRUE(dir.update(reset_frame(1, 1)));
  EXPECT_EQ(dir.get("a").error().code, StatusCode::NotFound);
}

std::vector<std::string> ids(const Page& page) {
  std::vector<std::string> out;
  for (const auto& e : page.entries) out.push_back(e.record->spec->id);
  return out;
}

TEST(EnvironmentDirectory, PagesWalkVisibleEntriesInIdOrder) {
  EnvironmentDirectory dir;
  // The entries arrive out of id order and x belongs to t2, so the pages below have to show both
  // sorting and tenant filtering.
  ASSERT_TRUE(dir.update(
      reset_frame(1, 1, {published("c"), published("a"), published("x", "t2"), published("b")})));
  const auto caller = tenant("t1");

  auto first = dir.page(std::nullopt, 2, caller);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids(*first), (std::vector<std::string>{"a", "b"}));
  // The cursor is the last id returned, and it is set only because c is still to come for this
  // caller. The next page starts strictly after it, so b is not repeated.
  EXPECT_EQ(first->next, "b");

  auto second = dir.page(std::string("b"), 2, caller);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids(*second), (std::vector<std::string>{"c"}));
  EXPECT_EQ(second->next, std::nullopt) << "x belongs to another tenant";

  // The limit of 3 is exactly the number of visible entries. A full page alone does not produce a
  // cursor; another visible entry must follow.
  auto whole = dir.page(std::nullopt, 3, caller);
  EXPECT_EQ(ids(*whole), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(whole->next, std::nullopt);

  EXPECT_TRUE(dir.page(std::string("c"), 3, caller)->entries.empty());
  EXPECT_EQ(ids(*dir.page(std::string("bb"), 3, caller)), (std::vector<std::string>{"c"}))
      << "the cursor need not exist";
  EXPECT_EQ(ids(*dir.page(std::nullopt, 10, administrator())),
            (std::vector<std::string>{"a", "b", "c", "x"}));
  EXPECT_EQ(ids(*dir.page(std::nullopt, 0, caller)), (std::vector<std::string>{"a"}))
      << "a zero limit still makes progress";
}

}  // namespace
}  // namespace qor::apiserver::clients::environment_directory
