// The ingress's view of the backend pool: route changes, drain and metrics.

#include "ingress/forward/backend_pool.hpp"
#include "ingress/pipeline/health.hpp"
#include "ingress/server/ingress.hpp"

namespace qor::ingress::forward {

namespace {

// Passes each hook on to the shared pool. The hooks are const although the pool changes, which
// works because constness of a shared_ptr does not extend to what it points at.
class PoolHooks final : public server::BackendPoolHooks {
 public:
  explicit PoolHooks(std::shared_ptr<BackendHttpPool> pool) : pool_(std::move(pool)) {}
  void invalidate_instance(std::string_view instance_id) const override {
    pool_->invalidate_instance(instance_id);
  }
  void clear() const override { pool_->clear(); }
  void fill_metrics(pipeline::MetricsSnapshot& s) const override {
    // All five values come from one counters() result; the snapshot's other fields stay as the
    // caller left them.
    const auto c = pool_->counters();
    s.backend_http_idle_connections = c.idle_connections;
    s.backend_http_opened_total = c.opened;
    s.backend_http_reused_total = c.reused;
    s.backend_http_discarded_total = c.discarded;
    s.backend_http_acquire_timeouts_total = c.acquire_timeouts;
  }

 private:
  // Shared, so the pool lives at least as long as these hooks.
  std::shared_ptr<BackendHttpPool> pool_;
};

}  // namespace

void attach_backend_pool(server::Ingress& ingress, std::shared_ptr<BackendHttpPool> pool) {
  ingress.with_backend_pool(std::make_shared<PoolHooks>(std::move(pool)));
}

}  // namespace qor::ingress::forward
