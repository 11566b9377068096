#pragma once
// The caches of the client set: owner records per environment, channels per
// node address and caller contexts per API-key digest. Each is the bounded
// TTL/LRU cache of base, kept behind its own mutex by the client set.

#include <functional>

#include "base/ttl_cache.hpp"

namespace qor::apiserver::clients::ownership {

using base::BytesHash;

template <class K, class V, class Hash = std::hash<K>, class KeyEqual = std::equal_to<K>>
using Cache = base::TtlCache<K, V, Hash, KeyEqual>;

}  // namespace qor::apiserver::clients::ownership
