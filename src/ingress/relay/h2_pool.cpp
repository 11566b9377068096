#include "ingress/relay/h2_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <vector>

#include "async/mutex.hpp"
#include "base/clock.hpp"
#include "base/uri.hpp"
#include "observability/log.hpp"

namespace qor::ingress::relay {

namespace asio = boost::asio;
namespace http2 = net::http2;
using Kind = StreamError::Kind;

namespace {

constexpr std::string_view kLogTarget = "qor::ingress::relay";

StreamError err(Kind kind, std::string message) {
  return StreamError{kind, std::move(message), {}};
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Authority {
  std::string host;
  std::uint16_t port = 0;
};

StreamResult<Authority> parse_authority(std::string_view text) {
  auto parsed = base::parse_authority(text);
  if (!parsed) return std::unexpected(err(Kind::InvalidInput, std::move(parsed.error())));
  const auto port = parsed->port_number();
  if (!port || *port == 0)
    return std::unexpected(
        err(Kind::InvalidInput, fmt::format("relay address {:?} has no port", text)));
  std::string host = std::move(parsed->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty())
    return std::unexpected(
        err(Kind::InvalidInput, fmt::format("relay address {:?} has no host", text)));
  return Authority{std::move(host), *port};
}

// A DNS name (letters, digits, hyphens and underscores in dot-separated
// labels of 1..63 bytes) or an IP address.
std::optional<std::string> server_name_problem(std::string_view name) {
  if (config::IpAddress::parse(name)) return std::nullopt;
  if (name.empty() || name.size() > 253) return "invalid DNS name";
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (label == 0) return "invalid DNS name";
      label = 0;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '-' && c != '_') return "invalid DNS name";
    if (c == '-' && label == 0) return "invalid DNS name";
    if (++label > 63) return "invalid DNS name";
  }
  return std::nullopt;
}

// Errors of opening one connection, by what failed.
StreamError open_error(const http2::Http2Error& e) {
  switch (e.kind) {
    case http2::Http2ErrorKind::HandshakeTimeout:
      return err(Kind::TimedOut, "node proxy handshake timed out");
    case http2::Http2ErrorKind::Connect:
      if (e.message.find("refused") != std::string::npos)
        return err(Kind::ConnectionRefused, e.message);
      if (e.message.find("timed out") != std::string::npos) return err(Kind::TimedOut, e.message);
      return err(Kind::Other, e.message);
    case http2::Http2ErrorKind::Closed:
      // The peer ended the connection without an HTTP/2 error before the
      // verifying PING came back.
      if (e.message.find("closed") != std::string::npos)
        return err(Kind::UnexpectedEof, "node proxy closed during H2 handshake");
      return io_error(e);
    default:
      return io_error(e);
  }
}

struct Node {
  std::shared_ptr<NodeUsage> usage = std::make_shared<NodeUsage>();
  async::AsyncMutex open_lock;
  std::mutex state_mutex;  // short list operations only
  std::vector<std::shared_ptr<http2::Connection>> senders;
  std::size_t next = 0;

  Node() { usage->touch(); }

  // A connection that can start a stream now; advances the cursor past it.
  std::shared_ptr<http2::Connection> ready_sender() {
    const std::size_t n = senders.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t index = (next + i) % n;
      if (senders[index]->can_open_stream()) {
        next = index + 1;
        return senders[index];
      }
    }
    return nullptr;
  }
  std::shared_ptr<http2::Connection> next_sender() {
    const std::size_t index = next % senders.size();
    ++next;
    return senders[index];
  }
  // Drops the connections that take no new stream any more (going away
  // after a GOAWAY, or failed): no stream is started on them again, and
  // each closes once its last stream has ended. Under `state_mutex`.
  void drop_closed_senders() {
    std::erase_if(senders, [](const auto& sender) { return !sender->is_open(); });
  }
  void drop_senders() {
    std::vector<std::shared_ptr<http2::Connection>> dropped;
    {
      std::lock_guard lock(state_mutex);
      dropped.swap(senders);
    }
  }
  std::size_t count() {
    std::lock_guard lock(state_mutex);
    return senders.size();
  }
};

