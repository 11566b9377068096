#include "testing/devplane/devplane.hpp"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <queue>
#include <set>
#include <sstream>
#include <thread>

#include "json/reader.hpp"
#include "qor/control/v1/control.grpc.pb.h"
#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

// ---------------------------------------------------------------------------
// Key file

namespace {

json::Status read_identity(json::Reader& r, ApiKeyIdentity& out) {
  if (auto s = json::detail::begin(r, json::TokenKind::BeginObject, "a key identity"); !s) {
    return s;
  }
  std::set<std::string> seen;
  for (;;) {
    auto done = json::detail::at_end(r, json::TokenKind::EndObject);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) break;
    auto field = json::detail::next_key(r);
    if (!field) return std::unexpected(std::move(field.error()));
    if (!seen.insert(*field).second) {
      return std::unexpected(json::ParseError(fmt::format("duplicate field `{}`", *field)));
    }
    json::Status s;
    if (*field == "tenant_id") {
      s = json::read_json(r, out.tenant_id);
    } else if (*field == "administrator") {
      s = json::read_json(r, out.administrator);
    } else if (*field == "expires_at_unix_seconds") {
      s = json::read_json(r, out.expires_at_unix_seconds);
    } else {
      return std::unexpected(json::ParseError(
          fmt::format("unknown field `{}`, expected one of `tenant_id`, `administrator`, "
                      "`expires_at_unix_seconds`",
                      *field)));
    }
    if (!s) return s;
  }
  if (out.tenant_id.empty())
    return std::unexpected(json::ParseError("empty or missing `tenant_id`"));
  return {};
}

json::Status read_key_table(json::Reader& r, std::map<std::string, ApiKeyIdentity>& out) {
  if (auto s = json::detail::begin(r, json::TokenKind::BeginObject, "a map of API keys"); !s) {
    return s;
  }
  for (std::size_t index = 1;; ++index) {
    auto done = json::detail::at_end(r, json::TokenKind::EndObject);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    auto key = json::detail::next_key(r);
    if (!key) return std::unexpected(std::move(key.error()));
    // Key texts are secrets: errors name the entry by position only.
    if (key->empty())
      return std::unexpected(json::ParseError(fmt::format("API key {} is empty", index)));
    ApiKeyIdentity identity;
    if (auto s = read_identity(r, identity); !s) {
      return std::unexpected(
          json::ParseError(fmt::format("API key {}: {}", index, s.error().message())));
    }
    if (!out.emplace(std::move(*key), std::move(identity)).second) {
      return std::unexpected(json::ParseError(fmt::format("API key {} is repeated", index)));
    }
  }
}

}  // namespace

std::expected<std::map<std::string, ApiKeyIdentity>, std::string> read_api_keys(
    std::string_view json_text) {
  auto table = json::parse<std::map<std::string, ApiKeyIdentity>>(json_text, read_key_table);
  if (!table) return std::unexpected(table.error().display());
  return std::move(*table);
}

