#pragma once
// The ingress's one route table, mirrored from the coordinator's route
// stream, with a broadcast of every effective change.
//
// One writer (the route frame consumer) installs whole tables with `replace`
// and applies deltas with `put` and `remove`; everyone else reads. The writer
// operations are not serialised against each other: they must come from one
// task at a time. Reads never take a lock that a writer holds for long: the
// current table is swapped whole, and a lookup probes one shard of it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/broadcast.hpp"
#include "ingress/routing/read_mostly.hpp"
#include "ingress/routing/route.hpp"

namespace qor::ingress::routing {

// One effective change of one route. At least one side is present; when both
// are, they differ.
struct RouteChange {
  std::string key;  // the instance id
  std::optional<RouteInfo> previous;
  std::optional<RouteInfo> current;
  bool operator==(const RouteChange&) const = default;
};

using RouteChanges = async::BroadcastReceiver<RouteChange>;

class RouteStore {
 public:
  static constexpr std::size_t kChangeCapacity = 1024;
  static constexpr std::uint64_t kMaxRevision = (std::uint64_t{1} << 63) - 1;

  RouteStore();
  RouteStore(const RouteStore&) = delete;
  RouteStore& operator=(const RouteStore&) = delete;

  // False until the first whole table is installed, then true for good.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  // A copy of the route found under `key` (instance id or alias) in the
  // current table, ready or not.
  std::optional<RouteInfo> get(std::string_view key) const;
  // The same lookup, sharing the stored immutable route instead of copying.
  std::shared_ptr<const RouteInfo> find(std::string_view key) const;
  // A handle to the current table, for more than one lookup on one
  // consistent table. It keeps the table alive across a later `replace`.
  RouteCache snapshot() const;

  // Stores `route`; one change event unless it equals the stored route.
  void put(RouteInfo route);
  // Removes the instance with this id; one change event when it was stored.
  void remove(std::string_view instance_id);
  // Makes `table` the current table, makes the store ready, and sends one
  // event per instance that differs between the old and the new table (all
  // after the swap).
  void replace(RouteCache table);
  // Records the revision of the frame just applied (capped at 2^63 - 1) and
  // the wall-clock time in Unix milliseconds (0 before 1970).
  void mark_applied(std::uint64_t revision);

  // Receives every change sent after this call.
  RouteChanges subscribe() const { return changes_.subscribe(); }

  std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
  std::uint64_t last_applied_ms() const { return last_applied_ms_.load(std::memory_order_acquire); }
  // Single-route lookups against a backing route service; none are made.
  std::uint64_t point_get_total() const { return point_get_total_.load(std::memory_order_relaxed); }
  // The number of instances of the current table.
  std::size_t route_count() const;

 private:
  void send(std::string key, std::shared_ptr<const RouteInfo> previous,
            std::shared_ptr<const RouteInfo> current);

  async::BroadcastSender<RouteChange> changes_;
  ReadMostly<RouteCache> current_;
  std::atomic<std::uint64_t> revision_{0};
  std::atomic<std::uint64_t> last_applied_ms_{0};
  std::atomic<std::uint64_t> point_get_total_{0};
  std::atomic<bool> ready_{false};

  friend class RouteStorePeer;  // tests/ingress/routing/route_store_peer.hpp
};

}  // namespace qor::ingress::routing
