#pragma once
// Reaches the account store's pool, for tests that look at its state.

#include "ingress/accounts/store/store.hpp"
#include "net/pg/pool.hpp"

namespace qor::ingress::accounts::store {

class AccountStorePeer {
 public:
  static net::pg::Pool& store_pool(AccountStore& store) { return *store.pool_; }
};

}  // namespace qor::ingress::accounts::store
