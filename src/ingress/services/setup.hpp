#pragma once
// An ingress as the installers of its request families see it before it is
// shared (`server::Ingress::setup()`): the family table they fill, and the
// parts of the ingress the handlers they build may keep. Each handler keeps
// only the parts it uses; nothing here is read per request.
//
//   void install(const services::Setup& setup, std::shared_ptr<BackendHttpPool> pool) {
//     setup.families.with_handler(pipeline::Family::Connect,
//                                 std::make_shared<const ConnectTunnel>(setup.streams,
//                                 setup.settings));
//   }

#include <memory>
#include <string_view>

#include "ingress/pipeline/gates.hpp"
#include "ingress/pipeline/health.hpp"
#include "ingress/pipeline/watch_queues.hpp"
#include "ingress/services/drain.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/settings.hpp"
#include "ingress/services/streams.hpp"

namespace qor::ingress::services {

struct Setup {
  // Where the installers put their handlers and the dispatch probe.
  FamilyTable& families;
  std::shared_ptr<const EnvironmentStreams> streams;
  std::shared_ptr<const IngressSettings> settings;
  std::shared_ptr<const Drain> drain;
  // The command watch's counters and the memory its queues share, which the
  // metrics page shows.
  std::shared_ptr<pipeline::CommandWatchMetrics> command_watch_metrics;
  std::shared_ptr<pipeline::WatchQueueMemory> command_watch_queues;
};

// A pooled backend client the ingress keeps informed: every route change of
// an environment invalidates its connections, draining (and a route change
// feed that fell behind) clears them, and the metrics page reads its counters.
class BackendPoolHooks {
 public:
  virtual ~BackendPoolHooks() = default;
  virtual void invalidate_instance(std::string_view instance_id) const = 0;
  virtual void clear() const = 0;
  virtual void fill_metrics(pipeline::MetricsSnapshot& snapshot) const = 0;
};

}  // namespace qor::ingress::services
