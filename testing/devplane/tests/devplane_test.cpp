// The development control plane, driven through protoc-generated gRPC++ stubs
// on loopback, and the qor-devplane process with a key file.

#include "testing/devplane/devplane.hpp"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "qor/control/v1/control.grpc.pb.h"
#include "testing/devplane/tests/rpc_context.hpp"

namespace pb = qor::control::v1;
using qor::testing::DevPlane;
using qor::testing::DevPlaneOptions;
using qor::testing::devplane_tests::context;

namespace {

// The spec and the caller name the same tenant, which is what an accepted create looks like here.
// Tests of a mismatch change the caller afterwards.
pb::CreateEnvironmentRequest create_request(const std::string& id, const std::string& tenant) {
  pb::CreateEnvironmentRequest req;
  req.mutable_spec()->set_id(id);
  req.mutable_spec()->set_tenant_id(tenant);
  req.mutable_spec()->set_image("busybox");
  req.mutable_caller()->set_tenant_id(tenant);
  return req;
}

// The options of the fixture's plane. The start delay keeps a new environment from running at
// once, so a watcher has a chance to see the states before RUNNING; the two nodes let a test tell
// placement on a named node from placement on just any.
DevPlaneOptions options_with_keys() {
  DevPlaneOptions options;
  options.start_delay = std::chrono::milliseconds(300);
  options.nodes = 2;
  // One key with the tenant alone and one with the optional members too, so the tests see both the
  // defaults and the values given.
  auto keys = qor::testing::read_api_keys(R"({
    "key-tenant": {"tenant_id": "tenant-a"},
    "key-admin": {"tenant_id": "ops", "administrator": true,
                  "expires_at_unix_seconds": 4102444800}})");
  // EXPECT and not ASSERT, since gtest's ASSERT returns without a value and cannot be used in a
  // function that returns one. After a failure the options go back without keys.
  EXPECT_TRUE(keys.has_value()) << keys.error();
  if (keys) options.keys = *keys;
  return options;
}

// Gives each test a plane of its own with one stub per service, all over a single channel, so that
// no environment or revision carries over from one test to the next.
class DevPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plane_ = std::make_unique<DevPlane>(options_with_keys());
    auto started = plane_->start();
    ASSERT_TRUE(started) << started.error();
    channel_ = grpc::CreateChannel(plane_->address(), grpc::InsecureChannelCredentials());
    coordinator_ = pb::CoordinatorService::NewStub(channel_);
    directory_ = pb::EnvironmentDirectoryService::NewStub(channel_);
    nodes_ = pb::NodeService::NewStub(channel_);
    auth_ = pb::AuthService::NewStub(channel_);
  }

  // Declared first and so destroyed last, after the stubs and the channel that talk to it.
  std::unique_ptr<DevPlane> plane_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::CoordinatorService::Stub> coordinator_;
  std::unique_ptr<pb::EnvironmentDirectoryService::Stub> directory_;
  std::unique_ptr<pb::NodeService::Stub> nodes_;
  std::unique_ptr<pb::AuthService::Stub> auth_;
};

// Reads directory frames and checks that each continues the one before.
class DirectoryReader {
 public:
  // Opens the stream at once. `ctx_` is initialized before `reader_` because it is declared first,
  // and the call needs it.
  explicit DirectoryReader(pb::EnvironmentDirectoryService::Stub& stub)
      : ctx_(context(std::chrono::seconds(60))),
        reader_(stub.WatchEnvironments(ctx_.get(), pb::WatchEnvironmentsRequest{})) {}

