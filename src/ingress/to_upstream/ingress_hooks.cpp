// The ingress's view of the backend pool: route changes, drain and metrics.

#include <limits>

#include "ingress/pipeline/health.hpp"
#include "ingress/services/setup.hpp"
#include "ingress/to_upstream/backend_pool.hpp"
#include "ingress/to_upstream/reverse_proxy.hpp"

namespace qor::ingress::to_upstream {

namespace {

// Holds no state besides the shared pool. Its methods can be const yet change the pool, since
// const stops at the pointer; that lets `pool_hooks` hand it out as a pointer to const.
class PoolHooks final : public services::BackendPoolHooks {
 public:
  explicit PoolHooks(std::shared_ptr<BackendHttpPool> pool) : pool_(std::move(pool)) {}
  void invalidate_instance(std::string_view instance_id) const override {
    pool_->invalidate_instance(instance_id);
  }
  void clear() const override { pool_->clear(); }
  void fill_metrics(pipeline::MetricsSnapshot& s) const override {
    // One call gives all five figures, so they come from the same reading. The rest of `s` is left
    // as it was.
    const auto c = pool_->counters();
    s.backend_http_idle_connections = c.idle_connections;
    s.backend_http_opened_total = c.opened;
    s.backend_http_reused_total = c.reused;
    s.backend_http_discarded_total = c.discarded;
    s.backend_http_acquire_timeouts_total = c.acquire_timeouts;
  }

 private:
  std::shared_ptr<BackendHttpPool> pool_;
};

std::chrono::milliseconds millis(std::chrono::seconds s) {
  // The largest count of seconds that can be multiplied by 1000 without overflow. Anything above
  // it becomes the longest duration instead of wrapping to a negative one.
  constexpr auto kMax = std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000;
  return s.count() > kMax ? std::chrono::milliseconds::max()
                          : std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

// Clamps rather than truncates: with a 32-bit size_t, a plain cast would turn a limit of
// 4294967296 into 0.
std::size_t size(std::uint64_t v) {
  return v > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                     : static_cast<std::size_t>(v);
}

}  // namespace

BackendHttpPoolConfig backend_pool_config(const config::IngressConfig& c) {
  BackendHttpPoolConfig out;
  out.max_connections_per_endpoint = size(c.backend_http_max_connections_per_endpoint);
  out.max_idle_connections = size(c.backend_http_max_idle_connections);
  out.max_idle_connections_per_endpoint = size(c.backend_http_max_idle_connections_per_endpoint);
  out.idle_timeout = millis(c.backend_http_idle_timeout);
  // Assigned as it is, while the idle timeout above is in seconds and must pass through `millis`.
  out.acquire_timeout = c.backend_http_acquire_timeout;
  return out;
}

ReverseProxyConfig reverse_proxy_config(const config::IngressConfig& c) {
  ReverseProxyConfig out;
  // Zero is passed on unchanged; the ReverseProxy constructor gives it its own meaning.
  out.max_idle_connections = size(c.proxy_max_idle_connections);
  out.idle_timeout = millis(c.proxy_idle_timeout);
  out.connect_timeout = millis(c.proxy_connect_timeout);
  return out;
}

std::shared_ptr<const services::BackendPoolHooks> pool_hooks(
    std::shared_ptr<BackendHttpPool> pool) {
  return std::make_shared<const PoolHooks>(std::move(pool));
}

}  // namespace qor::ingress::to_upstream
