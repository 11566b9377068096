#pragma once
// Reads how many entries the activation cache holds (placeholders included).

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "agent/activator/activator.hpp"

namespace qor::agent::activator {

class ActivatorPeer {
 public:
  static boost::asio::awaitable<std::size_t> cached_entries(Activator& activator) {
    auto guard = co_await activator.cache_mutex_.lock();
    co_return activator.order_.size();
  }
};

}  // namespace qor::agent::activator