  // Reads one frame and checks it against the one before; false means that the stream ended. The
  // checks are EXPECTs, so a frame that breaks the chain fails the test but is still handed to the
  // caller.
  bool next(pb::EnvironmentDirectoryFrame& frame) {
    if (!reader_->Read(&frame)) return false;
    EXPECT_NE(frame.epoch(), 0u);
    EXPECT_NE(frame.revision(), 0u);
    // A stream must open with a full state, which builds on nothing and therefore has base
    // revision 0.
    if (first_) {
      EXPECT_TRUE(frame.reset());
      EXPECT_EQ(frame.base_revision(), 0u);
      first_ = false;
    } else if (!frame.reset()) {
      // A delta applies only on top of the frame read last. After a frame at revision 5, the next
      // delta must have base 5, a revision of 6 or more and the same epoch. A later reset starts
      // over and is exempt from this.
      EXPECT_EQ(frame.epoch(), epoch_);
      EXPECT_EQ(frame.base_revision(), revision_);
      EXPECT_GT(frame.revision(), frame.base_revision());
    }
    // Kept after resets and deltas alike, so the next delta is compared with whatever was read
    // last.
    epoch_ = frame.epoch();
    revision_ = frame.revision();
    return true;
  }

  // Reads until `id` is upserted in `state`; collects the states seen on the way.
  bool until_state(const std::string& id, pb::EnvironmentState state,
                   std::vector<pb::EnvironmentState>* seen = nullptr) {
    // Frames are consumed for good: what goes by here is not seen by a later call on the same
    // reader, so tests must wait for events in the order they happen.
    pb::EnvironmentDirectoryFrame frame;
    while (next(frame)) {
      for (const auto& up : frame.upserts()) {
        if (up.record().spec().id() != id) continue;
        // Recorded before the comparison, so the list ends with the state waited for.
        if (seen) seen->push_back(up.record().state());
        if (up.record().state() == state) return true;
      }
    }
    return false;
  }

  bool until_deleted(const std::string& id) {
    pb::EnvironmentDirectoryFrame frame;
    // Upserts passed over on the way are not looked at, though `next` still checks that their
    // frames follow on.
    while (next(frame)) {
      for (const auto& d : frame.deleted()) {
        if (d == id) return true;
      }
    }
    return false;
  }

  void cancel() { ctx_->TryCancel(); }

 private:
  // Must stay ahead of `reader_`: members are destroyed in reverse order, and the stream uses the
  // context until it is gone.
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReader<pb::EnvironmentDirectoryFrame>> reader_;
  // True until a frame has been read; up to then `epoch_` and `revision_` hold nothing to compare
  // with.
  bool first_ = true;
  std::uint64_t epoch_ = 0;
  std::uint64_t revision_ = 0;
};

}  // namespace

TEST(ApiKeyFile, ReadsIdentitiesAndRefusesBadFiles) {
  auto good = qor::testing::read_api_keys(
      R"({"k1": {"tenant_id": "t1"}, "k2": {"tenant_id": "t2", "administrator": true}})");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ(good->at("k1").tenant_id, "t1");
  // The administrator flag is optional and off by default.
  EXPECT_FALSE(good->at("k1").administrator);
  EXPECT_TRUE(good->at("k2").administrator);

  struct Case {
    const char* name;
    const char* text;
    const char* message_part;
  };
  // Each text has one defect, and the message must name it. Errors point to a key by its position,
  // counted from 1: in the first case the second "secret-k" is the repeat, hence "API key 2".
  const Case cases[] = {
      {"repeated key", R"({"secret-k": {"tenant_id": "a"}, "secret-k": {"tenant_id": "b"}})",
       "API key 2 is repeated"},
      {"missing tenant", R"({"secret-k": {"administrator": true}})", "tenant_id"},
      {"empty tenant", R"({"secret-k": {"tenant_id": ""}})", "tenant_id"},
      {"unknown member", R"({"secret-k": {"tenant_id": "a", "tenant": "b"}})", "unknown field"},
      {"repeated member", R"({"secret-k": {"tenant_id": "a", "tenant_id": "b"}})", "duplicate"},
      {"empty key", R"({"": {"tenant_id": "a"}})", "API key 1 is empty"},
      {"flag as string", R"({"secret-k": {"tenant_id": "a", "administrator": "yes"}})",
       "invalid type"},
      {"not an object", R"(["secret-k"])", "invalid type"},
      {"trailing data", R"({"secret-k": {"tenant_id": "a"}} x)", ""},
  };
  for (const auto& c : cases) {
    auto keys = qor::testing::read_api_keys(c.text);
    // Stops on an accepted file, because the lines below read the error, which exists only after a
    // refusal.
    ASSERT_FALSE(keys) << c.name;
    EXPECT_NE(keys.error().find(c.message_part), std::string::npos)
        << c.name << ": " << keys.error();
    // The key text is a secret and never appears in an error.
    EXPECT_EQ(keys.error().find("secret-k"), std::string::npos) << c.name << ": " << keys.error();
  }
  // A missing file is an error too, not an empty key table.
  EXPECT_FALSE(qor::testing::read_api_keys_file("/nonexistent/keys.json"));
}

