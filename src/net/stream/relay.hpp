#pragma once
// The byte relay between two streams, used by tunnels and upgrades: one
// 65536-byte buffer per direction; the end of stream on one side ends the
// write side of the other (a half-close), and the relay is done when both
// directions have ended, one fails, or it is stopped. Includes Asio.
//
//   auto stop = std::make_shared<RelayStop>();   // optional
//   RelayEnd first{client, early_bytes}, second{upstream, {}};  // named, not braced in
//                                          // the awaited call (g++ 12 frees those twice)
//   RelayResult r = co_await relay(std::move(first), std::move(second), stop);

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/stream/byte_stream.hpp"

namespace qor::net::stream {

struct RelayCounts {
  std::uint64_t up = 0;    // first end to second
  std::uint64_t down = 0;  // second end to first
};
using RelayResult = StreamResult<RelayCounts>;

// One end of a relay. The early bytes were read past a head on that side and
// go out to the other side before anything still to be read there.
struct RelayEnd {
  ByteStream& stream;
  std::string early;
};

// Ends a relay from outside, from any thread: both streams close at once
// and the relay ends with the error given (a stop that comes first wins over
// any progress or failure of the relay).
class RelayStop {
 public:
  void stop(StreamError error);
  bool stopped() const;
  std::optional<StreamError> error() const;

  // For the relay: runs `on_stop` at a stop (now when already stopped), until
  // `detach`.
  void attach(std::function<void()> on_stop);
  void detach();

 private:
  mutable std::mutex mutex_;
  std::optional<StreamError> error_;
  std::function<void()> on_stop_;
};

// Copies both ways until both directions have reached their end of stream,
// one failed, or `stop` stopped it. On a failure or a stop both streams are
// closed; after a clean end they are left to their owner. Runs on a strand
// of its own; the caller may run anywhere; a caller that stops awaiting it
// closes both streams.
boost::asio::awaitable<RelayResult> relay(RelayEnd first, RelayEnd second,
                                          std::shared_ptr<RelayStop> stop = nullptr);

}  // namespace qor::net::stream