std::expected<std::map<std::string, ApiKeyIdentity>, std::string> read_api_keys_file(
    const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open API key file {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read API key file {}", path));
  auto table = read_api_keys(text.str());
  if (!table) return std::unexpected(fmt::format("API key file {}: {}", path, table.error()));
  return table;
}

grpc::Status CoordinatorServiceImpl::CreateEnvironment(grpc::ServerContext* ctx,
                                                       const pb::CreateEnvironmentRequest* req,
                                                       pb::EnvironmentResult* out) {
  return plane_->create(ctx, *req, nullptr, out);
}
grpc::Status CoordinatorServiceImpl::EnsureRunning(grpc::ServerContext* ctx,
                                                   const pb::EnsureRunningRequest* req,
                                                   pb::GetEnvironmentResponse* out) {
  return plane_->ensure_running(ctx, *req, out);
}
grpc::Status CoordinatorServiceImpl::GetEnvironment(grpc::ServerContext*,
                                                    const pb::GetEnvironmentRequest* req,
                                                    pb::GetEnvironmentResponse* out) {
  return req->has_caller() ? plane_->get(*req, out) : plane_->describe(*req, out);
}
grpc::Status CoordinatorServiceImpl::SetNodeScheduling(grpc::ServerContext*,
                                                       const pb::SetNodeSchedulingRequest* req,
                                                       pb::NodeSchedulingState* out) {
  return plane_->set_node_scheduling(*req, out);
}
grpc::Status CoordinatorServiceImpl::WatchNodes(grpc::ServerContext* ctx,
                                                const pb::WatchNodesRequest*,
                                                grpc::ServerWriter<pb::NodeDirectory>* out) {
  return plane_->watch_nodes(ctx, out);
}
grpc::Status DirectoryServiceImpl::WatchEnvironments(
    grpc::ServerContext* ctx, const pb::WatchEnvironmentsRequest*,
    grpc::ServerWriter<pb::EnvironmentDirectoryFrame>* out) {
  return plane_->watch_environments(ctx, out);
}
grpc::Status NodeServiceImpl::CreateLocalEnvironment(grpc::ServerContext* ctx,
                                                     const pb::LocalEnvironmentCreateRequest* req,
                                                     pb::EnvironmentResult* out) {
  return plane_->create(ctx, req->request(), &req->node_session_id(), out);
}
grpc::Status NodeServiceImpl::DeleteEnvironment(grpc::ServerContext*,
                                                const pb::DeleteEnvironmentRequest* req,
                                                pb::EnvironmentResult* out) {
  return plane_->remove(*req, out);
}
grpc::Status NodeServiceImpl::PauseEnvironment(grpc::ServerContext*,
                                               const pb::PauseEnvironmentRequest* req,
                                               pb::EnvironmentResult* out) {
  return plane_->pause_with_checkpoint(*req, out);
}

// ---- lifecycle -------------------------------------------------------------

std::expected<void, std::string> DevPlane::Impl::start() {
  if (server_) return std::unexpected(std::string("already started"));
  auto colon = options_.listen.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    return std::unexpected(fmt::format("listen address {} is not host:port", options_.listen));
  }
  std::string host = options_.listen.substr(0, colon);

  services_.push_back(std::make_unique<AuthServiceImpl>(
      [this](const pb::VerifyApiKeyRequest& req, pb::VerifyApiKeyResponse* out) {
        return verify_any_key(req, out);
      }));
  services_.push_back(std::make_unique<CoordinatorServiceImpl>(this));
  services_.push_back(std::make_unique<DirectoryServiceImpl>(this));
  services_.push_back(std::make_unique<NodeServiceImpl>(this));
  services_.push_back(std::make_unique<SnapshotServiceImpl>(this));
  services_.push_back(std::make_unique<RouteServiceImpl>(this));
  services_.push_back(std::make_unique<CredentialServiceImpl>(this));

  grpc::ServerBuilder builder;
  int bound = 0;
  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (options_.tls) {
    grpc::SslServerCredentialsOptions tls(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    tls.pem_root_certs = options_.tls->ca;
    tls.pem_key_cert_pairs.push_back({options_.tls->private_key, options_.tls->certificate});
    credentials = grpc::SslServerCredentials(tls);
  }
  builder.AddListeningPort(options_.listen, credentials, &bound);
  for (auto& s : services_) builder.RegisterService(s.get());
  server_ = builder.BuildAndStart();
  if (!server_ || bound == 0) {
    server_.reset();
    services_.clear();
    return std::unexpected(fmt::format("cannot listen on {}", options_.listen));
  }
  port_ = static_cast<std::uint16_t>(bound);
  address_ = fmt::format("{}:{}", host, port_);

  {
    std::lock_guard lock(mu_);
    std::string url = fmt::format("{}://{}", options_.tls ? "https" : "http", address_);
    std::string relay_url = url;
    if (options_.relay) {
      relay_ = std::make_unique<DevRelay>(
          [this](const std::string& id) { return relay_runs(id); }, options_.execd_address,
          options_.service_address, options_.ssh_upstream,
          [this](const std::string& id) { return relay_variables(id); }, options_.relay_io);
      relay_url = fmt::format("http://{}", relay_->address());
    }
    for (std::size_t i = 1; i <= options_.nodes; ++i) {
      pb::NodeEndpoint node;
      node.set_node_id(fmt::format("node-{}", i));
      node.set_address(url);
      node.set_relay_address(relay_url);
      node.set_session_id(fmt::format("session-node-{}-{}", i, epoch_));
      for (auto* r : {node.mutable_capacity(), node.mutable_allocatable()}) {
        r->set_cpu_millis(16000);
        r->set_memory_bytes(64ULL << 30);
        r->set_disk_bytes(512ULL << 30);
      }
      (*node.mutable_labels())["zone"] = "dev";
      node.set_accepting_allocations(true);
      nodes_.push_back(std::move(node));
    }
    running_ = true;
  }
  timer_thread_ = std::thread([this] { run_transitions(); });
  return {};
}

void DevPlane::Impl::stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopping_ = true;
  }
  changed_.notify_all();
  // Blocked handlers see `stopping_` within one poll interval; the deadline
  // only bounds calls that are stuck in a write.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server_->Wait();
  if (timer_thread_.joinable()) timer_thread_.join();
}

