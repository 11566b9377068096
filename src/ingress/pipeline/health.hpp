#pragma once
// The health listener's answers: liveness, readiness and the metrics page in
// the Prometheus text format. Rendering is a pure function of a snapshot of
// the counters, so the page never blocks request traffic.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ingress/pipeline/frame.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/pipeline/watch_queues.hpp"

namespace qor::ingress::pipeline {

struct MetricsSnapshot {
  bool ready = false;
  std::uint64_t route_cache_entries = 0;
  std::int64_t route_watch_revision = 0;
  std::int64_t route_last_update_unix_ms = 0;  // 0: never updated
  std::uint64_t route_point_get_total = 0;
  std::uint64_t active_sessions = 0;
  std::uint64_t h2_physical_connections = 0;
  // Bytes of received-data blocks the HTTP/2 connections keep for reuse,
  // and what they may keep together.
  std::uint64_t h2_pooled_block_bytes = 0;
  std::uint64_t h2_pooled_block_bound_bytes = 0;
  std::uint64_t route_forced_close_total = 0;
  std::uint64_t backend_http_idle_connections = 0;
  std::uint64_t backend_http_opened_total = 0;
  std::uint64_t backend_http_reused_total = 0;
  std::uint64_t backend_http_discarded_total = 0;
  std::uint64_t backend_http_acquire_timeouts_total = 0;
  IngressRequestMetrics::Snapshot requests;
  // connections, subscriptions, environments, reconnects, auth failures, downstream streams
  std::array<std::uint64_t, 6> command_watch{};
  // The memory of the agent-session uploads, when that service runs.
  struct UploadMemory {
    std::uint64_t held = 0;     // bytes the bodies hold
    std::uint64_t limit = 0;    // what they may hold and keep together
    std::uint64_t waiting = 0;  // bodies waiting for memory
  };
  std::optional<UploadMemory> upload_memory;
  // What the watch connections hold queued, and those let go.
  WatchQueueMemory::Snapshot watch_queues;
  std::string process_metrics;  // appended unchanged
};

// Whole seconds since the route store's last update; 0 when never updated
// or when the clock reads before the update or the epoch.
std::uint64_t route_watch_lag_seconds(std::int64_t last_update_unix_ms, std::int64_t now_unix_ms);

// The metrics page: one "name value" line per metric, no HELP or TYPE lines
// of its own, then the process metrics.
std::string render_metrics_page(const MetricsSnapshot& snapshot, std::int64_t now_unix_ms);

// The answer to a health-listener request for `path` (without the query);
// method, query and headers play no part. `metrics_page` is called only for
// "/metrics".
Reply health_response(std::string_view path, bool ready,
                      const std::function<std::string()>& metrics_page);

}  // namespace qor::ingress::pipeline
