#pragma once
// The byte relay between two streams, used by tunnels and upgrades: one
// 65536-byte buffer per direction; the end of stream on one side ends the
// write side of the other (a half-close), and the relay is done when both
// directions have ended, one fails, or it is stopped. Includes Asio.
//
//   auto stop = std::make_shared<RelayStop>();   // optional
//   RelayEnd first{client, early_bytes}, second{upstream, {}};  // named, not braced in the
//                                    // call ("Coroutine rules" in docs/development.md)
//   RelayResult r = co_await relay(std::move(first), std::move(second), stop);

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/event.hpp"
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
// and the relay ends with the error of the first stop (a stop that comes
// first wins over any progress or failure of the relay). A one-shot event
// that carries why: several owners may stop one relay for reasons of their
// own, and the first one's is what the relay reports.
class RelayStop {
 public:
  // True when this call was the first stop.
  bool stop(StreamError error);
  bool stopped() const { return stopped_.is_set(); }
  std::optional<StreamError> error() const;
  // Set at the first stop, after its error is kept; the relay waits on it.
  async::Event& stopped_event() { return stopped_; }

 private:
  mutable std::mutex mutex_;
  std::optional<StreamError> error_;
  async::Event stopped_;
};

// Stops `stop` with `error` once `cancel` is set, at once when it already is,
// from whichever thread sets it: how a route change of a session ends the
// relays over its streams. The flag also fires when its owner goes away
// without setting it (the session ended), which stops nothing. Returns the
// subscription to hand to `cancel->unsubscribe` when the relay is done, 0
// when there is none. Holds `stop` weakly.
std::uint64_t stop_when_set(async::Event& cancel, const std::shared_ptr<RelayStop>& stop,
                            StreamError error);

// The same, owned by whoever runs the relay: dropping it ends the watch.
// Every relay that a session's route change must end uses it.
//
//   StopWhenSet route(stream.route_cancelled(), stop, error);
//   auto result = co_await relay(std::move(first), std::move(second), stop);
//   if (!result && route.set()) ...  // the route went away
class StopWhenSet {
 public:
  StopWhenSet() = default;
  // No watch without a flag.
  StopWhenSet(std::shared_ptr<async::Event> cancel, const std::shared_ptr<RelayStop>& stop,
              StreamError error);
  StopWhenSet(StopWhenSet&& other) noexcept;
  StopWhenSet& operator=(StopWhenSet&& other) noexcept;
  StopWhenSet(const StopWhenSet&) = delete;
  StopWhenSet& operator=(const StopWhenSet&) = delete;
  ~StopWhenSet();

  // Whether the flag was set: the route went away (a session's plain end
  // only closes it).
  bool set() const { return cancel_ && cancel_->is_set(); }

 private:
  void reset();
  std::shared_ptr<async::Event> cancel_;
  std::uint64_t subscription_ = 0;
};

// Copies both ways until both directions have reached their end of stream,
// one failed, or `stop` stopped it. On a failure or a stop both streams are
// closed; after a clean end they are left to their owner. Runs on a strand
// of its own; the caller may run anywhere; a caller that stops awaiting it
// closes both streams.
boost::asio::awaitable<RelayResult> relay(RelayEnd first, RelayEnd second,
                                          std::shared_ptr<RelayStop> stop = nullptr);

}  // namespace qor::net::stream
