/*
 * Supplies the default stop, which reports completion at once without waiting.
 */
#include "ingress/accounts/business_auth.hpp"

namespace qor::ingress::accounts {

boost::asio::awaitable<bool> BusinessAuth::stop_within(std::chrono::milliseconds) {
  co_return true;
}

}  // namespace qor::ingress::accounts