// Ends with its connection: counts it out and reports an unclean end. When
// the pool stops it first, the count goes as well.
asio::awaitable<void> drive_connection(asio::awaitable<http2::Http2Error> closed, std::string node,
                                       std::shared_ptr<std::atomic<std::uint64_t>> physical) {
  struct CountedOut {
    std::shared_ptr<std::atomic<std::uint64_t>> physical;
    ~CountedOut() { physical->fetch_sub(1, std::memory_order_acq_rel); }
  } counted{physical};
  http2::Http2Error error = co_await std::move(closed);
  if (!(error.kind == http2::Http2ErrorKind::Closed && error.message.empty()))
    QOR_DEBUG(kLogTarget, "Ingress-to-Relay H2 connection closed", {"node", node},
              {"error", error.message});
}

}  // namespace

void NodeUsage::touch() { last_used_ns.store(now_ns(), std::memory_order_release); }

std::chrono::steady_clock::time_point NodeUsage::last_used() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(last_used_ns.load(std::memory_order_acquire)));
}

PoolStreamGuard::PoolStreamGuard(std::shared_ptr<NodeUsage> usage) : usage_(std::move(usage)) {
  usage_->active_streams.fetch_add(1, std::memory_order_acq_rel);
  usage_->touch();
}

PoolStreamGuard& PoolStreamGuard::operator=(PoolStreamGuard&& other) noexcept {
  if (this != &other) {
    release();
    usage_ = std::move(other.usage_);
  }
  return *this;
}

void PoolStreamGuard::release() {
  if (!usage_) return;
  auto usage = std::move(usage_);
  usage->active_streams.fetch_sub(1, std::memory_order_acq_rel);
  usage->touch();
}

StreamError io_error(const http2::Http2Error& error) { return err(Kind::Other, error.display()); }

StreamError rejection(int status) {
  namespace http = boost::beast::http;
  const auto known = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  std::string_view reason(known.data(), known.size());
  // Registered phrases the HTTP library does not list.
  if (status == 418) reason = "I'm a teapot";
  if (status == 421) reason = "Misdirected Request";
  if (status == 425) reason = "Too Early";
  if (reason == "<unknown-status>") reason = "";
  std::string text = reason.empty()
                         ? fmt::format("node proxy rejected CONNECT: {}", status)
                         : fmt::format("node proxy rejected CONNECT: {} {}", status, reason);
  Kind kind = Kind::Other;
  switch (status) {
    case 401:
    case 403:
      kind = Kind::PermissionDenied;
      break;
    case 409:
      kind = Kind::InvalidData;
      break;
    case 429:
      kind = Kind::WouldBlock;
      break;
    case 502:
      kind = Kind::ConnectionRefused;
      break;
    case 503:
      kind = Kind::NotConnected;
      break;
    case 504:
      kind = Kind::TimedOut;
      break;
    default:
      break;
  }
  return err(kind, std::move(text));
}

struct H2ConnectionPool::Impl {
  asio::any_io_executor executor;
  H2PoolConfig config;
  mutable std::mutex map_mutex;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes;
  std::shared_ptr<std::atomic<std::uint64_t>> physical =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  asio::strand<asio::any_io_executor> prune_strand;
  bool serial = false;
  // Set by stop_within: no connection is opened any more.
  std::atomic<bool> stopped{false};
  // The connections' drivers, each ending with its connection; stop_within
  // joins them once it has dropped the connections.
  async::TaskGroup drivers{kLogTarget};

  Impl(asio::any_io_executor ex, H2PoolConfig cfg, bool one_thread)
      : executor(ex),
        config(std::move(cfg)),
        prune_strand(asio::make_strand(ex)),
        serial(one_thread) {}