TEST_F(DevPlaneTest, VerifyApiKeyAnswersFromTheKeyTable) {
  struct Case {
    std::string key;
    grpc::StatusCode code;
    std::string tenant;
    bool administrator;
    std::uint64_t expires;
  };
  // The last row differs from a known key only in case, so keys must match exactly. An expiry of 0
  // is what a key without one reports.
  const Case cases[] = {
      {"key-tenant", grpc::StatusCode::OK, "tenant-a", false, 0},
      {"key-admin", grpc::StatusCode::OK, "ops", true, 4102444800},
      {"key-unknown", grpc::StatusCode::UNAUTHENTICATED, "", false, 0},
      {"", grpc::StatusCode::UNAUTHENTICATED, "", false, 0},
      {"KEY-TENANT", grpc::StatusCode::UNAUTHENTICATED, "", false, 0},
  };
  for (const auto& c : cases) {
    pb::VerifyApiKeyRequest req;
    req.set_api_key(c.key);
    pb::VerifyApiKeyResponse resp;
    auto ctx = context();
    auto status = auth_->VerifyApiKey(ctx.get(), req, &resp);
    ASSERT_EQ(status.error_code(), c.code) << c.key << ": " << status.error_message();
    // A refusal carries no identity to compare.
    if (!status.ok()) continue;
    EXPECT_EQ(resp.caller().tenant_id(), c.tenant);
    EXPECT_EQ(resp.caller().administrator(), c.administrator);
    EXPECT_EQ(resp.expires_at_unix_seconds(), c.expires);
  }
}

TEST_F(DevPlaneTest, CreateRunsAndShowsInTheDirectoryStream) {
  // The watch opens before the create, so the environment arrives as a change and not as part of
  // the opening state, which must be empty.
  DirectoryReader watch(*directory_);
  pb::EnvironmentDirectoryFrame reset;
  ASSERT_TRUE(watch.next(reset));
  EXPECT_EQ(reset.upserts_size(), 0);

  auto req = create_request("env-1", "tenant-a");
  // Far longer than the 300 ms start delay, so the create has time to answer with a running
  // environment.
  req.set_create_timeout_seconds(30);
  pb::EnvironmentResult result;
  auto ctx = context();
  auto status = coordinator_->CreateEnvironment(ctx.get(), req, &result);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(result.durability(), pb::DURABILITY_CONFIRMED);
  const auto& record = result.record();
  // The create answers once the environment runs, not when it is merely accepted.
  EXPECT_EQ(record.state(), pb::ENVIRONMENT_STATE_RUNNING);
  EXPECT_EQ(record.spec().image(), "busybox");
  EXPECT_EQ(record.assignment().environment_id(), "env-1");
  EXPECT_FALSE(record.assignment().node_id().empty());
  // Generations count the incarnations of an id, and this is the first; a create after a delete
  // gets 2.
  EXPECT_EQ(record.assignment().generation(), 1u);
  EXPECT_FALSE(record.runtime().id().empty());
  EXPECT_TRUE(record.resources_held());

  std::vector<pb::EnvironmentState> seen;
  ASSERT_TRUE(watch.until_state("env-1", pb::ENVIRONMENT_STATE_RUNNING, &seen));
  // Frames may merge changes, but states never go backwards.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << ::testing::PrintToString(seen);

  // The owner record matches what the directory published.
  pb::GetEnvironmentRequest get;
  get.set_environment_id("env-1");
  get.mutable_caller()->set_tenant_id("tenant-a");
  pb::GetEnvironmentResponse owner;
  auto get_ctx = context();
  ASSERT_TRUE(coordinator_->GetEnvironment(get_ctx.get(), get, &owner).ok());
  // Equal revisions show that nothing has changed the record since the create was answered.
  EXPECT_EQ(owner.record().revision(), record.revision());
  EXPECT_EQ(owner.node_address(), "http://" + plane_->address());
  EXPECT_EQ(owner.relay_address(), "http://" + plane_->address());

  // A repeated create answers the same environment; it starts nothing new.
  pb::EnvironmentResult again;
  // A ClientContext serves a single call, so a repeated request needs a new one.
  auto again_ctx = context();
  ASSERT_TRUE(coordinator_->CreateEnvironment(again_ctx.get(), req, &again).ok());
  // The same revision means that the record was not even rewritten, and the same runtime id that
  // nothing was restarted.
  EXPECT_EQ(again.record().revision(), record.revision());
  EXPECT_EQ(again.record().runtime().id(), record.runtime().id());
  watch.cancel();
}

