#include "ingress/services/sessions.hpp"

#include "transport/request.hpp"

namespace qor::ingress::services {

SessionGuard::~SessionGuard() {
  if (table_) table_->remove(id_);
}

SessionGuard SessionTable::add(ActiveSession session) {
  std::string id = transport::new_uuid_v4();
  // Counted before it is listed, so the count never falls below the entries.
  count_.add();
  SessionGuard guard(shared_from_this(), id);
  std::optional<ActiveSession> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = sessions_.try_emplace(id, std::move(session));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(session);
    }
  }
  if (replaced && replaced->cancel) replaced->cancel->close();
  return guard;
}

void SessionTable::remove(const std::string& id) {
  std::optional<ActiveSession> removed;
  {
    std::lock_guard lock(mutex_);
    if (auto node = sessions_.extract(id)) removed.emplace(std::move(node.mapped()));
  }
  // The flag's owner is gone: every wait on it ends.
  if (removed && removed->cancel) removed->cancel->close();
  count_.remove();
}

void SessionTable::apply_route_change(const routing::RouteChange& change) {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) {
    if (session.instance_id != change.key) continue;
    if (still_current(session, change.current)) continue;
    if (session.cancel->set()) forced_closes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

void SessionTable::cancel_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) {
    if (session.cancel->set()) forced_closes_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// A runtime IP that does not parse differs from every address.
bool still_current(const ActiveSession& session, const std::optional<routing::RouteInfo>& route) {
  if (!route || route->code != routing::kRouteRunning) return false;
  if (route->runtime_id != session.workload_id) return false;
  if (route->relay_address != session.relay_address) return false;
  auto ip = config::IpAddress::parse(route->runtime_ip);
  return ip && *ip == session.target_ip;
}

}  // namespace qor::ingress::services
