#include "ingress/routing/route.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace qor::ingress::routing {

// ---------------------------------------------------------------------------
// RouteInfo

std::optional<ConnectTarget> RouteInfo::connect_target(std::uint16_t port,
                                                       std::string request_id) const {
  if (runtime_id.empty() || port == 0 || runtime_ip.empty()) return std::nullopt;
  auto ip = IpAddress::parse(runtime_ip);
  if (!ip) return std::nullopt;
  ConnectTarget target;
  target.instance_id = instance_id;
  target.workload_id = runtime_id;
  target.request_id = std::move(request_id);
  target.target_port = port;
  target.target_ip = *ip;
  return target;
}

std::uint8_t RouteInfo::port_forward_auth_mode(std::uint16_t port) const {
  for (const auto& p : forwarded_ports) {
    if (p.port == port) return p.auth_mode;
  }
  return 0;
}

bool RouteInfo::lists_port(std::uint16_t port) const {
  for (const auto& p : forwarded_ports) {
    if (p.port == port) return true;
  }
  return false;
}

std::string sanitize_instance_id(std::string_view instance_id) {
  constexpr std::size_t kMaxBytes = 200;
  std::string out;
  out.reserve(instance_id.size());
  for (char c : instance_id) {
    switch (c) {
      case '@':
        out += "-at-";
        break;
      case '.':
      case '/':
      case '_':
        out += '-';
        break;
      default:
        out += c;
    }
  }
  if (out.size() > kMaxBytes) {
    std::size_t cut = kMaxBytes;
    // Back off to the start of the character that straddles the limit: a
    // UTF-8 continuation byte (10xxxxxx) never starts a character.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0u) == 0x80u) --cut;
    out.resize(cut);
  }
  return out;
}

// ---------------------------------------------------------------------------
// RouteCache

struct RouteKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

namespace {

constexpr std::size_t kShardBits = 6;
constexpr std::size_t kShards = std::size_t{1} << kShardBits;

}  // namespace
}  // namespace qor::ingress::routing

#if defined(__GLIBCXX__)
// libstdc++ keeps a node's hash code only for hashers it considers slow; a
// custom hasher counts as fast, and then every probe of a bucket chain hashes
// the stored texts again. Text hashing is not fast: keep the codes.
template <>
struct std::__is_fast_hash<qor::ingress::routing::RouteKeyHash> : std::false_type {};
#endif

namespace qor::ingress::routing {
namespace {

using Route = std::shared_ptr<const RouteInfo>;

// Everything registered under one text: the instance whose id it is, and the
// instances whose alias it is.
struct Entry {
  Route exact;
  std::vector<Route> by_alias;

  bool empty() const { return !exact && by_alias.empty(); }
  Route resolve() const {
    if (exact) return exact;
    if (by_alias.size() == 1) return by_alias.front();
    return nullptr;  // unknown, or an alias that several instances share
  }
};

struct alignas(64) Shard {
  mutable std::shared_mutex mu;
  std::unordered_map<std::string, Entry, RouteKeyHash, std::equal_to<>> map;
};

std::size_t shard_of(std::string_view key) {
  // The high bits of a mixed hash, so the shard does not correlate with the
  // bucket the shard's map picks from the low bits.
  const std::uint64_t h = RouteKeyHash{}(key)*0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h >> (64 - kShardBits));
}

struct Instance {
  Route route;
  std::string alias;  // equal to the id when sanitizing changes nothing
};

}  // namespace

struct RouteCache::Table {
  std::array<Shard, kShards> shards;
  // Writers only: serialises put and remove, and guards `instances`.
  mutable std::mutex writer;
  std::unordered_map<std::string, Instance, RouteKeyHash, std::equal_to<>> instances;
  std::atomic<std::size_t> count{0};

  Route lookup(std::string_view key) const {
    const Shard& shard = shards[shard_of(key)];
    std::shared_lock lock(shard.mu);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return nullptr;
    return it->second.resolve();
  }

  // The shards of `a` and `b`, locked exclusively in ascending order.
  struct Locked {
    std::unique_lock<std::shared_mutex> first, second;
  };
  Locked lock_two(std::size_t a, std::size_t b) {
    if (a > b) std::swap(a, b);
    Locked l;
    l.first = std::unique_lock(shards[a].mu);
    if (b != a) l.second = std::unique_lock(shards[b].mu);
    return l;
  }
};

