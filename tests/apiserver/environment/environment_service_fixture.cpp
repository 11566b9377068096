/*
 * Runs the environment service against a scripted control plane reached over gRPC on the loopback
 * address. The service asks PlaneLink for owners, nodes and creates; PlaneLink answers from its
 * mirror and node directory or sends a call to the plane, where the handlers of FakeControlStore
 * read and write its record map. Calls run on two threads, so the link and the store each guard
 * their state with a mutex. SetUp connects the link to the plane, but a test must make a service
 * before it sends a create.
 */
#include "tests/apiserver/environment/environment_service_fixture.hpp"

#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/node_service_client.hpp"
#include "net/grpc/codec.hpp"

namespace qor::apiserver::testing {

// The lambda holds its own copy of the offset pointer, so all clocks handed out follow the same
// offset. Time stands still at 1000 hours until the offset changes; an offset of 5s reads as 1000
// hours and 5s.
base::MonotonicClock SharedClock::clock() const {
  return [offset = offset_] {
    return base::MonotonicInstant(std::chrono::hours(1000)) +
           std::chrono::nanoseconds(offset->load());
  };
}

PlaneLink::PlaneLink(net::grpc::Channel channel, base::MonotonicClock clock)
    : channel_(std::move(channel)), nodes_(std::move(clock)) {
  // The reset frame carries no records, so the mirror begins with an empty directory at epoch 1,
  // revision 1.
  control::EnvironmentDirectoryFrame reset;
  reset.epoch = 1;
  reset.revision = 1;
  reset.reset = true;
  EXPECT_TRUE(mirror_.update(reset));
}

// Without refresh the answer comes from the mirror alone and nothing is sent. With refresh the
// coordinator is asked, and its answer is also stored in the mirror for later lookups.
asio::awaitable<StatusOr<control::GetEnvironmentResponse>> PlaneLink::owner(
    const CallContext&, const std::string& environment_id, const control::CallerContext& caller,
    bool refresh) {
  if (!refresh) {
    StatusOr<control::GetEnvironmentResponse> entry;
    {
      // The lock ends with this block. In the refresh path too, it is never held across a
      // co_await, after which the coroutine may resume on the other thread, where a std::mutex
      // must not be unlocked.
      std::lock_guard lock(mutex_);
      entry = mirror_.get(environment_id);
    }
    if (!entry) co_return entry;
    // The mirror is looked up by environment id alone, so the caller has to be checked on this
    // path as well.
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
  control::clients::Request<control::GetEnvironmentRequest> request{std::move(message),
                                                                    std::move(md)};
  auto reply = co_await client.get_environment(std::move(request));
  if (!reply) co_return std::unexpected(from_grpc(reply.error()));
  // Checked before the mirror is written, so a refused caller leaves the mirror unchanged.
  auto allowed = clients::authorize(caller, reply->message.record);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  {
    std::lock_guard lock(mutex_);
    auto put = mirror_.put(reply->message);
    // If the mirror refuses the record, the lookup fails even though the coordinator answered.
    if (!put) co_return std::unexpected(std::move(put.error()));
  }
  co_return std::move(reply->message);
}

asio::awaitable<std::optional<control::NodeEndpoint>> PlaneLink::select_node(
    const control::EnvironmentSpec& spec) {
  // The choice is copied out under the lock; an empty result means no node was chosen for this
  // spec.
  std::optional<control::NodeEndpoint> chosen;
  {
    std::lock_guard lock(mutex_);
    chosen = nodes_.select_for(spec);
  }
  co_return chosen;
}

asio::awaitable<StatusOr<control::EnvironmentResult>> PlaneLink::coordinator_create(
    const CallContext&, const control::CreateEnvironmentRequest& message,
    std::chrono::nanoseconds timeout) {
  control::clients::CoordinatorServiceClient client(channel_);
  net::grpc::Metadata md;
  // The time limit travels as call metadata, so a test can find it in the request.
  md.append("grpc-timeout", net::grpc::format_grpc_timeout(timeout));
  control::clients::Request<control::CreateEnvironmentRequest> request{message, std::move(md)};
  auto reply = co_await client.create_environment(std::move(request));
  if (!reply) co_return std::unexpected(from_grpc(reply.error()));
  co_return std::move(reply->message);
}

// The unnamed string is ignored: the call uses the same channel as coordinator creates, so both
// reach the one plane and are told apart by path.
asio::awaitable<StatusOr<control::EnvironmentResult>> PlaneLink::node_create(
    const CallContext&, const std::string&, const control::LocalEnvironmentCreateRequest& message,
    std::chrono::nanoseconds timeout) {
  control::clients::NodeServiceClient client(channel_);
  net::grpc::Metadata md;
  md.append("grpc-timeout", net::grpc::format_grpc_timeout(timeout));
  control::clients::Request<control::LocalEnvironmentCreateRequest> request{message, std::move(md)};
  auto reply = co_await client.create_local_environment(std::move(request));
  if (!reply) co_return std::unexpected(from_grpc(reply.error()));
  co_return std::move(reply->message);
}

StatusOr<std::optional<control::GetEnvironmentResponse>> PlaneLink::local_owner(
    const control::NodeEndpoint& node, const control::EnvironmentResult& result) {
  // An unconfirmed, incomplete or differently placed result gives a successful but empty answer,
  // not an error. A confirmed result on "node-a" yields an owner only if the node passed in is
  // "node-a", and it then carries that node's addresses.
  if (result.durability != control::Durability::Confirmed || !result.record ||
      !result.record->assignment || result.record->assignment->node_id != node.node_id) {
    return std::optional<control::GetEnvironmentResponse>{};
  }
  return control::GetEnvironmentResponse{result.record, node.address, node.relay_address};
}

asio::awaitable<StatusOr<void>> PlaneLink::put_owner(const control::GetEnvironmentResponse& owner) {
  std::lock_guard lock(mutex_);
  auto put = mirror_.put(owner);
  co_return put;
}

void PlaneLink::set_nodes(control::NodeDirectory message) {
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(nodes_.update(std::move(message)));
}

// The handlers capture this store, so it must outlive the plane's use of them.
void FakeControlStore::install(qor::testing::ControlPlane& plane) {
  plane.set_handler(kCreatePath, [this](const qor::testing::RecordedCall& call) {
    auto request = proto::decode<control::CreateEnvironmentRequest>(call.request);
    return created(*request, "node-1");
  });
  plane.set_handler(kLocalCreatePath, [this](const qor::testing::RecordedCall& call) {
    auto request = proto::decode<control::LocalEnvironmentCreateRequest>(call.request);
    // Session "a" becomes "node-a", the id make_local_first_service gives that node; local_owner
    // needs the two to agree.
    return created(*request->request, "node-" + request->node_session_id);
  });
  plane.set_handler(kGetPath, [this](const qor::testing::RecordedCall& call) {
    auto request = proto::decode<control::GetEnvironmentRequest>(call.request);
    // Held until the reply is built, because the iterator points into the map.
    std::lock_guard lock(mutex_);
    auto it = store_.find(request->environment_id);
    // Status 5 is NOT_FOUND in gRPC.
    if (it == store_.end()) return qor::testing::Reply::failure(5, "environment not found");
    control::GetEnvironmentResponse owner{it->second, "127.0.0.1:1", "127.0.0.1:2"};
    return qor::testing::Reply::message(proto::encode(owner));
  });
}

void FakeControlStore::put(control::EnvironmentRecord record) {
  std::lock_guard lock(mutex_);
  // The key is read before the move assignment empties the record, which must have a spec. A
  // record with the same id is replaced whatever its revision.
  store_[record.spec->id] = std::move(record);
}

// Must be called without the mutex held, since put() locks it.
qor::testing::Reply FakeControlStore::created(const control::CreateEnvironmentRequest& request,
                                              const std::string& node) {
  control::EnvironmentRecord record;
  record.spec = request.spec;
  record.assignment = request.assignment.value_or(control::Assignment{});
  record.assignment->environment_id = request.spec->id;
  record.assignment->node_id = node;
  // Only a zero generation is filled in: a request without an assignment gets 1, while a resumed
  // create with generation 4 keeps 4.
  if (record.assignment->generation == 0) record.assignment->generation = 1;
  record.state = control::EnvironmentState::Running;
  record.revision = 1;
  // Stored before the reply is built, so the record can already be read while a delayed reply is
  // pending.
  put(record);
  control::EnvironmentResult result;
  result.durability = control::Durability::Confirmed;
  result.record = record;
  auto reply = qor::testing::Reply::message(proto::encode(result));
  reply.delay = std::chrono::milliseconds(delay_ms.load());
  return reply;
}

nlohmann::json create_body(const std::string& name, const nlohmann::json& more) {
  nlohmann::json body = {{"name", name}, {"image", "base"}};
  // Keys in more win over the defaults, so passing an image replaces "base".
  body.update(more);
  return body;
}

// "env-1" becomes "default-env-1". Expected answers are built from this, so it must match the id
// the service derives.
std::string environment_id(const std::string& name) { return "default-" + name; }

control::EnvironmentSpec contract_spec(const std::string& name, const std::string& tenant) {
  auto prepared = contract::prepare_create(create_body(name), control::CallerContext{tenant, false},
                                           std::nullopt);
  EXPECT_TRUE(prepared) << prepared.error().message;
  // A failed preparation is reported above, and the empty spec avoids reading a value that isn't
  // there.
  return prepared ? prepared->spec : control::EnvironmentSpec{};
}

asio::awaitable<StatusOr<nlohmann::json>> ScriptedOperations::execute(control::CallerContext,
                                                                      std::string, std::string,
                                                                      control::OperationKind,
                                                                      nlohmann::json) {
  co_return answer;
}

void EnvironmentServiceTest::SetUp() {
  ASSERT_TRUE(plane_.start());
  // The handlers are in place before the link exists, so no call from it can arrive ahead of them.
  store_.install(plane_);
  net::grpc::ChannelOptions options;
  options.host = "127.0.0.1";
  options.port = plane_.port();
  link_ =
      std::make_shared<PlaneLink>(net::grpc::Channel(io_.get_executor(), options), clock_.clock());
  // Started last, once the link is built. The work guard keeps run() from returning while there is
  // nothing to do.
  for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
}

void EnvironmentServiceTest::TearDown() {
  // Everything that calls the control plane goes first, while the runners
  // still drive the connection; then the plane, then the runners.
  service_.reset();
  link_.reset();
  plane_.stop();
  work_.reset();
  // Makes run() return even if handlers are still queued, so the joins below can finish.
  io_.stop();
  for (auto& t : runners_) t.join();
}

std::shared_ptr<es::EnvironmentService> EnvironmentServiceTest::make_service(
    es::ServiceSettings settings, std::optional<std::chrono::milliseconds> sweep_period) {
  es::EnvironmentService::Parts parts;
  parts.link = link_;
  parts.operations = operations_;
  parts.settings = settings;
  // The link's node directory reads the same clock, so moving the offset moves both together.
  parts.clock = clock_.clock();
  parts.sweep_period = sweep_period;
  service_ = es::EnvironmentService::make(io_.get_executor(), std::move(parts));
  return service_;
}

es::CreateAnswer EnvironmentServiceTest::create(const nlohmann::json& body,
                                                const std::string& request_id,
                                                const std::string& tenant) {
  // Blocks until the answer is there; the coroutine itself runs on the runner threads.
  return run(service_->create_request(CallContext{}, body, request_id,
                                      control::CallerContext{tenant, false}));
}

// Does the preparation and the create as separate steps, so the timeouts can be replaced in
// between. A body that fails preparation returns its error and no create is started.
es::CreateAnswer EnvironmentServiceTest::create_within(const nlohmann::json& body,
                                                       const std::string& request_id,
                                                       contract::CreateTimeouts timeouts,
                                                       const std::string& tenant) {
  control::CallerContext caller{tenant, false};
  auto prepared = service_->prepare_create(body, caller);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  prepared->timeouts = timeouts;
  return run(
      service_->create(CallContext{}, std::move(*prepared), body, request_id, std::move(caller)));
}

// Returns at once with a future, so a test can act while the create is still in flight, for
// example with a reply delay set.
std::future<es::CreateAnswer> EnvironmentServiceTest::start_create(const nlohmann::json& body,
                                                                   const std::string& request_id,
                                                                   const std::string& tenant) {
  return start(service_->create_request(CallContext{}, body, request_id,
                                        control::CallerContext{tenant, false}));
}

void EnvironmentServiceTest::make_local_first_service(std::initializer_list<const char*> sessions) {
  es::ServiceSettings settings;
  settings.create_mode = es::CreateMode::LocalFirst;
  make_service(settings);
  control::NodeDirectory nodes;
  nodes.epoch = 1;
  // The link measures this against the test clock, which moves only when a test moves it, so slow
  // test runs don't age the directory.
  nodes.valid_for_millis = 5000;
  for (const char* s : sessions) {
    control::NodeEndpoint n;
    n.node_id = std::string("node-") + s;
    n.session_id = s;
    // Each node has the plane's own address, so whichever is chosen, its create lands on the same
    // fake.
    n.address = plane_.address();
    n.relay_address = "127.0.0.1:1";
    n.accepting_allocations = true;
    n.labels["zone"] = "z1";
    nodes.nodes.push_back(n);
  }
  link_->set_nodes(nodes);
}

}  // namespace qor::apiserver::testing
