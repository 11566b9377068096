#pragma once
// The environment service against the test control plane: a CreateLink made
// of the real environment and node directories and the real service clients
// on loopback, a control plane that keeps environments the way the
// Coordinator and a node would, and a small create contract.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "apiserver/clients/authorize.hpp"
#include "apiserver/clients/node_directory.hpp"
#include "apiserver/clients/environment_directory.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/node_service_client.hpp"
#include "proto/codec.hpp"
#include "net/grpc/codec.hpp"
#include "control/messages/methods.hpp"
#include "tests/apiserver/records.hpp"
#include "testing/controlplane/control_plane.hpp"

namespace qor::apiserver::testing {

namespace asio = boost::asio;
namespace es = environment;
using namespace std::chrono_literals;
using net::grpc::StatusCode;

inline const std::string kCreatePath{control::methods::kCoordinatorCreateEnvironment.path};
inline const std::string kGetPath{control::methods::kCoordinatorGetEnvironment.path};
inline const std::string kLocalCreatePath{control::methods::kNodeCreateLocalEnvironment.path};

// A call's failure as the service sees it: the same status without its
// cause chain, as the client set passes it on.
inline Status from_grpc(net::grpc::Status s) {
  s.causes.clear();
  return s;
}

// A monotonic clock moved by the test; safe to read from the service's
// threads while the test thread advances it.
class SharedClock {
 public:
  template <class Rep, class Period>
  void advance(std::chrono::duration<Rep, Period> span) {
    offset_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(span).count());
  }
  base::MonotonicClock clock() const {
    return [offset = offset_] {
      return base::MonotonicInstant(std::chrono::hours(1000)) + std::chrono::nanoseconds(offset->load());
    };
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// The part of the client set a create needs, over the real directories and
// service clients; every node address is the control plane's own.
class PlaneLink : public es::CreateLink {
 public:
  PlaneLink(net::grpc::Channel channel, base::MonotonicClock clock)
      : channel_(std::move(channel)), nodes_(std::move(clock)) {
    control::EnvironmentDirectoryFrame reset;
    reset.epoch = 1;
    reset.revision = 1;
    reset.reset = true;
    EXPECT_TRUE(mirror_.update(reset));
  }

  asio::awaitable<StatusOr<control::GetEnvironmentResponse>> owner(
      const RequestContext&, const std::string& environment_id,
      const control::CallerContext& caller, bool refresh) override {
    if (!refresh) {
      StatusOr<control::GetEnvironmentResponse> entry;
      {
        std::lock_guard lock(mutex_);
        entry = mirror_.get(environment_id);
      }
      if (!entry) co_return entry;
      auto allowed = clients::authorize(caller, entry->record);
      if (!allowed) co_return std::unexpected(std::move(allowed.error()));
      co_return entry;
    }
    control::clients::CoordinatorServiceClient client(channel_);
    control::GetEnvironmentRequest message;
    message.environment_id = environment_id;
    message.caller = caller;
    net::grpc::Metadata md;
    md.append("grpc-timeout", net::grpc::format_grpc_timeout(10s));
    control::clients::Request<control::GetEnvironmentRequest> request{std::move(message), std::move(md)};
    auto reply = co_await client.get_environment(std::move(request));
    if (!reply) co_return std::unexpected(from_grpc(reply.error()));
    auto allowed = clients::authorize(caller, reply->message.record);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    {
      std::lock_guard lock(mutex_);
      auto put = mirror_.put(reply->message);
      if (!put) co_return std::unexpected(std::move(put.error()));
    }
    co_return std::move(reply->message);
  }

  asio::awaitable<std::optional<control::NodeEndpoint>> select_node(
      const control::EnvironmentSpec& spec) override {
    std::optional<control::NodeEndpoint> chosen;
    {
      std::lock_guard lock(mutex_);
      chosen = nodes_.select_for(spec);
    }
    co_return chosen;
  }

  asio::awaitable<StatusOr<control::EnvironmentResult>> coordinator_create(
      const RequestContext&, const control::CreateEnvironmentRequest& message, std::chrono::nanoseconds timeout) override {
    control::clients::CoordinatorServiceClient client(channel_);
    net::grpc::Metadata md;
    md.append("grpc-timeout", net::grpc::format_grpc_timeout(timeout));
    control::clients::Request<control::CreateEnvironmentRequest> request{message, std::move(md)};
    auto reply = co_await client.create_environment(std::move(request));
    if (!reply) co_return std::unexpected(from_grpc(reply.error()));
    co_return std::move(reply->message);
  }

  asio::awaitable<StatusOr<control::EnvironmentResult>> node_create(
      const RequestContext&, const std::string&, const control::LocalEnvironmentCreateRequest& message,
      std::chrono::nanoseconds timeout) override {
    control::clients::NodeServiceClient client(channel_);
    net::grpc::Metadata md;
    md.append("grpc-timeout", net::grpc::format_grpc_timeout(timeout));
    control::clients::Request<control::LocalEnvironmentCreateRequest> request{message, std::move(md)};
    auto reply = co_await client.create_local_environment(std::move(request));
    if (!reply) co_return std::unexpected(from_grpc(reply.error()));
    co_return std::move(reply->message);
  }

  StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
      const control::NodeEndpoint& node, const control::EnvironmentResult& result) override {
    if (result.durability != control::Durability::Confirmed || !result.record ||
        !result.record->assignment || result.record->assignment->node_id != node.node_id) {
      return std::optional<control::GetEnvironmentResponse>{};
    }
    return control::GetEnvironmentResponse{result.record, node.address, node.relay_address};
  }

  asio::awaitable<StatusOr<void>> put_owner(const control::GetEnvironmentResponse& owner) override {
    std::lock_guard lock(mutex_);
    auto put = mirror_.put(owner);
    co_return put;
  }

  void set_nodes(control::NodeDirectory message) {
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(nodes_.update(std::move(message)));
  }

 private:
  net::grpc::Channel channel_;
  std::mutex mutex_;
  clients::environment_directory::EnvironmentDirectory mirror_;
  clients::directory::Directory nodes_;
};

// Environments as the control plane keeps them: a create records the
// environment running on the node that created it (node-1 for the
// Coordinator); a get answers from the store.
class FakeControlStore {
 public:
  void install(qor::testing::ControlPlane& plane) {
    plane.set_handler(kCreatePath, [this](const qor::testing::RecordedCall& call) {
      auto request = proto::decode<control::CreateEnvironmentRequest>(call.request);
      return created(*request, "node-1");
    });
    plane.set_handler(kLocalCreatePath, [this](const qor::testing::RecordedCall& call) {
      auto request = proto::decode<control::LocalEnvironmentCreateRequest>(call.request);
      return created(*request->request, "node-" + request->node_session_id);
    });
    plane.set_handler(kGetPath, [this](const qor::testing::RecordedCall& call) {
      auto request = proto::decode<control::GetEnvironmentRequest>(call.request);
      std::lock_guard lock(mutex_);
      auto it = store_.find(request->environment_id);
      if (it == store_.end()) return qor::testing::Reply::failure(5, "environment not found");
      control::GetEnvironmentResponse owner{it->second, "127.0.0.1:1", "127.0.0.1:2"};
      return qor::testing::Reply::message(proto::encode(owner));
    });
  }