  std::shared_ptr<Node> node_for(const std::string& node) {
    std::lock_guard lock(map_mutex);
    auto it = nodes.find(node);
    if (it == nodes.end()) it = nodes.emplace(node, std::make_shared<Node>()).first;
    return it->second;
  }
  std::shared_ptr<Node> find(std::string_view node) const {
    std::lock_guard lock(map_mutex);
    auto it = nodes.find(node);
    return it == nodes.end() ? nullptr : it->second;
  }

  void prune() {
    std::vector<std::shared_ptr<Node>> all;
    {
      std::lock_guard lock(map_mutex);
      for (auto& [name, node] : nodes) all.push_back(node);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& node : all) {
      if (node->usage->active_streams.load(std::memory_order_acquire) != 0) continue;
      if (now - node->usage->last_used() >= config.idle_timeout) node->drop_senders();
    }
  }

  asio::awaitable<StreamResult<std::shared_ptr<http2::Connection>>> open_physical(
      std::string node) {
    using Out = StreamResult<std::shared_ptr<http2::Connection>>;
    auto authority = parse_authority(node);
    if (!authority) co_return Out(std::unexpected(authority.error()));
    http2::Settings settings;
    settings.initial_window_size = 4 * 1024 * 1024;
    settings.connection_window_size = 32 * 1024 * 1024;
    settings.max_frame_size = 65536;
    // A tunnel queues up to four of its reads behind the one going out, so
    // its bytes leave in long bursts rather than a frame at a time.
    settings.stream_send_buffer = 256 * 1024;
    settings.handshake_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.handshake_timeout);
    settings.verify_with_ping = true;
    settings.serial_executor = serial;
    settings.keepalive_interval =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.keepalive_interval);
    settings.keepalive_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(config.keepalive_timeout);
    if (config.tls) {
      if (!config.server_name)
        co_return Out(std::unexpected(err(Kind::InvalidInput, "node TLS server name is required")));
      if (auto problem = server_name_problem(*config.server_name))
        co_return Out(std::unexpected(err(Kind::InvalidInput, *problem)));
      http2::TlsOptions tls;
      tls.server_name = *config.server_name;
      tls.context = config.tls;
      settings.tls = std::move(tls);
    }
    http2::ConnectTarget destination;
    destination.host = authority->host;
    destination.port = authority->port;
    if (stopped.load(std::memory_order_acquire)) co_return Out(std::unexpected(stopped_error()));
    auto connected =
        co_await http2::Connection::connect(executor, std::move(destination), std::move(settings));
    if (!connected) co_return Out(std::unexpected(open_error(connected.error())));
    auto connection = std::move(*connected);
    if (stopped.load(std::memory_order_acquire)) {
      // Stopped while this one opened: it is neither counted nor driven.
      connection->close();
      co_return Out(std::unexpected(stopped_error()));
    }
    physical->fetch_add(1, std::memory_order_acq_rel);
    // Owned by the pool: it ends when the connection closes (or with the
    // pool) and holds only the count it lowers then.
    drivers.spawn(executor, drive_connection(connection->closed_watch(), node, physical));
    co_return Out(std::move(connection));
  }

  asio::awaitable<StreamResult<std::shared_ptr<http2::Connection>>> sender_for(std::string name) {
    using Out = StreamResult<std::shared_ptr<http2::Connection>>;
    prune();
    auto node = node_for(name);
    {
      std::lock_guard lock(node->state_mutex);
      if (node->senders.size() >= config.initial_connections)
        if (auto ready = node->ready_sender()) co_return Out(std::move(ready));
    }
    auto opening = co_await node->open_lock.lock();
    {
      std::lock_guard lock(node->state_mutex);
      node->drop_closed_senders();
    }
    // Warm-up: the node's first connections, one after the other.
    while (node->count() < config.initial_connections) {
      auto opened = co_await open_physical(name);
      if (!opened) co_return Out(std::unexpected(opened.error()));
      std::lock_guard lock(node->state_mutex);
      node->senders.push_back(std::move(*opened));
    }
    {
      std::lock_guard lock(node->state_mutex);
      if (auto ready = node->ready_sender()) co_return Out(std::move(ready));
      if (node->senders.size() >= config.max_connections) co_return Out(node->next_sender());
    }
    // Every connection is at the relay's stream limit and there is room for
    // one more: the new one carries this stream.
    auto opened = co_await open_physical(name);
    if (!opened) co_return Out(std::unexpected(opened.error()));
    std::lock_guard lock(node->state_mutex);
    node->senders.push_back(*opened);
    node->next = node->senders.size();
    co_return Out(std::move(*opened));
  }

  asio::awaitable<void> invalidate(std::string name) {
    auto node = find(name);
    if (!node) co_return;
    auto opening = co_await node->open_lock.lock();
    node->drop_senders();
  }

  void drop_all() {
    std::vector<std::shared_ptr<Node>> all;
    {
      std::lock_guard lock(map_mutex);
      for (auto& [name, node] : nodes) all.push_back(node);
    }
    for (auto& node : all) node->drop_senders();
  }

  static StreamError stopped_error() { return err(Kind::NotConnected, "node relay pool stopped"); }
};

