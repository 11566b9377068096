#pragma once
// The environment service against the test control plane: a CreateLink made
// of the real environment and node directories and the real service clients
// on loopback, a control plane that keeps environments the way the
// Coordinator and a node would, and the create contract. Compiled once
// (environment_service_fixture.cpp) for every test file that uses it.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apiserver/clients/authorize.hpp"
#include "apiserver/clients/environment_directory.hpp"
#include "apiserver/clients/node_directory.hpp"
#include "apiserver/environment/environment_service.hpp"
#include "control/messages/methods.hpp"
#include "net/grpc/channel.hpp"
#include "proto/codec.hpp"
#include "testing/controlplane/control_plane.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/records.hpp"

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
  base::MonotonicClock clock() const;

 private:
  std::shared_ptr<std::atomic<std::int64_t>> offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
};

// The part of the client set a create needs, over the real directories and
// service clients; every node address is the control plane's own.
class PlaneLink : public es::CreateLink {
 public:
  PlaneLink(net::grpc::Channel channel, base::MonotonicClock clock);

  asio::awaitable<StatusOr<control::GetEnvironmentResponse>> owner(
      const CallContext&, const std::string& environment_id, const control::CallerContext& caller,
      bool refresh) override;
  asio::awaitable<std::optional<control::NodeEndpoint>> select_node(
      const control::EnvironmentSpec& spec) override;
  asio::awaitable<StatusOr<control::EnvironmentResult>> coordinator_create(
      const CallContext&, const control::CreateEnvironmentRequest& message,
      std::chrono::nanoseconds timeout) override;
  asio::awaitable<StatusOr<control::EnvironmentResult>> node_create(
      const CallContext&, const std::string&, const control::LocalEnvironmentCreateRequest& message,
      std::chrono::nanoseconds timeout) override;
  StatusOr<std::optional<control::GetEnvironmentResponse>> local_owner(
      const control::NodeEndpoint& node, const control::EnvironmentResult& result) override;
  asio::awaitable<StatusOr<void>> put_owner(const control::GetEnvironmentResponse& owner) override;

  void set_nodes(control::NodeDirectory message);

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
  void install(qor::testing::ControlPlane& plane);
  void put(control::EnvironmentRecord record);

  // How long each create takes to answer.
  std::atomic<int> delay_ms{0};

 private:
  qor::testing::Reply created(const control::CreateEnvironmentRequest& request,
                              const std::string& node);

  std::mutex mutex_;
  std::map<std::string, control::EnvironmentRecord> store_;
};

// A create body of the create contract for the environment "default-<name>"
// of image "base"; `more` adds or replaces members.
nlohmann::json create_body(const std::string& name,
                           const nlohmann::json& more = nlohmann::json::object());
// The environment id the contract makes of create_body(name).
std::string environment_id(const std::string& name);
// The specification the contract makes of create_body(name) for `tenant`.
control::EnvironmentSpec contract_spec(const std::string& name, const std::string& tenant = "t1");

class ScriptedOperations : public es::OperationExecutor {
 public:
  asio::awaitable<StatusOr<nlohmann::json>> execute(control::CallerContext, std::string,
                                                    std::string, control::OperationKind,
                                                    nlohmann::json) override;
  StatusOr<nlohmann::json> answer = nlohmann::json::object();
};

class EnvironmentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<es::EnvironmentService> make_service(
      es::ServiceSettings settings = {},
      std::optional<std::chrono::milliseconds> sweep_period = std::nullopt);

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    auto f = start(std::move(task));
    if (f.wait_for(qor::testing::scaled(60s)) != std::future_status::ready) {
      ADD_FAILURE() << "call did not finish";
      std::abort();  // the coroutine still refers to this test's objects
    }
    return f.get();
  }

  es::CreateAnswer create(const nlohmann::json& body, const std::string& request_id,
                          const std::string& tenant = "t1");
  // A create whose budget is `timeouts` instead of the contract's: the
  // contract allows no budget under half a minute, and the cases of a passed
  // deadline should not wait that long.
  es::CreateAnswer create_within(const nlohmann::json& body, const std::string& request_id,
                                 contract::CreateTimeouts timeouts,
                                 const std::string& tenant = "t1");
  std::future<es::CreateAnswer> start_create(const nlohmann::json& body,
                                             const std::string& request_id,
                                             const std::string& tenant = "t1");

  // Local-first mode, with a fresh node directory of accepting nodes
  // "node-<session>" in zone z1, all served by the control plane.
  void make_local_first_service(std::initializer_list<const char*> sessions);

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
