#include "ingress/services/sessions.hpp"

namespace qor::ingress::services {

SessionGuard::~SessionGuard() {
  if (table_) table_->remove(id_);
}

void SessionTable::remove(const std::string& id) {
  std::optional<ActiveSession> removed;
  {
    std::lock_guard lock(mutex);
    if (auto node = sessions.extract(id)) removed.emplace(std::move(node.mapped()));
  }
  // The flag's owner is gone: every wait on it ends.
  if (removed && removed->cancel) removed->cancel->close();
  count.remove();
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
