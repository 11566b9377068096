#include "net/stream/relay.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <span>
#include <utility>

#include "async/event.hpp"
#include "async/on_strand.hpp"
#include "async/task_group.hpp"
#include "base/byte_block.hpp"

namespace qor::net::stream {

namespace asio = boost::asio;

bool RelayStop::stop(StreamError error) {
  {
    std::lock_guard lock(mutex_);
    if (error_) return false;
    error_ = std::move(error);
  }
  (void)stopped_.set();
  return true;
}

std::optional<StreamError> RelayStop::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::uint64_t stop_when_set(async::Event& cancel, const std::shared_ptr<RelayStop>& stop,
                            StreamError error) {
  std::weak_ptr<RelayStop> weak = stop;
  // Only the event itself runs the callback (now, or when it is set or
  // closed), so the reference to it is good whenever the callback runs.
  return cancel.subscribe([weak, &cancel, error = std::move(error)]() mutable {
    auto alive = weak.lock();
    if (alive && cancel.is_set()) alive->stop(std::move(error));
  });
}

StopWhenSet::StopWhenSet(std::shared_ptr<async::Event> cancel,
                         const std::shared_ptr<RelayStop>& stop, StreamError error)
    : cancel_(std::move(cancel)) {
  if (cancel_) subscription_ = stop_when_set(*cancel_, stop, std::move(error));
}

StopWhenSet::StopWhenSet(StopWhenSet&& other) noexcept
    : cancel_(std::move(other.cancel_)), subscription_(std::exchange(other.subscription_, 0)) {}

StopWhenSet& StopWhenSet::operator=(StopWhenSet&& other) noexcept {
  if (this != &other) {
    reset();
    cancel_ = std::move(other.cancel_);
    subscription_ = std::exchange(other.subscription_, 0);
  }
  return *this;
}

StopWhenSet::~StopWhenSet() { reset(); }

void StopWhenSet::reset() {
  if (cancel_ && subscription_ != 0) cancel_->unsubscribe(subscription_);
  cancel_.reset();
  subscription_ = 0;
}

namespace {

constexpr std::size_t kRelayBuffer = 65536;

// The state both directions share; touched only on the relay's strand.
struct Relay {
  Relay(asio::strand<asio::any_io_executor> s, RelayEnd a, RelayEnd b)
      : strand(std::move(s)), first(std::move(a)), second(std::move(b)) {}

  asio::strand<asio::any_io_executor> strand;
  RelayEnd first;
  RelayEnd second;
  // The two directions, on the strand. `run` joins them while this state is
  // held by its frame; a relay still open when the context is destroyed goes
  // with it (see TaskGroup::join). They end when the relay closes its ends
  // (`abort`), so the group cancels nothing and their reads and writes carry
  // no cancellation handler.
  async::TaskGroup directions{"qor_net_stream::relay", async::TaskGroup::Ending::ByOwner};
  bool stopped = false;
  int ended = 0;  // directions that reached their end of stream
  std::optional<StreamError> failure;
  RelayCounts counts;

  // Ends every pending and later operation on both sides.
  void abort() {
    first.stream.close();
    second.stream.close();
  }
  void fail(StreamError e) {
    if (!failure) failure = std::move(e);
    abort();
  }
  bool over() const { return stopped || failure.has_value(); }
};

asio::awaitable<void> copy(std::shared_ptr<Relay> r, RelayEnd& from, RelayEnd& to,
                           std::uint64_t& count) {
  // The early bytes of the reading side go out first.
  if (!from.early.empty()) {
    std::string early = std::move(from.early);
    auto written = co_await to.stream.write_all(early);
    if (r->over()) co_return;
    if (!written) {
      r->fail(std::move(written.error()));
      co_return;
    }
    count += early.size();
  }
  base::ByteBlock buffer;
  for (;;) {
    if (r->over()) co_return;
    auto n = co_await from.stream.read_some(buffer.first(kRelayBuffer));
    if (r->over()) co_return;
    if (!n) {
      r->fail(std::move(n.error()));
      co_return;
    }
    if (*n == 0) break;
    auto written = co_await to.stream.write_all(std::span<const char>(buffer.data(), *n));
    if (r->over()) co_return;
    if (!written) {
      r->fail(std::move(written.error()));
      co_return;
    }
    count += *n;
  }
  // The other side learns this side's end as the end of ours; it may still
  // send.
  auto shut = co_await to.stream.shutdown_write();
  if (r->over()) co_return;
  if (!shut) {
    r->fail(std::move(shut.error()));
    co_return;
  }
  ++r->ended;
}

asio::awaitable<RelayResult> run(std::shared_ptr<Relay> r, std::shared_ptr<RelayStop> stop) {
  // A cancelled relay still waits for both directions to end: they use the
  // callers' streams, which must outlive them. (By default every co_await
  // after a cancellation would throw and leave them running.)
  co_await asio::this_coro::throw_if_cancelled(false);
  std::uint64_t subscription = 0;
  if (stop) {
    std::weak_ptr<Relay> weak = r;
    // Runs on the stopping thread (or here, when already stopped), and may
    // still run after the unsubscription below: it only posts to the strand,
    // where a finished relay ignores it.
    subscription = stop->stopped_event().subscribe([weak] {
      auto alive = weak.lock();
      if (!alive) return;
      asio::post(alive->strand, [alive] {
        if (alive->directions.size() == 0 || alive->stopped) return;
        alive->stopped = true;
        alive->abort();
      });
    });
    // Already stopped: the relay does not start.
    if (stop->stopped()) r->stopped = true;
  }
  if (r->stopped) {
    r->abort();
  } else {
    r->directions.spawn(r->strand, copy(r, r->first, r->second, r->counts.up));
    r->directions.spawn(r->strand, copy(r, r->second, r->first, r->counts.down));
  }
  while (r->directions.size() > 0) {
    // Whoever awaits the relay gave up on it: both ends close, and the
    // directions end on their own.
    co_await r->directions.join();
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) r->abort();
  }
  if (stop) stop->stopped_event().unsubscribe(subscription);
  const bool completed = r->ended == 2 && !r->failure && !r->stopped;
  std::optional<StreamError> stopped_with = stop ? stop->error() : std::nullopt;
  if (!completed) r->abort();
  if (stopped_with && !completed) co_return RelayResult(std::unexpected(std::move(*stopped_with)));
  if (r->failure) co_return RelayResult(std::unexpected(std::move(*r->failure)));
  co_return RelayResult(r->counts);
}

}  // namespace

asio::awaitable<RelayResult> relay(RelayEnd first, RelayEnd second,
                                   std::shared_ptr<RelayStop> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto state = std::make_shared<Relay>(strand, std::move(first), std::move(second));
  co_return co_await async::on_strand(strand, run(std::move(state), std::move(stop)));
}

}  // namespace qor::net::stream