std::vector<EnvironmentView> DevPlane::Impl::environments() const {
  std::lock_guard lock(mu_);
  std::vector<EnvironmentView> out;
  for (const auto& [id, r] : environments_) {
    out.push_back(EnvironmentView{id, r.spec().tenant_id(), r.assignment().node_id(),
                                  static_cast<int>(r.state()), r.revision()});
  }
  return out;
}

bool DevPlane::Impl::relay_runs(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = environments_.find(id);
  return it != environments_.end() && it->second.state() == pb::ENVIRONMENT_STATE_RUNNING;
}

std::map<std::string, std::string> DevPlane::Impl::relay_variables(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = environments_.find(id);
  if (it == environments_.end()) return {};
  return {it->second.spec().env().begin(), it->second.spec().env().end()};
}

// ---- state helpers ---------------------------------------------------------

void DevPlane::Impl::touch(const std::string& id) {
  ++revision_;
  changes_.emplace_back(revision_, id);
  while (changes_.size() > kChangeLogLimit) {
    changes_floor_ = changes_.front().first;
    changes_.pop_front();
  }
  changed_.notify_all();
}

void DevPlane::Impl::set_state(pb::EnvironmentRecord& record, pb::EnvironmentState state) {
  record.set_state(state);
  record.set_revision(record.revision() + 1);
  switch (state) {
    case pb::ENVIRONMENT_STATE_RUNNING:
      if (!record.has_runtime()) {
        record.mutable_runtime()->set_id(fmt::format(
            "{}-{}-r{}", record.spec().id(), record.assignment().generation(), ++runtime_counter_));
        record.mutable_runtime()->set_ip("127.0.0.1");
      }
      record.set_resources_held(true);
      break;
    case pb::ENVIRONMENT_STATE_PAUSED:
      // The runtime it last ran stays on the record (the ingress describes a
      // paused environment by it); a resume gets a fresh one.
      record.set_resources_held(false);
      break;
    case pb::ENVIRONMENT_STATE_RESUMING:
      record.clear_runtime();
      break;
    case pb::ENVIRONMENT_STATE_DELETED:
      record.clear_runtime();
      record.set_resources_held(false);
      break;
    default:
      break;
  }
  // A node ends the streams of an environment that stops running.
  if (state != pb::ENVIRONMENT_STATE_RUNNING && relay_)
    relay_->environment_stopped(record.spec().id());
  touch(record.spec().id());
}

void DevPlane::Impl::schedule_start(const pb::EnvironmentRecord& record,
                                    pb::EnvironmentState first) {
  auto now = Clock::now();
  auto half = options_.start_delay / 2;
  const auto& id = record.spec().id();
  auto generation = record.assignment().generation();
  if (first == pb::ENVIRONMENT_STATE_PENDING) {
    transitions_.push(Transition{now + half, id, generation, pb::ENVIRONMENT_STATE_PENDING,
                                 pb::ENVIRONMENT_STATE_STARTING});
    transitions_.push(Transition{now + options_.start_delay, id, generation,
                                 pb::ENVIRONMENT_STATE_STARTING, pb::ENVIRONMENT_STATE_RUNNING});
  } else {
    transitions_.push(Transition{now + options_.start_delay, id, generation, first,
                                 pb::ENVIRONMENT_STATE_RUNNING});
  }
  changed_.notify_all();
}

