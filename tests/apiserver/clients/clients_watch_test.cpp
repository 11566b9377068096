// The two directory watch tasks of the client set against the test control
// plane's held streams: frames reach the directories, the codes that clear the
// environment directory, reopening after the pause, the node message bound, and
// the end of both tasks when the client set stops.

#include <gtest/gtest.h>

#include "apiserver/clients/clients.hpp"
#include "clients_fixture.hpp"
#include "tests/apiserver/clients/clients_peer.hpp"
#include "tests/apiserver/clients/environment_directory_peer.hpp"
#include "tests/apiserver/records.hpp"

namespace qor::apiserver::testing {
namespace {

namespace asio = boost::asio;
namespace methods = control::methods;
using qor::testing::ControlStatus;
using qor::testing::HeldStream;
using qor::testing::Reply;

const std::string kEnvPath(methods::kEnvironmentDirectoryWatchEnvironments.path);
const std::string kNodePath(methods::kCoordinatorWatchNodes.path);

control::CallerContext admin() { return {"ops", true}; }

control::EnvironmentDirectoryFrame frame(bool reset, std::uint64_t base, std::uint64_t revision,
                                         std::vector<control::PublishedEnvironment> upserts) {
  control::EnvironmentDirectoryFrame f;
  f.epoch = 1;
  f.reset = reset;
  f.base_revision = base;
  f.revision = revision;
  f.upserts = std::move(upserts);
  return f;
}

control::EnvironmentDirectoryFrame reset_frame(std::uint64_t revision,
                                               std::vector<control::PublishedEnvironment> upserts) {
  return frame(true, 0, revision, std::move(upserts));
}

control::EnvironmentDirectoryFrame incremental(std::uint64_t base, std::uint64_t revision,
                                               std::vector<control::PublishedEnvironment> upserts) {
  return frame(false, base, revision, std::move(upserts));
}

control::NodeDirectory node_message() {
  control::NodeDirectory m;
  m.epoch = 1;
  m.valid_for_millis = 60'000;
  control::NodeEndpoint n;
  n.node_id = "node-1";
  n.address = "10.0.0.1:7000";
  n.relay_address = "10.0.0.1:7001";
  n.session_id = "s1";
  n.accepting_allocations = true;
  m.nodes.push_back(n);
  return m;
}

class ClientsWatchTest : public ClientsFixture {
 protected:
  void SetUp() override {
    ClientsFixture::SetUp();
    // Every watch opens a held stream, so each (re)connection can be taken.
    plane_.set_handler(kEnvPath, [](const auto&) { return Reply::stream(); });
    plane_.set_handler(kNodePath, [](const auto&) { return Reply::stream(); });
  }

  std::shared_ptr<clients::Clients> start_watching() {
    auto settings = network_settings(plane_.address());
    settings.start_watches = true;
    settings.watch_pause = 200ms;
    settings.node_message_bound = 500ms;
    return make(settings);
  }

  HeldStream next(const std::string& path) {
    auto held = plane_.next_stream(path, kWait);
    if (!held) {
      ADD_FAILURE() << "no watch opened on " << path;
      return {};
    }
    return *held;
  }

