#include "ingress/watch/ws_stream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>

#include "async/task_group.hpp"
#include "net/http1/byte_stream.hpp"

namespace qor::ingress::watch {

namespace asio = boost::asio;
using net::stream::StreamResult;

namespace {

// The relay stream with the ingress it is registered in: the stream's
// session guard points into the ingress, so the ingress must outlive it.
struct Held {
  Held(std::shared_ptr<const upstream::Upstream> owner, upstream::IngressStream s)
      : ingress(std::move(owner)), stream(std::move(s)) {}
  std::shared_ptr<const upstream::Upstream> ingress;
  upstream::IngressStream stream;  // destroyed first
};
using Shared = std::shared_ptr<Held>;

// Each operation holds the stream, so a read still pending when the
// decorator goes ends on a live stream. Plain coroutine functions (no
// capturing lambdas).
asio::awaitable<StreamResult<std::size_t>> relay_read(Shared held, std::span<char> buffer) {
  co_return co_await held->stream.read_some(buffer);
}

asio::awaitable<StreamResult<void>> relay_write(Shared held, std::span<const char> data) {
  co_return co_await held->stream.write_all(data);
}

asio::awaitable<StreamResult<void>> relay_shutdown(Shared held) {
  co_return co_await held->stream.shutdown_write();
}

asio::awaitable<void> finish_relay(Shared held) {
  (void)co_await held->stream.shutdown_write();
  asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::seconds(1));
  auto [waited] = co_await grace.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)waited;
  held->stream.close();
}

class RelayStream final : public net::stream::ByteStream {
 public:
  RelayStream(std::shared_ptr<const upstream::Upstream> ingress, upstream::IngressStream stream)
      : held_(std::make_shared<Held>(std::move(ingress), std::move(stream))) {}
  ~RelayStream() override { close(); }
  RelayStream(const RelayStream&) = delete;
  RelayStream& operator=(const RelayStream&) = delete;

  asio::awaitable<StreamResult<std::size_t>> read_some(std::span<char> b) override {
    return relay_read(held_, b);
  }
  asio::awaitable<StreamResult<void>> write_all(std::span<const char> d) override {
    return relay_write(held_, d);
  }
  asio::awaitable<StreamResult<void>> shutdown_write() override { return relay_shutdown(held_); }
  void close() override { held_->stream.close(); }

  // Bounded by the one-second grace; it holds the stream it closes.
  // Once the ingress drains its tasks, the stream closes at once.
  void finish(const asio::any_io_executor& executor, async::TaskGroup& tasks) {
    if (tasks.cancelled()) {
      close();
      return;
    }
    tasks.spawn(executor, finish_relay(held_));
  }

 private:
  Shared held_;
};

}  // namespace

std::unique_ptr<net::stream::ByteStream> relay_stream(
    std::shared_ptr<const upstream::Upstream> ingress, upstream::IngressStream stream) {
  return std::make_unique<RelayStream>(std::move(ingress), std::move(stream));
}

void finish_link(WebSocket& ws, async::TaskGroup& tasks) {
  net::stream::AsyncByteStream& link = ws.next_layer();
  if (auto* relay = dynamic_cast<RelayStream*>(&link.stream())) {
    relay->finish(link.get_executor(), tasks);
  } else {
    link.close();
  }
}

}  // namespace qor::ingress::watch