void DevPlane::Impl::run_transitions() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (transitions_.empty()) {
      changed_.wait(lock);
      continue;
    }
    auto next = transitions_.top();
    if (Clock::now() < next.when) {
      changed_.wait_until(lock, next.when);
      continue;
    }
    transitions_.pop();
    auto it = environments_.find(next.id);
    // A transition applies only to the incarnation it was made for, and only
    // when nothing else moved the environment meanwhile (a delete, a pause).
    if (it == environments_.end() || it->second.assignment().generation() != next.generation ||
        it->second.state() != next.from) {
      continue;
    }
    set_state(it->second, next.to);
  }
}

pb::GetEnvironmentResponse DevPlane::Impl::owner(const pb::EnvironmentRecord& record) const {
  pb::GetEnvironmentResponse out;
  *out.mutable_record() = record;
  for (const auto& node : nodes_) {
    if (node.node_id() == record.assignment().node_id()) {
      out.set_node_address(node.address());
      out.set_relay_address(node.relay_address());
    }
  }
  return out;
}

void DevPlane::Impl::add_upsert(pb::EnvironmentDirectoryFrame& frame,
                                const pb::EnvironmentRecord& record) const {
  auto o = owner(record);
  auto* up = frame.add_upserts();
  *up->mutable_record() = std::move(*o.mutable_record());
  up->set_node_address(o.node_address());
  up->set_relay_address(o.relay_address());
}

pb::EnvironmentDirectoryFrame DevPlane::Impl::reset_frame() const {
  pb::EnvironmentDirectoryFrame frame;
  frame.set_epoch(epoch_);
  frame.set_revision(revision_);
  frame.set_base_revision(0);
  frame.set_reset(true);
  for (const auto& [id, record] : environments_) {
    if (record.state() == pb::ENVIRONMENT_STATE_DELETED) continue;
    add_upsert(frame, record);
  }
  return frame;
}

pb::NodeDirectory DevPlane::Impl::node_frame() const {
  pb::NodeDirectory frame;
  frame.set_epoch(epoch_);
  frame.set_valid_for_millis(static_cast<std::uint64_t>(options_.node_valid_for.count()));
  for (const auto& node : nodes_) *frame.add_nodes() = node;
  return frame;
}

const pb::NodeEndpoint* DevPlane::Impl::pick_node() {
  std::vector<const pb::NodeEndpoint*> accepting;
  for (const auto& node : nodes_) {
    if (node.accepting_allocations()) accepting.push_back(&node);
  }
  if (accepting.empty()) return nullptr;
  return accepting[node_cursor_++ % accepting.size()];
}

Clock::time_point DevPlane::Impl::wait_limit(grpc::ServerContext* ctx,
                                             Clock::duration fallback) const {
  auto limit = Clock::now() + fallback;
  auto deadline = ctx->deadline();
  // gRPC reports "no deadline" as a far-future time point.
  if (deadline < std::chrono::system_clock::now() + std::chrono::hours(24 * 365)) {
    limit = std::min(limit, steady_from_system(deadline) - kDeadlineMargin);
  }
  return limit;
}

void DevPlane::Impl::wait_settled(std::unique_lock<std::mutex>& lock, grpc::ServerContext* ctx,
                                  const std::string& id, Clock::time_point until) {
  for (;;) {
    auto it = environments_.find(id);
    if (it == environments_.end()) return;
    auto state = it->second.state();
    if (state != pb::ENVIRONMENT_STATE_PENDING && state != pb::ENVIRONMENT_STATE_STARTING &&
        state != pb::ENVIRONMENT_STATE_RESUMING) {
      return;
    }
    if (stopping_ || ctx->IsCancelled()) return;
    auto now = Clock::now();
    if (now >= until) return;
    changed_.wait_until(lock, std::min(until, now + kPollInterval));
  }
}

