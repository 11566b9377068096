#pragma once
// Awaiting work that must run on a strand, with the caller's cancellation
// carried over safely. Include only in implementation files (it pulls in Asio).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace qor::async {

// Runs `op` on `strand` and waits for it from the caller's coroutine, wherever
// that runs. The caller's cancellation reaches `op` through a relay signal
// that the forwarding handler co-owns and that is emitted only on the strand.
// Handing the caller's slot straight to co_spawn is not safe: its forwarder
// posts a bare pointer to a signal that dies with the spawned coroutine, so a
// cancellation racing the coroutine's end emits into freed memory. On the
// strand, emission and the coroutine's end are serialised, and the relay lives
// as long as anything may still emit it.
template <class Executor, class T>
boost::asio::awaitable<T> on_strand(const boost::asio::strand<Executor>& strand,
                                    boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto relay = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([relay, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [relay, type] { relay->emit(type); });
    });
  }
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(op),
                            asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
  } else {
    auto result = co_await asio::co_spawn(
        strand, std::move(op), asio::bind_cancellation_slot(relay->slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    co_return result;
  }
}

}  // namespace qor::async
