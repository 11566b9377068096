#pragma once
// An awaitable of a value already known. A function that can often answer
// without waiting returns this instead of being a coroutine itself: the
// frame holds the value alone (a few hundred bytes, taken from the thread's
// recycled blocks), not the locals of the road that waits.

#include <boost/asio/awaitable.hpp>

namespace qor::async {

template <class T>
boost::asio::awaitable<T> ready(T value) {
  co_return value;
}

}  // namespace qor::async