  bool visible(const std::shared_ptr<clients::Clients>& clients, const std::string& id) {
    return run(clients->owner(CallContext{}, id, admin(), false)).has_value();
  }
  bool synchronized(const std::shared_ptr<clients::Clients>& clients) {
    return run([&]() -> asio::awaitable<bool> {
      auto directory = co_await clients->lock_environment_directory();
      co_return clients::environment_directory::EnvironmentDirectoryPeer::synchronized(*directory);
    }());
  }
};

TEST_F(ClientsWatchTest, FramesBecomeVisibleThroughOwnerLookup) {
  auto clients = start_watching();
  auto stream = next(kEnvPath);
  EXPECT_FALSE(stream.call().find("traceparent")) << "watches carry no trace context";
  EXPECT_EQ(stream.call().find("qor-component"), "apiserver");
  ASSERT_TRUE(stream.push(encoded(reset_frame(1, {published("env-1")}))));
  ASSERT_TRUE(eventually([&] { return visible(clients, "env-1"); }));
  ASSERT_TRUE(stream.push(encoded(incremental(1, 2, {published("env-2")}))));
  ASSERT_TRUE(eventually([&] { return visible(clients, "env-2"); }));
  auto other = run(clients->owner(CallContext{}, "env-1", {"t2", false}, false));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code, StatusCode::PermissionDenied);
}

TEST_F(ClientsWatchTest, GapClearsTheDirectoryAndTheWatchReopens) {
  auto clients = start_watching();
  auto stream = next(kEnvPath);
  ASSERT_TRUE(stream.push(encoded(reset_frame(1, {published("env-1")}))));
  ASSERT_TRUE(eventually([&] { return visible(clients, "env-1"); }));

  ASSERT_TRUE(stream.push(encoded(incremental(5, 6, {published("env-2")}))));  // gap
  ASSERT_TRUE(eventually([&] { return !visible(clients, "env-1"); }));
  EXPECT_FALSE(synchronized(clients));
  EXPECT_TRUE(stream.wait_ended(kWait)) << "the refused stream is dropped";

  auto again = next(kEnvPath);
  ASSERT_TRUE(again.push(encoded(reset_frame(7, {published("env-3")}))));
  EXPECT_TRUE(eventually([&] { return visible(clients, "env-3"); }));
}

TEST_F(ClientsWatchTest, OnlyTheNamedCodesClearTheEnvironmentDirectory) {
  struct Case {
    int code;
    bool clears;
  };
  auto clients = start_watching();
  std::uint64_t revision = 1;
  for (const Case& c : {Case{0, false}, Case{14, false}, Case{13, false}, Case{9, true},
                        Case{11, true}, Case{15, true}}) {
    auto stream = next(kEnvPath);
    ASSERT_TRUE(stream.push(encoded(reset_frame(revision++, {published("env-1")}))));
    ASSERT_TRUE(eventually([&] { return visible(clients, "env-1"); })) << c.code;
    ASSERT_TRUE(stream.close(ControlStatus{c.code, c.code ? "ended" : ""}));
    // The next watch opening shows that the task has handled this end.
    auto reopened = next(kEnvPath);
    EXPECT_EQ(synchronized(clients), !c.clears) << c.code;
    EXPECT_EQ(visible(clients, "env-1"), !c.clears) << c.code;
    reopened.close(ControlStatus{14, "next round"});
  }
}

TEST_F(ClientsWatchTest, WatchReopensOnlyAfterThePause) {
  auto clients = start_watching();
  auto first = next(kEnvPath);
  first.close(ControlStatus{14, "gone"});
  auto second = next(kEnvPath);
  EXPECT_GE(second.call().received - first.call().received, 200ms);
}

TEST_F(ClientsWatchTest, SilentNodeStreamMakesNodesUnavailableAfterTheBound) {
  auto clients = start_watching();
  auto stream = next(kNodePath);
  ASSERT_TRUE(stream.push(encoded(node_message())));
  ASSERT_TRUE(eventually([&] { return run(clients->nodes()).has_value(); }));
  // Nothing more: the watch ends after the bound and the nodes are dropped,
  // although the message allowed a minute.
  ASSERT_TRUE(eventually([&] { return !run(clients->nodes()).has_value(); }));
  EXPECT_TRUE(stream.wait_cancelled(kWait));
  auto reopened = next(kNodePath);
  ASSERT_TRUE(reopened.push(encoded(node_message())));
  EXPECT_TRUE(eventually([&] { return run(clients->nodes()).has_value(); }));
}

TEST_F(ClientsWatchTest, ClosedOrInvalidNodeStreamClearsTheNodesAtOnce) {
  auto clients = start_watching();
  auto stream = next(kNodePath);
  ASSERT_TRUE(stream.push(encoded(node_message())));
  ASSERT_TRUE(eventually([&] { return run(clients->nodes()).has_value(); }));
  stream.close();
  auto reopened = next(kNodePath);  // opened only after the nodes were cleared
  EXPECT_FALSE(run(clients->nodes()).has_value());

  ASSERT_TRUE(reopened.push(encoded(node_message())));
  ASSERT_TRUE(eventually([&] { return run(clients->nodes()).has_value(); }));
  control::NodeDirectory invalid = node_message();
  invalid.epoch = 0;
  ASSERT_TRUE(reopened.push(encoded(invalid)));
  EXPECT_TRUE(eventually([&] { return !run(clients->nodes()).has_value(); }));
}

// The owner's stop joins both tasks while their watches are open: when it
// returns, no task runs, both calls are cancelled, and nothing keeps the set.
TEST_F(ClientsWatchTest, StoppingJoinsBothTasksAndReleasesTheClientSet) {
  auto clients = start_watching();
  auto env = next(kEnvPath);
  auto nodes = next(kNodePath);
  const auto& tasks = clients::ClientsPeer::watch_tasks(*clients);
  EXPECT_EQ(clients::WatchTasksPeer::running(tasks), 2u);
  EXPECT_TRUE(run(clients->stop_within(kWait)));
  EXPECT_EQ(clients::WatchTasksPeer::running(tasks), 0u);
  EXPECT_TRUE(env.wait_cancelled(kWait));
  EXPECT_TRUE(nodes.wait_cancelled(kWait));
  // Stopped again (the destructor does): nothing left to wait for.
  EXPECT_TRUE(run(clients->stop_within(kWait)));
  std::weak_ptr<clients::Clients> weak = clients;
  clients.reset();
  made_.clear();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// Dropped between watches, without a stop: the tasks hold no reference while
// they pause, so the set goes, and no watch opens again.
TEST_F(ClientsWatchTest, DroppingTheClientSetBetweenWatchesEndsTheTasks) {
  auto clients = start_watching();
  auto env = next(kEnvPath);
  auto nodes = next(kNodePath);
  // Both watches end; while the tasks pause, the last reference goes.
  ASSERT_TRUE(env.close());
  ASSERT_TRUE(nodes.close());
  EXPECT_TRUE(env.wait_ended(kWait));
  EXPECT_TRUE(nodes.wait_ended(kWait));
  std::weak_ptr<clients::Clients> weak = clients;
  clients.reset();
  made_.clear();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  // Past several pauses (200 ms each): a task still running would have
  // opened its next watch by now.
  EXPECT_FALSE(plane_.next_stream(kEnvPath, 1000ms));
  EXPECT_FALSE(plane_.next_stream(kNodePath, 100ms));
}

}  // namespace
}  // namespace qor::apiserver::testing