RouteCache::RouteCache() : table_(std::make_shared<Table>()) {}

std::shared_ptr<const RouteInfo> RouteCache::find(std::string_view key) const {
  return table_->lookup(key);
}

std::optional<RouteInfo> RouteCache::get(std::string_view key) const {
  auto route = table_->lookup(key);
  if (!route) return std::nullopt;
  return *route;
}

std::shared_ptr<const RouteInfo> RouteCache::find_instance(std::string_view instance_id) const {
  const Shard& shard = table_->shards[shard_of(instance_id)];
  std::shared_lock lock(shard.mu);
  auto it = shard.map.find(instance_id);
  if (it == shard.map.end()) return nullptr;
  return it->second.exact;
}

std::size_t RouteCache::len() const { return table_->count.load(std::memory_order_acquire); }

void RouteCache::put(RouteInfo route) {
  // The only text scan happens before any lock is taken.
  std::string alias = sanitize_instance_id(route.instance_id);
  Route shared = std::make_shared<const RouteInfo>(std::move(route));
  const std::string& id = shared->instance_id;
  const bool has_alias = alias != id;

  Table& t = *table_;
  std::lock_guard writer(t.writer);
  auto [slot, inserted] = t.instances.try_emplace(id);
  Route previous = slot->second.route;
  try {
    auto locked = t.lock_two(shard_of(id), shard_of(alias));
    // Allocate first (an empty entry reads as absent), then commit with
    // operations that cannot fail, so no reader ever sees half a put.
    Entry& exact = t.shards[shard_of(id)].map[id];
    Entry* by_alias = nullptr;
    if (has_alias) {
      by_alias = &t.shards[shard_of(alias)].map[alias];
      by_alias->by_alias.reserve(by_alias->by_alias.size() + 1);
    }
    exact.exact = shared;
    if (by_alias) {
      auto& owners = by_alias->by_alias;
      auto it = std::find_if(owners.begin(), owners.end(),
                             [&](const Route& r) { return r->instance_id == id; });
      if (it != owners.end()) {
        *it = shared;
      } else {
        owners.push_back(shared);
      }
    }
  } catch (...) {
    if (inserted) t.instances.erase(slot);
    throw;
  }
  slot->second.route = std::move(shared);
  slot->second.alias = std::move(alias);
  t.count.store(t.instances.size(), std::memory_order_release);
  // `previous` is released here, after the shard locks.
}

void RouteCache::remove(std::string_view instance_id) {
  Table& t = *table_;
  std::lock_guard writer(t.writer);
  auto slot = t.instances.find(instance_id);
  if (slot == t.instances.end()) return;
  Instance removed = std::move(slot->second);
  const std::string& id = removed.route->instance_id;
  {
    auto locked = t.lock_two(shard_of(id), shard_of(removed.alias));
    auto& id_map = t.shards[shard_of(id)].map;
    if (auto it = id_map.find(id); it != id_map.end()) {
      it->second.exact.reset();
      if (it->second.empty()) id_map.erase(it);
    }
    if (removed.alias != id) {
      auto& alias_map = t.shards[shard_of(removed.alias)].map;
      if (auto it = alias_map.find(removed.alias); it != alias_map.end()) {
        auto& owners = it->second.by_alias;
        std::erase_if(owners, [&](const Route& r) { return r->instance_id == id; });
        if (it->second.empty()) alias_map.erase(it);
      }
    }
  }
  t.instances.erase(slot);
  t.count.store(t.instances.size(), std::memory_order_release);
}

std::unordered_map<std::string, std::shared_ptr<const RouteInfo>> RouteCache::shared_entries()
    const {
  std::unordered_map<std::string, std::shared_ptr<const RouteInfo>> out;
  std::lock_guard writer(table_->writer);
  out.reserve(table_->instances.size());
  for (const auto& [id, instance] : table_->instances) out.emplace(id, instance.route);
  return out;
}

std::unordered_map<std::string, RouteInfo> RouteCache::entries() const {
  std::unordered_map<std::string, RouteInfo> out;
  auto shared = shared_entries();
  out.reserve(shared.size());
  for (auto& [id, route] : shared) out.emplace(id, *route);
  return out;
}

}  // namespace qor::ingress::routing
