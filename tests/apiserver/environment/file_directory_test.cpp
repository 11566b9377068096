// The environment service as the ingress's environment directory, over the
// real client set whose environment directory follows the test control
// plane's watch stream: the tenant's own environments in a usable state are
// allowed, everything else is refused with the right kind.

#include "apiserver/process/file_directory.hpp"

#include <gtest/gtest.h>

#include "apiserver/environment/create_dispatch.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "tests/apiserver/clients/clients_fixture.hpp"
#include "tests/apiserver/records.hpp"

namespace qor::apiserver::testing {
namespace {

namespace asio = boost::asio;
namespace es = environment;
using ingress::files::ReadError;
using qor::testing::Reply;

// The three paths key the control plane's handlers, streams and recorded calls, so a handler set
// on one path answers only that method.
const std::string kEnvPath(control::methods::kEnvironmentDirectoryWatchEnvironments.path);
const std::string kNodePath(control::methods::kCoordinatorWatchNodes.path);
const std::string kGetPath(control::methods::kCoordinatorGetEnvironment.path);

// Fills the operations part the service is built with. A lookup that wrongly ran an operation
// would get Unimplemented instead of a made-up success.
class NoOperations : public es::OperationExecutor {
 public:
  asio::awaitable<StatusOr<nlohmann::json>> execute(control::CallerContext, std::string,
                                                    std::string, control::OperationKind,
                                                    nlohmann::json) override {
    co_return std::unexpected(make_status(StatusCode::Unimplemented, "not in these tests"));
  }
};

// Starts from the shared published entry and changes only the state, so two entries of one tenant
// differ in nothing but id and state.
control::PublishedEnvironment in_state(const std::string& id, const std::string& tenant,
                                       control::EnvironmentState state) {
  auto entry = published(id, tenant);
  entry.record->state = state;
  return entry;
}

class ServiceFileDirectoryTest : public ClientsFixture {
 protected:
  // Both watch handlers are installed before the clients are made, because start_watches has the
  // clients open those streams. The handlers leave the streams silent, so the test decides when
  // the directory gets its first snapshot.
  void SetUp() override {
    ClientsFixture::SetUp();
    plane_.set_handler(kEnvPath, [](const auto&) { return Reply::stream(); });
    plane_.set_handler(kNodePath, [](const auto&) { return Reply::stream(); });
    auto settings = network_settings(plane_.address());
    settings.start_watches = true;
    clients_ = make(settings);
    ASSERT_TRUE(clients_);
    es::EnvironmentService::Parts parts;
    parts.link = es::clients_create_link(clients_);
    parts.operations = std::make_shared<NoOperations>();
    service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));
    directory_ = std::make_shared<process::ServiceFileDirectory>(service_);
  }
  // Releases the directory before the service it was built on, and both before the base fixture is
  // torn down. clients_ keeps its reference past this function.
  void TearDown() override {
    directory_.reset();
    service_.reset();
    ClientsFixture::TearDown();
  }

  // Calls through the const interface type, the way the ingress sees the directory, and runs the
  // coroutine to its end.
  ingress::files::AuthorizeResult authorize(const std::string& tenant, const std::string& id) {
    const ingress::files::EnvironmentDirectory& directory = *directory_;
    return run(directory.authorize(tenant, id));
  }

  std::shared_ptr<clients::Clients> clients_;
  std::shared_ptr<es::EnvironmentService> service_;
  std::shared_ptr<process::ServiceFileDirectory> directory_;
};