namespace {

asio::awaitable<void> prune_loop(std::weak_ptr<H2ConnectionPool::Impl> weak,
                                 std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto impl = weak.lock();
    if (!impl) co_return;
    impl->prune();
  }
}

}  // namespace

H2ConnectionPool::H2ConnectionPool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<H2ConnectionPool> H2ConnectionPool::create(asio::any_io_executor executor,
                                                           H2PoolConfig config, bool serial) {
  if (config.initial_connections == 0) config.initial_connections = 1;
  config.max_connections = std::max(config.max_connections, config.initial_connections);
  auto impl = std::make_shared<Impl>(executor, std::move(config), serial);
  const auto period = std::clamp<std::chrono::steady_clock::duration>(
      impl->config.idle_timeout, std::chrono::seconds(1), std::chrono::seconds(60));
  auto pool = std::make_shared<H2ConnectionPool>(impl);
  // The pool's end cancels the loop.
  pool->tasks_.spawn(impl->prune_strand, prune_loop(impl, period));
  return pool;
}

H2ConnectionPool::~H2ConnectionPool() = default;

asio::awaitable<std::size_t> H2ConnectionPool::stop_within(std::chrono::milliseconds bound) {
  const auto deadline = base::saturating_after(std::chrono::steady_clock::now(), bound);
  const auto left = [deadline] {
    const auto now = std::chrono::steady_clock::now();
    return deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                          : std::chrono::milliseconds::zero();
  };
  impl_->stopped.store(true, std::memory_order_release);
  tasks_.cancel();
  impl_->drop_all();
  const auto for_pruning = left();
  (void)co_await tasks_.join_within(for_pruning);
  const auto for_drivers = left();
  (void)co_await impl_->drivers.join_within(for_drivers);
  const std::size_t running = tasks_.size() + impl_->drivers.size();
  impl_->drivers.cancel();
  co_return running;
}

const H2PoolConfig& H2ConnectionPool::config() const { return impl_->config; }

std::uint64_t H2ConnectionPool::physical_connections() const {
  return impl_->physical->load(std::memory_order_acquire);
}

std::uint64_t H2ConnectionPool::active_streams(const std::string& node) const {
  auto n = impl_->find(node);
  return n ? n->usage->active_streams.load(std::memory_order_acquire) : 0;
}

asio::awaitable<void> H2ConnectionPool::invalidate(std::string node) {
  co_await impl_->invalidate(std::move(node));
}

