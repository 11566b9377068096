#pragma once
// Reads how many records the in-flight table holds now.

#include <boost/asio/awaitable.hpp>
#include <cstddef>

#include "apiserver/operations/operations.hpp"

namespace qor::apiserver::operations {

class OperationsPeer {
 public:
  static boost::asio::awaitable<std::size_t> in_flight(Operations& operations) {
    auto guard = co_await operations.table_mutex_.lock();
    co_return operations.table_.size();
  }
};

}  // namespace qor::apiserver::operations
