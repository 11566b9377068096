// The ingress's side of the development control plane: the route stream and
// the description of an environment asked on the ingress's own authority.

#include <set>
#include <string_view>

#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

namespace {

// Routes name a relay by host and port only; the simulated nodes announce
// theirs as a URL.
std::string relay_authority(std::string_view address) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (address.starts_with(scheme)) address.remove_prefix(scheme.size());
  }
  if (auto slash = address.find('/'); slash != std::string_view::npos) {
    address = address.substr(0, slash);
  }
  return std::string(address);
}

}  // namespace

grpc::Status RouteServiceImpl::WatchRoutes(grpc::ServerContext* ctx, const pb::WatchRoutesRequest*,
                                           grpc::ServerWriter<pb::RouteFrame>* out) {
  return plane_->watch_routes(ctx, out);
}

// Only a running environment with a runtime on a known node has a route.
std::optional<pb::PublishedRoute> DevPlane::Impl::published_route(
    const pb::EnvironmentRecord& record) const {
  if (record.state() != pb::ENVIRONMENT_STATE_RUNNING || !record.has_runtime() ||
      record.runtime().id().empty()) {
    return std::nullopt;
  }
  auto o = owner(record);
  if (o.relay_address().empty()) return std::nullopt;
  pb::PublishedRoute route;
  route.set_environment_id(record.spec().id());
  route.set_tenant_id(record.spec().tenant_id());
  route.set_runtime_id(record.runtime().id());
  route.set_runtime_ip(record.runtime().ip());
  route.set_relay_address(relay_authority(o.relay_address()));
  route.set_generation(record.assignment().generation());
  route.set_environment_revision(record.revision());
  if (record.spec().has_execution()) {
    const auto& execution = record.spec().execution();
    if (execution.has_data_plane()) {
      route.set_tunnel_security_mode(execution.data_plane().tunnel());
      route.set_port_forward_security_mode(execution.data_plane().port_forward());
    }
    for (auto port : execution.ports()) route.add_forwarded_ports(port);
  }
  return route;
}

grpc::Status DevPlane::Impl::watch_routes(grpc::ServerContext* ctx,
                                          grpc::ServerWriter<pb::RouteFrame>* out) {
  std::unique_lock lock(mu_);
  // The environments this reader holds a route for, so a delta deletes only
  // routes it was given.
  std::set<std::string> published;
  auto full_frame = [&] {
    pb::RouteFrame frame;
    frame.set_epoch(epoch_);
    frame.set_revision(revision_);
    frame.set_base_revision(0);
    frame.set_reset(true);
    published.clear();
    for (const auto& [id, record] : environments_) {
      if (auto route = published_route(record)) {
        *frame.add_upserts() = std::move(*route);
        published.insert(id);
      }
    }
    return frame;
  };

  auto frame = full_frame();
  // `cursor`: the revision of the last frame sent (a delta's base);
  // `seen`: the last revision looked at (changes that moved no route are
  // skipped without a frame).
  std::uint64_t cursor = 0;
  std::uint64_t seen = 0;
  for (;;) {
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane stopping");
    if (frame.reset() || frame.upserts_size() > 0 || frame.deleted_size() > 0) {
      cursor = frame.revision();
      lock.unlock();
      if (!out->Write(frame)) return grpc::Status::OK;  // the reader left
      lock.lock();
    }
    seen = frame.revision();
    while (!stopping_ && revision_ == seen) {
      if (ctx->IsCancelled()) return grpc::Status::OK;
      changed_.wait_for(lock, kPollInterval);
    }
    if (stopping_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane stopping");
    if (seen < changes_floor_) {
      // The change log no longer reaches back to this reader: start over.
      frame = full_frame();
      continue;
    }
    frame.Clear();
    frame.set_epoch(epoch_);
    frame.set_revision(revision_);
    frame.set_base_revision(cursor);
    std::set<std::string> ids;
    for (const auto& [rev, id] : changes_) {
      if (rev > seen) ids.insert(id);
    }
    for (const auto& id : ids) {
      auto it = environments_.find(id);
      std::optional<pb::PublishedRoute> route;
      if (it != environments_.end()) route = published_route(it->second);
      if (route) {
        *frame.add_upserts() = std::move(*route);
        published.insert(id);
      } else if (published.erase(id) > 0) {
        frame.add_deleted(id);
      }
    }
  }
}

grpc::Status DevPlane::Impl::describe(const pb::GetEnvironmentRequest& req,
                                      pb::GetEnvironmentResponse* out) {
  std::lock_guard lock(mu_);
  auto it = environments_.find(req.environment_id());
  if (it == environments_.end() || it->second.state() == pb::ENVIRONMENT_STATE_DELETED) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "environment not found");
  }
  *out = owner(it->second);
  out->set_relay_address(relay_authority(out->relay_address()));
  return grpc::Status::OK;
}

}  // namespace qor::testing
