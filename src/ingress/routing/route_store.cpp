/*
 * Keeps the current route table behind a read-mostly holder and turns each write into change
 * events. Lookups go straight to the held table, while put, remove and replace compare old and new
 * routes and pass both sides to send. Writers must run one at a time, because each reads the table
 * before changing it, with no lock across the two steps.
 */
#include "ingress/routing/route_store.hpp"

#include <chrono>
#include <unordered_set>
#include <utility>

namespace qor::ingress::routing {

RouteStore::RouteStore() : changes_(kChangeCapacity), current_(RouteCache()) {}

std::optional<RouteInfo> RouteStore::get(std::string_view key) const {
  auto route = find(key);
  if (!route) return std::nullopt;
  return *route;
}

std::shared_ptr<const RouteInfo> RouteStore::find(std::string_view key) const {
  return current_.read([key](const RouteCache& table) { return table.find(key); });
}

RouteCache RouteStore::snapshot() const { return current_.load(); }

std::size_t RouteStore::route_count() const {
  return current_.read([](const RouteCache& table) { return table.len(); });
}

// A null pointer leaves that side of the change empty: no previous means added, no current means
// removed.
void RouteStore::send(std::string key, std::shared_ptr<const RouteInfo> previous,
                      std::shared_ptr<const RouteInfo> current) {
  if (changes_.receiver_count() == 0) return;  // nobody listens: skip the copies
  RouteChange change;
  change.key = std::move(key);
  if (previous) change.previous = *previous;
  if (current) change.current = *current;
  changes_.send(std::move(change));
}

void RouteStore::put(RouteInfo route) {
  // The store's one writer never races a replace, so the table read here is
  // the one written below.
  RouteCache table = snapshot();
  auto previous = table.find_instance(route.instance_id);
  if (previous && *previous == route) return;
  // Copied before the route is moved into the table, since the lookup and the event below still
  // need the id.
  std::string key = route.instance_id;
  table.put(std::move(route));
  auto current = table.find_instance(key);
  send(std::move(key), std::move(previous), std::move(current));
}

void RouteStore::remove(std::string_view instance_id) {
  RouteCache table = snapshot();
  auto previous = table.find_instance(instance_id);
  if (!previous) return;
  table.remove(instance_id);
  send(std::string(instance_id), std::move(previous), nullptr);
}

void RouteStore::replace(RouteCache table) {
  auto before = snapshot().shared_entries();
  auto after = table.shared_entries();
  RouteCache old = current_.exchange(std::move(table));
  // Set after the exchange with release order, so a reader that sees ready() true also sees the
  // installed table.
  ready_.store(true, std::memory_order_release);

  for (const auto& [id, previous] : before) {
    auto it = after.find(id);
    // Routes are compared by value, so an equal route in a new allocation sends nothing. With old
    // {a, b} and new {b, c}, b unchanged, a is sent as removed, then c as added.
    if (it == after.end()) {
      send(id, previous, nullptr);
    } else if (!(*it->second == *previous)) {
      send(id, previous, it->second);
    }
  }
  for (const auto& [id, current] : after) {
    if (!before.contains(id)) send(id, nullptr, current);
  }
  // `old` is released here; readers that still hold a snapshot of it keep it.
}

void RouteStore::mark_applied(std::uint64_t revision) {
  // A revision of 2^63 is stored as 2^63 - 1. The time is a separate atomic written afterwards, so
  // a reader can briefly pair the new revision with the earlier time.
  revision_.store(revision > kMaxRevision ? kMaxRevision : revision, std::memory_order_release);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  last_applied_ms_.store(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), std::memory_order_release);
}

}  // namespace qor::ingress::routing