  void put(control::EnvironmentRecord record) {
    std::lock_guard lock(mutex_);
    store_[record.spec->id] = std::move(record);
  }

 private:
  qor::testing::Reply created(const control::CreateEnvironmentRequest& request,
                              const std::string& node) {
    control::EnvironmentRecord record;
    record.spec = request.spec;
    record.assignment = request.assignment.value_or(control::Assignment{});
    record.assignment->environment_id = request.spec->id;
    record.assignment->node_id = node;
    if (record.assignment->generation == 0) record.assignment->generation = 1;
    record.state = control::EnvironmentState::Running;
    record.revision = 1;
    put(record);
    control::EnvironmentResult result;
    result.durability = control::Durability::Confirmed;
    result.record = record;
    auto reply = qor::testing::Reply::message(proto::encode(result));
    reply.delay = std::chrono::milliseconds(delay_ms.load());
    return reply;
  }

 public:
  // How long each create takes to answer.
  std::atomic<int> delay_ms{0};

 private:
  std::mutex mutex_;
  std::map<std::string, control::EnvironmentRecord> store_;
};

// The create contract of these tests: {"id", "image", "timeout"}; the create
// timeout is "timeout" seconds (default 60), the schedule timeout 30.
inline es::CreateContract test_contract() {
  es::CreateContract c;
  c.create_spec = [](const nlohmann::json& request,
                     const control::CallerContext& caller) -> StatusOr<control::EnvironmentSpec> {
    if (!request.is_object() || !request.contains("id") || !request["id"].is_string()) {
      return std::unexpected(make_status(StatusCode::InvalidArgument, "invalid create request"));
    }
    control::EnvironmentSpec spec;
    spec.id = request["id"].get<std::string>();
    spec.tenant_id = caller.tenant_id;
    spec.image = request.value("image", "base");
    if (request.contains("zone")) {
      control::LabelSelector s;
      s.match_labels["zone"] = request["zone"].get<std::string>();
      spec.scheduling.emplace().required_node.push_back(s);
    }
    return spec;
  };
  c.create_timeouts = [](const nlohmann::json& request) -> StatusOr<es::CreateTimeouts> {
    return es::CreateTimeouts{request.value("timeout", std::uint64_t{60}), 30};
  };
  c.instance_view = [](const control::GetEnvironmentResponse& owner) -> StatusOr<nlohmann::json> {
    if (owner.record->state == control::EnvironmentState::Deleted) {
      return std::unexpected(make_status(StatusCode::NotFound, "instance not found"));
    }
    return nlohmann::json{{"id", owner.record->spec->id}};
  };
  return c;
}

class ScriptedOperations : public es::OperationExecutor {
 public:
  asio::awaitable<StatusOr<nlohmann::json>> execute(control::CallerContext, std::string,
                                                    std::string, control::OperationKind,
                                                    nlohmann::json) override {
    co_return answer;
  }
  StatusOr<nlohmann::json> answer = nlohmann::json::object();
};

class EnvironmentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plane_.start());
    store_.install(plane_);
    net::grpc::ChannelOptions options;
    options.host = "127.0.0.1";
    options.port = plane_.port();
    link_ = std::make_shared<PlaneLink>(net::grpc::Channel(io_.get_executor(), options),
                                        clock_.clock());
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Everything that calls the control plane goes first, while the runners
    // still drive the connection; then the plane, then the runners.
    service_.reset();
    link_.reset();
    plane_.stop();
    work_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  std::shared_ptr<es::EnvironmentService> make_service(
      es::ServiceSettings settings = {},
      std::optional<std::chrono::milliseconds> sweep_period = std::nullopt) {
    es::EnvironmentService::Parts parts;
    parts.link = link_;
    parts.operations = operations_;
    parts.contract = test_contract();
    parts.settings = settings;
    parts.clock = clock_.clock();
    parts.sweep_period = sweep_period;
    service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));
    return service_;
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = start(std::move(task));
    if (f.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "call did not finish";
      std::abort();  // the coroutine still refers to this test's objects
    }
    return f.get();
  }

  es::CreateAnswer create(const nlohmann::json& body, const std::string& request_id,
                          const std::string& tenant = "t1") {
    return run(service_->create_request(RequestContext{}, body, request_id,
                                     control::CallerContext{tenant, false}));
  }
  std::future<es::CreateAnswer> start_create(const nlohmann::json& body,
                                             const std::string& request_id,
                                             const std::string& tenant = "t1") {
    return start(service_->create_request(RequestContext{}, body, request_id,
                                     control::CallerContext{tenant, false}));
  }

  // Local-first mode, with a fresh node directory of accepting nodes
  // "node-<session>" in zone z1, all served by the control plane.
  void make_local_first_service(std::initializer_list<const char*> sessions) {
    es::ServiceSettings settings;
    settings.create_mode = es::CreateMode::LocalFirst;
    make_service(settings);
    control::NodeDirectory nodes;
    nodes.epoch = 1;
    nodes.valid_for_millis = 5000;
    for (const char* s : sessions) {
      control::NodeEndpoint n;
      n.node_id = std::string("node-") + s;
      n.session_id = s;
      n.address = plane_.address();
      n.relay_address = "127.0.0.1:1";
      n.accepting_allocations = true;
      n.labels["zone"] = "z1";
      nodes.nodes.push_back(n);
    }
    link_->set_nodes(nodes);
  }

  static nlohmann::json running(const std::string& id, const std::string& request_id) {
    return {{"environmentId", id}, {"requestId", request_id}, {"status", "running"}};
  }

  qor::testing::ControlPlane plane_;
  FakeControlStore store_;
  SharedClock clock_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> runners_;
  std::shared_ptr<PlaneLink> link_;
  std::shared_ptr<ScriptedOperations> operations_ = std::make_shared<ScriptedOperations>();
  std::shared_ptr<es::EnvironmentService> service_;
};

}  // namespace qor::apiserver::testing