// ---- handlers --------------------------------------------------------------

grpc::Status DevPlane::Impl::verify_api_key(const pb::VerifyApiKeyRequest& req,
                                            pb::VerifyApiKeyResponse* out) {
  auto it = options_.keys.find(req.api_key());
  if (req.api_key().empty() || it == options_.keys.end()) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid API key");
  }
  out->mutable_caller()->set_tenant_id(it->second.tenant_id);
  out->mutable_caller()->set_administrator(it->second.administrator);
  out->set_expires_at_unix_seconds(it->second.expires_at_unix_seconds);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::create(grpc::ServerContext* ctx,
                                    const pb::CreateEnvironmentRequest& req,
                                    const std::string* session_id, pb::EnvironmentResult* out) {
  ++create_calls_;
  pb::EnvironmentSpec spec = req.spec();
  const auto& caller = req.caller();
  if (spec.id().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "environment id required");
  }
  if (spec.tenant_id().empty()) spec.set_tenant_id(caller.tenant_id());
  if (spec.tenant_id().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "tenant id required");
  }
  if (!caller.administrator() && caller.tenant_id() != spec.tenant_id()) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "caller may not create environments of another tenant");
  }

  std::unique_lock lock(mu_);
  if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane stopping");
  const pb::NodeEndpoint* node = nullptr;
  if (session_id != nullptr) {
    for (const auto& n : nodes_) {
      if (n.session_id() == *session_id) node = &n;
    }
    if (node == nullptr) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "unknown node session");
    }
  }

  auto it = environments_.find(spec.id());
  std::uint64_t generation = 1;
  if (it != environments_.end()) {
    auto& record = it->second;
    if (!visible(caller, record)) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "environment is owned by another tenant");
    }
    if (req.has_assignment() && !same_assignment(req.assignment(), record.assignment())) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "assignment changed");
    }
    if (record.state() == pb::ENVIRONMENT_STATE_DELETED) {
      generation = record.assignment().generation() + 1;
      environments_.erase(it);
      it = environments_.end();
    }
  } else if (req.has_assignment()) {
    // The caller believes in a placement this plane never made.
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "assignment changed");
  }

  if (it == environments_.end()) {
    if (node == nullptr) node = pick_node();
    if (node == nullptr) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no node accepts allocations");
    }
    pb::EnvironmentRecord record;
    *record.mutable_spec() = spec;
    auto* a = record.mutable_assignment();
    a->set_environment_id(spec.id());
    a->set_node_id(node->node_id());
    a->set_shard_id(0);
    a->set_generation(generation);
    record.set_resources_held(true);
    it = environments_.emplace(spec.id(), std::move(record)).first;
    set_state(it->second, pb::ENVIRONMENT_STATE_PENDING);
    schedule_start(it->second, pb::ENVIRONMENT_STATE_PENDING);
  }

  auto limit = wait_limit(ctx, options_.start_delay + kDefaultWait);
  // Deadlines beyond a day are no limit here; the clamp keeps the conversion
  // from overflowing for any value a client sends.
  constexpr std::uint64_t kDayMillis = 24ULL * 3600 * 1000;
  auto now_millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  if (req.deadline_unix_millis() != 0 && req.deadline_unix_millis() < now_millis + kDayMillis) {
    auto deadline = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(req.deadline_unix_millis())));
    limit = std::min(limit, steady_from_system(deadline));
  }
  wait_settled(lock, ctx, spec.id(), limit);
  auto found = environments_.find(spec.id());
  if (found == environments_.end()) {
    return grpc::Status(grpc::StatusCode::ABORTED, "environment removed during create");
  }
  *out->mutable_record() = found->second;
  out->set_durability(pb::DURABILITY_CONFIRMED);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::get(const pb::GetEnvironmentRequest& req,
                                 pb::GetEnvironmentResponse* out) {
  std::lock_guard lock(mu_);
  auto it = environments_.find(req.environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  if (!visible(req.caller(), it->second)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "environment is owned by another tenant");
  }
  *out = owner(it->second);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::ensure_running(grpc::ServerContext* ctx,
                                            const pb::EnsureRunningRequest& req,
                                            pb::GetEnvironmentResponse* out) {
  std::unique_lock lock(mu_);
  auto it = environments_.find(req.environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  if (!visible(req.caller(), it->second)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "environment is owned by another tenant");
  }
  switch (it->second.state()) {
    case pb::ENVIRONMENT_STATE_PAUSED:
      set_state(it->second, pb::ENVIRONMENT_STATE_RESUMING);
      schedule_start(it->second, pb::ENVIRONMENT_STATE_RESUMING);
      break;
    case pb::ENVIRONMENT_STATE_DELETING:
    case pb::ENVIRONMENT_STATE_DELETED:
    case pb::ENVIRONMENT_STATE_FAILED:
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment cannot run");
    default:
      break;
  }
  const auto budget_end = Clock::now() + std::chrono::seconds(req.wait_seconds());
  auto limit = wait_limit(ctx, std::chrono::seconds(req.wait_seconds()));
  wait_settled(lock, ctx, req.environment_id(), limit);
  it = environments_.find(req.environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  // The caller's deadline, not the wait it asked for, ended the wait: what
  // the caller sees from a coordinator still waiting at its deadline.
  if (it->second.state() != pb::ENVIRONMENT_STATE_RUNNING && limit < budget_end &&
      Clock::now() >= limit) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "deadline passed while the environment resumes");
  }
  *out = owner(it->second);
  return grpc::Status::OK;
}

