#pragma once
// One request on a server connection: its head read and checked, a refusal
// for what cannot be served, and the exchange through which the handler
// reads the body and answers. Internal to the HTTP/1.1 server.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/http1/request_framing.hpp"
#include "net/http1/server.hpp"
#include "net/http1/server_registry.hpp"

namespace qor::net::http1::detail {

// The handler a request goes to, and why reading its head failed when that
// was not a clean end. One reference for both: a request's frame is kept
// small enough for the thread's recycled frame blocks.
// `read_at` is the clock reading the connection took when the turn began:
// the request's time of arrival when its head had already arrived by then.
struct RequestTurn {
  Handler& handler;
  ErrorCode failure;
  std::chrono::steady_clock::time_point read_at;
};

// One request's own state while its handler runs: its head and the
// exchange the handler answers through. The connection's task holds one per
// turn in its own frame, so that the usual request (its head already whole
// in the buffer) is served without a frame of its own; serve_request holds
// one for any other.
class RequestState {
 public:
  RequestState() = default;
  ~RequestState();
  RequestState(const RequestState&) = delete;
  RequestState& operator=(const RequestState&) = delete;

  // The exchange for a head already whole at the start of `buffer`, read
  // and framed, its bytes consumed, with `head_time` as its time of
  // arrival; nullptr, with nothing consumed, for any other (a head still
  // arriving, one to refuse), which serve_request then reads and answers.
  Exchange* begin_whole(const std::shared_ptr<Server::Connection>& conn,
                        boost::beast::flat_buffer& buffer,
                        std::chrono::steady_clock::time_point head_time);

  // Once the handler has returned: whether the connection stays open for
  // another request, or that the handler left the request unanswered (then
  // answer_unanswered ends it).
  enum class After : std::uint8_t { Keep, Close, Unanswered };
  After after_handler();
  // A 500 for a request the handler left unanswered; the connection closes
  // after it.
  boost::asio::awaitable<void> answer_unanswered();
  // The clock reading the handler took last through the exchange's
  // read_clock, if it took one.
  std::optional<std::chrono::steady_clock::time_point> last_reading() const;

 private:
  friend boost::asio::awaitable<bool> serve_request(const std::shared_ptr<Server::Connection>&,
                                                    boost::beast::flat_buffer&, RequestTurn&);
  // Makes the exchange for `head_`, read and framed as `framing` says.
  Exchange& start(const std::shared_ptr<Server::Connection>& conn,
                  boost::beast::flat_buffer& buffer, RequestFraming framing,
                  std::chrono::steady_clock::time_point head_time);

  static constexpr std::size_t kExchangeRoom = 256;
  RequestHead head_;
  Exchange* exchange_ = nullptr;
  alignas(std::max_align_t) unsigned char room_[kExchangeRoom];
};

// Reads one request head as it arrives and lets the handler answer;
// whether the connection stays open for another request.
boost::asio::awaitable<bool> serve_request(const std::shared_ptr<Server::Connection>& conn,
                                           boost::beast::flat_buffer& buffer, RequestTurn& turn);

}  // namespace qor::net::http1::detail