TEST_F(DevPlaneTest, OwnerLookupsAndCreatesAreCheckedAgainstTheCaller) {
  pb::EnvironmentResult result;
  auto ctx = context();
  ASSERT_TRUE(
      coordinator_->CreateEnvironment(ctx.get(), create_request("env-a", "tenant-a"), &result)
          .ok());

  struct Case {
    const char* name;
    std::string id;
    std::string tenant;
    bool administrator;
    grpc::StatusCode code;
  };
  // An administrator may look up an environment of another tenant. For other callers, a foreign
  // environment and an unknown one are told apart by their codes.
  const Case cases[] = {
      {"owner", "env-a", "tenant-a", false, grpc::StatusCode::OK},
      {"administrator", "env-a", "ops", true, grpc::StatusCode::OK},
      {"other tenant", "env-a", "tenant-b", false, grpc::StatusCode::PERMISSION_DENIED},
      {"unknown", "env-zz", "tenant-a", false, grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    pb::GetEnvironmentRequest get;
    get.set_environment_id(c.id);
    get.mutable_caller()->set_tenant_id(c.tenant);
    get.mutable_caller()->set_administrator(c.administrator);
    pb::GetEnvironmentResponse owner;
    auto get_ctx = context();
    EXPECT_EQ(coordinator_->GetEnvironment(get_ctx.get(), get, &owner).error_code(), c.code)
        << c.name;
  }

  // Another tenant cannot take over the id, nor create in a tenant not its own.
  auto steal = create_request("env-a", "tenant-b");
  auto steal_ctx = context();
  EXPECT_EQ(coordinator_->CreateEnvironment(steal_ctx.get(), steal, &result).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  // Here the id is free and the spec is in order; the refusal comes from the caller's tenant
  // differing from the spec's.
  auto foreign = create_request("env-b", "tenant-a");
  foreign.mutable_caller()->set_tenant_id("tenant-b");
  auto foreign_ctx = context();
  EXPECT_EQ(coordinator_->CreateEnvironment(foreign_ctx.get(), foreign, &result).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  auto no_id = create_request("", "tenant-a");
  auto no_id_ctx = context();
  EXPECT_EQ(coordinator_->CreateEnvironment(no_id_ctx.get(), no_id, &result).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(DevPlaneTest, LateWatcherGetsResetThenDeletion) {
  pb::EnvironmentResult created;
  auto ctx = context();
  // Created before the watch opens, so the record has to be in the opening frame itself.
  ASSERT_TRUE(
      coordinator_->CreateEnvironment(ctx.get(), create_request("env-d", "tenant-a"), &created)
          .ok());

  DirectoryReader watch(*directory_);
  pb::EnvironmentDirectoryFrame reset;
  ASSERT_TRUE(watch.next(reset));
  ASSERT_EQ(reset.upserts_size(), 1);
  EXPECT_EQ(reset.upserts(0).record().spec().id(), "env-d");
  EXPECT_EQ(reset.upserts(0).record().revision(), created.record().revision());
  // The opening frame stands at the plane's current revision, so the deltas that follow leave no
  // gap.
  EXPECT_EQ(reset.revision(), plane_->revision());

  // A delete with a stale expected revision is refused; the right one succeeds.
  pb::DeleteEnvironmentRequest del;
  *del.mutable_assignment() = created.record().assignment();
  del.mutable_caller()->set_tenant_id("tenant-a");
  del.set_operation_id("op-1");
  // Any number other than the current revision would do.
  del.set_expected_revision(created.record().revision() + 7);
  pb::EnvironmentResult deleted;
  auto stale_ctx = context();
  EXPECT_EQ(nodes_->DeleteEnvironment(stale_ctx.get(), del, &deleted).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);
  // The same request with the revision from the create must now pass, which also shows that the
  // refused attempt left the record as it was.
  del.set_expected_revision(created.record().revision());
  auto del_ctx = context();
  ASSERT_TRUE(nodes_->DeleteEnvironment(del_ctx.get(), del, &deleted).ok());
  EXPECT_EQ(deleted.record().state(), pb::ENVIRONMENT_STATE_DELETED);
  EXPECT_FALSE(deleted.record().resources_held());
  // The record keeps the id of the operation that last changed it, so a caller can recognize its
  // own delete.
  EXPECT_EQ(deleted.record().last_operation().id(), "op-1");
  EXPECT_EQ(deleted.durability(), pb::DURABILITY_CONFIRMED);

  EXPECT_TRUE(watch.until_deleted("env-d"));
  watch.cancel();

  // The id can be created again, as a new incarnation.
  pb::EnvironmentResult recreated;
  auto again_ctx = context();
  ASSERT_TRUE(
      coordinator_
          ->CreateEnvironment(again_ctx.get(), create_request("env-d", "tenant-a"), &recreated)
          .ok());
  EXPECT_EQ(recreated.record().state(), pb::ENVIRONMENT_STATE_RUNNING);
  // The count goes on across the deletion: generation 1 was the deleted environment. Starting
  // again at 1 would make an old assignment look like the new one.
  EXPECT_EQ(recreated.record().assignment().generation(), 2u);
}

TEST_F(DevPlaneTest, PauseThenEnsureRunningResumes) {
  pb::EnvironmentResult created;
  auto ctx = context();
  ASSERT_TRUE(
      coordinator_->CreateEnvironment(ctx.get(), create_request("env-p", "tenant-a"), &created)
          .ok());

  pb::PauseEnvironmentRequest pause;
  *pause.mutable_assignment() = created.record().assignment();
  pause.mutable_caller()->set_tenant_id("tenant-a");
  pause.set_operation_id("op-pause");
  pb::EnvironmentResult paused;
  auto pause_ctx = context();
  ASSERT_TRUE(nodes_->PauseEnvironment(pause_ctx.get(), pause, &paused).ok());
  EXPECT_EQ(paused.record().state(), pb::ENVIRONMENT_STATE_PAUSED);
  // A paused environment keeps the runtime it last ran.
  EXPECT_EQ(paused.record().runtime().id(), created.record().runtime().id());

  pb::EnsureRunningRequest ensure;
  ensure.set_environment_id("env-p");
  ensure.mutable_caller()->set_tenant_id("tenant-a");
  // The call waits for the resume, so the answer below can already show RUNNING.
  ensure.set_wait_seconds(15);
  pb::GetEnvironmentResponse running;
  auto ensure_ctx = context();
  ASSERT_TRUE(coordinator_->EnsureRunning(ensure_ctx.get(), ensure, &running).ok());
  EXPECT_EQ(running.record().state(), pb::ENVIRONMENT_STATE_RUNNING);
  EXPECT_FALSE(running.record().runtime().id().empty());
  // Resuming starts a new runtime, although the paused record still named the old one.
  EXPECT_NE(running.record().runtime().id(), created.record().runtime().id());
  // Revisions grow across the pause and the resume, so the later record can be told from the
  // earlier.
  EXPECT_GT(running.record().revision(), paused.record().revision());
}

TEST_F(DevPlaneTest, NodeStreamRepeatsAndLocalCreatesLandOnTheNamedNode) {
  // One stream serves the whole test: its first messages show the repeats, and later ones the
  // scheduling change.
  auto ctx = context(std::chrono::seconds(60));
  auto reader = coordinator_->WatchNodes(ctx.get(), pb::WatchNodesRequest{});
  pb::NodeDirectory first;
  ASSERT_TRUE(reader->Read(&first));
  ASSERT_EQ(first.nodes_size(), 2);
  EXPECT_NE(first.epoch(), 0u);
  // How long a reader may rely on the list without hearing again; the repeats below renew it.
  EXPECT_EQ(first.valid_for_millis(), 3000u);
  std::set<std::string> ids;
  for (const auto& node : first.nodes()) {
    // `second` is false when the id was already in the set, so this checks that node ids are
    // distinct.
    EXPECT_TRUE(ids.insert(node.node_id()).second);
    EXPECT_EQ(node.address(), "http://" + plane_->address());
    EXPECT_FALSE(node.relay_address().empty());
    EXPECT_FALSE(node.session_id().empty());
    EXPECT_TRUE(node.accepting_allocations());
  }
  // The same list comes again without any change: readers stay fresh.
  for (int i = 0; i < 2; ++i) {
    pb::NodeDirectory again;
    ASSERT_TRUE(reader->Read(&again));
    // Compared as serialized bytes, so that a change in any field counts, the epoch and the
    // session ids included.
    EXPECT_EQ(again.SerializeAsString(), first.SerializeAsString());
  }

  // A node-local create is placed on the node whose session it names.
  const auto& second = first.nodes(1);
  pb::LocalEnvironmentCreateRequest local;
  *local.mutable_request() = create_request("env-local", "tenant-a");
  // The session alone selects the node. The second one is named, so a plane that simply took the
  // first would fail here.
  local.set_node_session_id(second.session_id());
  pb::EnvironmentResult result;
  auto local_ctx = context();
  ASSERT_TRUE(nodes_->CreateLocalEnvironment(local_ctx.get(), local, &result).ok());
  EXPECT_EQ(result.record().assignment().node_id(), second.node_id());
  EXPECT_EQ(result.record().state(), pb::ENVIRONMENT_STATE_RUNNING);
  EXPECT_EQ(result.durability(), pb::DURABILITY_CONFIRMED);

  local.set_node_session_id("session-of-nobody");
  // A new id, so that the refusal can come only from the unknown session and not from the
  // environment created above.
  local.mutable_request()->mutable_spec()->set_id("env-local-2");
  auto bad_ctx = context();
  EXPECT_EQ(nodes_->CreateLocalEnvironment(bad_ctx.get(), local, &result).error_code(),
            grpc::StatusCode::FAILED_PRECONDITION);

  // Stopping allocations on a node shows in the next message.
  pb::SetNodeSchedulingRequest set;
  // Off for the first node, which the loop below finds again by its position in the list.
  set.set_node_id(first.nodes(0).node_id());
  set.set_accepting_allocations(false);
  pb::NodeSchedulingState state;
  auto set_ctx = context();
  ASSERT_TRUE(coordinator_->SetNodeScheduling(set_ctx.get(), set, &state).ok());
  EXPECT_FALSE(state.accepting_allocations());
  bool seen = false;
  // Messages sent before the change may still be waiting in the stream, so a few old lists are
  // allowed before the new one: five at most, and the loop ends at the first match.
  for (int i = 0; i < 5 && !seen; ++i) {
    pb::NodeDirectory next;
    ASSERT_TRUE(reader->Read(&next));
    seen = !next.nodes(0).accepting_allocations();
  }
  EXPECT_TRUE(seen);
  ctx->TryCancel();
}

TEST_F(DevPlaneTest, StopEndsOpenWatches) {
  auto ctx = context(std::chrono::seconds(60));
  auto reader = directory_->WatchEnvironments(ctx.get(), pb::WatchEnvironmentsRequest{});
  pb::EnvironmentDirectoryFrame frame;
  // Reading the first frame makes sure that the watch is being served before the plane stops;
  // otherwise the stop could come ahead of the call.
  ASSERT_TRUE(reader->Read(&frame));
  plane_->stop();
  EXPECT_FALSE(reader->Read(&frame));
  // The stream must end with an error status, so a reader can tell a stopping plane from a watch
  // that finished normally.
  EXPECT_FALSE(reader->Finish().ok());
}

// The process: reads its key file, prints its address, verifies keys, stops on
// SIGTERM.
TEST(DevPlaneProcess, ServesKeysFromItsFileAndStopsOnSigterm) {
  // A writable array, because mkdtemp replaces the Xs in place with the name it chose.
  char dir_template[] = "/tmp/qor-devplane-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string keys_path = std::string(dir_template) + "/keys.json";
  {
    // The block closes the stream and thereby flushes the file before the process is started to
    // read it.
    std::ofstream out(keys_path);
    out << R"({"file-key": {"tenant_id": "tenant-f", "administrator": true}})";
  }

  // Carries the process's standard output to the test, which learns the address from it.
  int out_pipe[2];
  ASSERT_EQ(pipe(out_pipe), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's output becomes the pipe's write end. The two original descriptors are closed,
    // leaving standard output as its one hold on the pipe.
    dup2(out_pipe[1], STDOUT_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    execl(QOR_DEVPLANE_BINARY, QOR_DEVPLANE_BINARY, "--api-keys", keys_path.c_str(),
          "--start-delay-ms", "0", static_cast<char*>(nullptr));
    // Reached only when execl fails. `_exit` leaves at once, without running the exit handlers and
    // buffers copied from the test process.
    _exit(127);
  }
  // While the parent held a write end, reading could not reach end of file: a child that died
  // early would leave fgets waiting instead of failing the test.
  close(out_pipe[1]);
  FILE* out = fdopen(out_pipe[0], "r");
  ASSERT_NE(out, nullptr);
  char line[256] = {};
  // Blocks until the process prints a line, which also serves as the sign that it is up; no sleep
  // or retry is needed.
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  std::string text(line);
  ASSERT_EQ(text.rfind("address=127.0.0.1:", 0), 0u) << text;
  std::string address = text.substr(8, text.find('\n') - 8);

  auto stub =
      pb::AuthService::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  pb::VerifyApiKeyRequest req;
  req.set_api_key("file-key");
  pb::VerifyApiKeyResponse resp;
  auto ctx = context();
  auto status = stub->VerifyApiKey(ctx.get(), req, &resp);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // The identity can only have come from the file, as no other keys were passed on the command
  // line.
  EXPECT_EQ(resp.caller().tenant_id(), "tenant-f");
  EXPECT_TRUE(resp.caller().administrator());

  kill(pid, SIGTERM);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  // False if the signal itself ended the process, so this requires that SIGTERM is handled and
  // leads to an orderly exit with status 0.
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // Closes the pipe's read end along with the FILE, and only after the process is gone, so a late
  // line of output cannot hit a closed pipe.
  fclose(out);
  std::remove(keys_path.c_str());
  // rmdir takes only an empty directory, so the key file goes first.
  rmdir(dir_template);
}

TEST(DevPlaneProcess, RefusesABadKeyFile) {
  char dir_template[] = "/tmp/qor-devplane-test.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string keys_path = std::string(dir_template) + "/keys.json";
  {
    std::ofstream out(keys_path);
    // Well-formed JSON whose one key lacks its tenant: the content is refused, not the syntax.
    out << R"({"k": {}})";
  }
  std::string command =
      std::string(QOR_DEVPLANE_BINARY) + " --api-keys " + keys_path + " >/dev/null 2>&1";
  // A refused file ends the process by itself, so the shell command returns without a signal.
  int rc = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(rc));
  // Exactly 1, and not just any failure: a shell that cannot find the binary reports 127, which
  // must not pass for a refusal.
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  std::remove(keys_path.c_str());
  rmdir(dir_template);
}