namespace {

// Checks an operation's target against the stored record.
grpc::Status check_operation(const pb::EnvironmentRecord& record, const pb::CallerContext& caller,
                             const pb::Assignment& assignment,
                             std::optional<std::uint64_t> expected_revision) {
  if (!visible(caller, record)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "environment is owned by another tenant");
  }
  if (assignment.generation() != 0 && assignment.generation() != record.assignment().generation()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "assignment generation changed");
  }
  if (expected_revision && *expected_revision != record.revision()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment revision changed");
  }
  return grpc::Status::OK;
}

void record_operation(pb::EnvironmentRecord& record, const std::string& operation_id,
                      pb::OperationKind kind, std::uint64_t expected_revision) {
  auto* op = record.mutable_last_operation();
  op->set_id(operation_id);
  op->set_kind(kind);
  op->set_expected_revision(expected_revision);
}

}  // namespace

grpc::Status DevPlane::Impl::operate(const pb::Assignment& assignment,
                                     const pb::CallerContext& caller,
                                     const std::string& operation_id,
                                     std::optional<std::uint64_t> expected_revision,
                                     const Operation& operation, pb::EnvironmentResult* out) {
  std::lock_guard lock(mu_);
  auto it = environments_.find(assignment.environment_id());
  if (it == environments_.end()) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  auto& record = it->second;
  if (record.state() != operation.done) {
    if (auto s = check_operation(record, caller, assignment, expected_revision); !s.ok()) {
      return s;
    }
    if (operation.needs_running && record.state() != pb::ENVIRONMENT_STATE_RUNNING) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "environment is not running");
    }
    record_operation(record, operation_id, operation.kind, expected_revision.value_or(0));
    set_state(record, operation.passing);
    set_state(record, operation.done);
  } else if (!visible(caller, record)) {
    // A repeat of a finished operation answers the record as it is.
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                        "environment is owned by another tenant");
  }
  *out->mutable_record() = record;
  out->set_durability(pb::DURABILITY_CONFIRMED);
  return grpc::Status::OK;
}

grpc::Status DevPlane::Impl::remove(const pb::DeleteEnvironmentRequest& req,
                                    pb::EnvironmentResult* out) {
  std::optional<std::uint64_t> expected;
  if (req.has_expected_revision()) expected = req.expected_revision();
  return operate(req.assignment(), req.caller(), req.operation_id(), expected,
                 Operation{pb::OPERATION_KIND_DELETE, pb::ENVIRONMENT_STATE_DELETING,
                           pb::ENVIRONMENT_STATE_DELETED, false},
                 out);
}