// Goes through three stages in order: no snapshot yet, a snapshot holding every state, and ids
// that only the Coordinator can answer for. The later stages rely on the frame pushed in the
// second.
TEST_F(ServiceFileDirectoryTest, AnswersFromTheOwnerLookup) {
  using control::EnvironmentState;
  // Having the stream in hand shows that the watch is open while nothing has been sent on it,
  // which is the condition the early lookup needs.
  auto stream = plane_.next_stream(kEnvPath, kWait);
  ASSERT_TRUE(stream);

  // Before the directory has its first snapshot the lookup fails (not
  // NOT_FOUND): the service cannot tell.
  auto early = authorize("t1", "env-running");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), ReadError::Runtime);

  control::EnvironmentDirectoryFrame frame;
  frame.epoch = 1;
  frame.revision = 1;
  // A reset frame carries the whole content instead of a change to earlier content, so it serves
  // as the first snapshot.
  frame.reset = true;
  frame.upserts = {
      in_state("env-running", "t1", EnvironmentState::Running),
      in_state("env-paused", "t1", EnvironmentState::Paused),
      in_state("env-pausing", "t1", EnvironmentState::Pausing),
      in_state("env-resuming", "t1", EnvironmentState::Resuming),
      in_state("env-pending", "t1", EnvironmentState::Pending),
      in_state("env-starting", "t1", EnvironmentState::Starting),
      in_state("env-failed", "t1", EnvironmentState::Failed),
      in_state("env-deleting", "t1", EnvironmentState::Deleting),
      in_state("env-deleted", "t1", EnvironmentState::Deleted),
      in_state("env-other", "t2", EnvironmentState::Running),
  };
  ASSERT_TRUE(stream->push(encoded(frame)));
  // The push is applied on other threads, so the test polls until one entry is allowed. The
  // entries share one frame, so one of them stands for the rest.
  ASSERT_TRUE(eventually([&] { return authorize("t1", "env-running").has_value(); }));

  struct Case {
    const char* tenant;
    const char* id;
    std::optional<ReadError> expected;  // nothing: allowed
  };
  // An unusable state answers Runtime, while another tenant's environment answers NotFound, the
  // same as an unknown id. Blank means empty or only whitespace and answers Identity, yet "t1 " is
  // not blank and is compared as it stands, so it is simply a different tenant.
  const Case cases[] = {
      {"t1", "env-running", std::nullopt},
      {"t1", "env-paused", std::nullopt},
      {"t1", "env-pausing", std::nullopt},
      {"t1", "env-resuming", std::nullopt},
      {"t1", "env-pending", ReadError::Runtime},
      {"t1", "env-starting", ReadError::Runtime},
      {"t1", "env-failed", ReadError::Runtime},
      {"t1", "env-deleting", ReadError::Runtime},
      {"t1", "env-deleted", ReadError::Runtime},
      {"t1", "env-other", ReadError::NotFound},    // another tenant's
      {"t2", "env-running", ReadError::NotFound},  // and the other way round
      {"t2", "env-other", std::nullopt},
      {"t1 ", "env-running", ReadError::NotFound},  // ids are compared untrimmed
      {"t1", "env-unknown", ReadError::NotFound},   // the Coordinator does not know it either
      {"   ", "env-running", ReadError::Identity},
      {"", "env-running", ReadError::Identity},
      {"t1", " \t", ReadError::Identity},
  };
  // What the directory does not hold is read from the Coordinator.
  plane_.set_handler(kGetPath, [](const qor::testing::RecordedCall& call) {
    // Strings lie unchanged inside an encoded protobuf message, so searching the raw request for
    // the id works without decoding it.
    if (call.request.find("env-late") != std::string::npos) {
      return Reply::message(encoded(owner(in_state("env-late", "t1", EnvironmentState::Running))));
    }
    if (call.request.find("env-broken") != std::string::npos) {
      // 14 is gRPC's UNAVAILABLE, which must reach the caller as Runtime; 5 below is NOT_FOUND and
      // must stay NotFound.
      return Reply::failure(14, "coordinator unavailable");
    }
    return Reply::failure(5, "environment not found");
  });
  {
    // Counts from here because earlier lookups may have reached the Coordinator too. Two lookups
    // must add exactly two calls, so neither the found nor the failed one may ask twice.
    const auto before = plane_.calls(kGetPath).size();
    auto late = authorize("t1", "env-late");
    EXPECT_TRUE(late) << ingress::files::debug_name(late.error());
    auto broken = authorize("t1", "env-broken");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), ReadError::Runtime);
    EXPECT_EQ(plane_.calls(kGetPath).size(), before + 2);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tenant) + "/" + c.id);
    auto got = authorize(c.tenant, c.id);
    if (!c.expected) {
      EXPECT_TRUE(got) << ingress::files::debug_name(got.error());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.expected) << ingress::files::debug_name(got.error());
    }
  }
}

}  // namespace
}  // namespace qor::apiserver::testing
