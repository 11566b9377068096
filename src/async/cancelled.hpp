#pragma once
// Whether a coroutine's cancellation slot has been triggered. One definition
// for every file that asks, so that files compiled together (unity builds) do
// not define it twice.

#include <boost/asio/cancellation_state.hpp>

namespace qor::async {

inline bool cancelled(const boost::asio::cancellation_state& state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace qor::async