namespace {

class HeaderCarrier final : public observability::trace::Carrier {
 public:
  explicit HeaderCarrier(http2::Headers& headers) : headers_(headers) {}
  std::optional<std::string_view> get(std::string_view key) const override {
    for (const auto& h : headers_)
      if (h.name == key) return h.value;
    return std::nullopt;
  }
  void set(std::string_view key, std::string_view value) override {
    if (value.empty()) return;  // an empty trace state carries nothing
    for (auto& h : headers_)
      if (h.name == key) {
        h.value = std::string(value);
        return;
      }
    headers_.push_back({std::string(key), std::string(value)});
  }

 private:
  http2::Headers& headers_;
};

}  // namespace

asio::awaitable<StreamResult<PooledStream>> H2ConnectionPool::connect_with_activity(
    std::string node, routing::ConnectTarget target, ActivityClass activity,
    std::optional<observability::trace::SpanContext> trace) {
  using Out = StreamResult<PooledStream>;
  auto impl = impl_;
  std::optional<StreamError> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto sender = co_await impl->sender_for(node);
    if (!sender) co_return Out(std::unexpected(sender.error()));
    auto authority = parse_authority(node);
    if (!authority) co_return Out(std::unexpected(authority.error()));
    http2::Request request;
    request.method = "CONNECT";
    request.authority = node;
    request.headers = {
        {"x-qor-instance-id", target.instance_id},
        {"x-qor-workload-id", target.workload_id},
        {"x-qor-target-ip", target.target_ip.to_string()},
        {"x-qor-target-port", std::to_string(target.target_port)},
        {"x-request-id", target.request_id},
    };
    if (activity == ActivityClass::Passive)
      request.headers.push_back({"x-qor-activity-class", "passive"});
    if (trace) {
      HeaderCarrier carrier(request.headers);
      observability::trace::inject_context(*trace, carrier);
    }
    // Starting the stream waits for a slot under the relay's stream limit.
    auto opened = co_await (*sender)->open_stream(std::move(request));
    if (!opened) {
      if (opened.error().kind == http2::Http2ErrorKind::InvalidArgument)
        co_return Out(std::unexpected(io_error(opened.error())));
      last = io_error(opened.error());
      // Whatever ended the wait (a GOAWAY included), the node's pooled
      // connections are dropped and the next attempt opens fresh ones;
      // streams already open keep their connections.
      co_await impl->invalidate(node);
      continue;
    }
    auto head = co_await opened->response();
    if (!head && !opened->request_sent()) {
      // The stream was still waiting for a slot under the relay's stream
      // limit when that wait failed (a GOAWAY, a dead connection): as a
      // failed start, the node's connections are dropped and the next
      // attempt opens fresh ones.
      last = io_error(head.error());
      opened->reset();
      co_await impl->invalidate(node);
      continue;
    }
    if (!head) {
      // The relay never processed the stream (refused, or above the last
      // stream a GOAWAY named): nothing of it reached a target, so it is
      // sent once more, on a connection that is not going away.
      if (head.error().unprocessed && attempt == 0) {
        last = io_error(head.error());
        opened->reset();
        continue;
      }
      co_return Out(std::unexpected(io_error(head.error())));
    }
    if (head->status != 200) co_return Out(std::unexpected(rejection(head->status)));
    PooledStream accepted;
    accepted.stream = std::move(*opened);
    accepted.guard = PoolStreamGuard(impl->node_for(node)->usage);
    co_return Out(std::move(accepted));
  }
  co_return Out(std::unexpected(*last));
}

void H2ConnectionPool::prune_now() { impl_->prune(); }

std::size_t H2ConnectionPool::running_tasks() const {
  return tasks_.size() + impl_->drivers.size();
}

std::size_t H2ConnectionPool::pooled(const std::string& node) const {
  auto n = impl_->find(node);
  return n ? n->count() : 0;
}

}  // namespace qor::ingress::relay