grpc::Status DevPlane::Impl::pause(const pb::PauseEnvironmentRequest& req,
                                   pb::EnvironmentResult* out) {
  // The pause request's expected revision is a plain number: 0 checks nothing.
  std::optional<std::uint64_t> expected;
  if (req.expected_revision() != 0) expected = req.expected_revision();
  return operate(req.assignment(), req.caller(), req.operation_id(), expected,
                 Operation{pb::OPERATION_KIND_PAUSE, pb::ENVIRONMENT_STATE_PAUSING,
                           pb::ENVIRONMENT_STATE_PAUSED, true},
                 out);
}

grpc::Status DevPlane::Impl::set_node_scheduling(const pb::SetNodeSchedulingRequest& req,
                                                 pb::NodeSchedulingState* out) {
  std::lock_guard lock(mu_);
  for (auto& node : nodes_) {
    if (node.node_id() != req.node_id()) continue;
    node.set_accepting_allocations(req.accepting_allocations());
    ++nodes_version_;
    changed_.notify_all();
    out->set_node_id(node.node_id());
    out->set_accepting_allocations(node.accepting_allocations());
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "node not found");
}

grpc::Status DevPlane::Impl::watch_nodes(grpc::ServerContext* ctx,
                                         grpc::ServerWriter<pb::NodeDirectory>* out) {
  // Re-sent well inside valid_for_millis so a reader never sees the list expire.
  const auto period =
      std::max<Clock::duration>(options_.node_valid_for / 3, std::chrono::milliseconds(10));
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane stopping");
    auto frame = node_frame();
    auto version = nodes_version_;
    lock.unlock();
    if (!out->Write(frame)) return grpc::Status::OK;  // the reader left
    lock.lock();
    auto next = Clock::now() + period;
    while (!stopping_ && nodes_version_ == version && Clock::now() < next) {
      if (ctx->IsCancelled()) return grpc::Status::OK;
      changed_.wait_until(lock, std::min(next, Clock::now() + kPollInterval));
    }
  }
}

grpc::Status DevPlane::Impl::watch_environments(
    grpc::ServerContext* ctx, grpc::ServerWriter<pb::EnvironmentDirectoryFrame>* out) {
  std::unique_lock lock(mu_);
  auto frame = reset_frame();
  for (;;) {
    auto sent = frame.revision();
    lock.unlock();
    if (!out->Write(frame)) return grpc::Status::OK;
    lock.lock();
    while (!stopping_ && revision_ == sent) {
      if (ctx->IsCancelled()) return grpc::Status::OK;
      changed_.wait_for(lock, kPollInterval);
    }
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane stopping");
    if (sent < changes_floor_) {
      frame = reset_frame();
      continue;
    }
    frame.Clear();
    frame.set_epoch(epoch_);
    frame.set_revision(revision_);
    frame.set_base_revision(sent);
    std::set<std::string> ids;
    for (const auto& [rev, id] : changes_) {
      if (rev > sent) ids.insert(id);
    }
    for (const auto& id : ids) {
      auto it = environments_.find(id);
      if (it == environments_.end() || it->second.state() == pb::ENVIRONMENT_STATE_DELETED) {
        frame.add_deleted(id);
        continue;
      }
      add_upsert(frame, it->second);
    }
  }
}

// ---------------------------------------------------------------------------

DevPlane::DevPlane(DevPlaneOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
DevPlane::~DevPlane() = default;
std::expected<void, std::string> DevPlane::start() { return impl_->start(); }
void DevPlane::stop() { impl_->stop(); }
std::uint16_t DevPlane::port() const { return impl_->port(); }
std::string DevPlane::address() const { return impl_->address(); }
std::string DevPlane::relay_address() const { return impl_->relay_address(); }
std::string DevPlane::Impl::relay_address() const { return relay_ ? relay_->address() : ""; }
std::vector<EnvironmentView> DevPlane::environments() const { return impl_->environments(); }
std::uint64_t DevPlane::epoch() const { return impl_->epoch(); }
std::uint64_t DevPlane::revision() const { return impl_->revision(); }

}  // namespace qor::testing
