#pragma once
// The echo both test WebSocket peers run once a handshake is done: every
// message goes back as it came (text stays text, binary stays binary) until
// the client leaves or an error ends the stream.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>

namespace qor::testing::ws_echo {

// `echoed`, if given, counts the messages sent back.
template <class Stream>
boost::asio::awaitable<void> echo_until_closed(boost::beast::websocket::stream<Stream>& ws,
                                               std::atomic<std::uint64_t>* echoed = nullptr) {
  constexpr auto tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, tuple);
    if (rec) co_return;
    ws.text(ws.got_text());
    auto [wec, written] = co_await ws.async_write(buffer.data(), tuple);
    if (wec) co_return;
    buffer.consume(buffer.size());
    if (echoed != nullptr) echoed->fetch_add(1);
  }
}

}  // namespace qor::testing::ws_echo
