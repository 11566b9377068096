#include "ingress/pipeline/health.hpp"

#include <fmt/format.h>

#include <iterator>

namespace qor::ingress::pipeline {
namespace {

constexpr std::array<std::string_view, 16> kBucketLabels = {
    "0.001", "0.002", "0.005", "0.010", "0.025",  "0.050",  "0.100",  "0.250",
    "0.500", "1.000", "2.500", "5.000", "10.000", "30.000", "60.000", "120.000"};

constexpr std::array<std::string_view, 6> kCommandWatchNames = {
    "command_watch_connections", "command_watch_subscriptions", "command_watch_environments",
    "command_watch_reconnects",  "command_watch_auth_failures", "command_watch_downstream_streams"};

}  // namespace

std::uint64_t route_watch_lag_seconds(std::int64_t last_update_unix_ms, std::int64_t now_unix_ms) {
  if (last_update_unix_ms == 0 || now_unix_ms < 0) return 0;
  if (now_unix_ms <= last_update_unix_ms) return 0;
  const auto diff = static_cast<std::uint64_t>(now_unix_ms) -
                    static_cast<std::uint64_t>(last_update_unix_ms < 0 ? 0 : last_update_unix_ms);
  return diff / 1000;
}

std::string render_metrics_page(const MetricsSnapshot& s, std::int64_t now_unix_ms) {
  std::string out;
  out.reserve(4096 + s.process_metrics.size());
  auto line = [&out](std::string_view name, auto value) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  };
  line("data_plane_ingress_ready", s.ready ? 1 : 0);
  line("data_plane_ingress_route_cache_entries", s.route_cache_entries);
  line("data_plane_ingress_route_watch_revision", s.route_watch_revision);
  line("data_plane_ingress_route_watch_lag_seconds",
       route_watch_lag_seconds(s.route_last_update_unix_ms, now_unix_ms));
  line("data_plane_ingress_route_point_get_total", s.route_point_get_total);
  line("data_plane_ingress_active_sessions", s.active_sessions);
  line("data_plane_ingress_h2_physical_connections", s.h2_physical_connections);
  line("data_plane_ingress_route_forced_close_total", s.route_forced_close_total);
  line("data_plane_ingress_backend_http_idle_connections", s.backend_http_idle_connections);
  line("data_plane_ingress_backend_http_opened_total", s.backend_http_opened_total);
  line("data_plane_ingress_backend_http_reused_total", s.backend_http_reused_total);
  line("data_plane_ingress_backend_http_discarded_total", s.backend_http_discarded_total);
  line("data_plane_ingress_backend_http_acquire_timeouts_total",
       s.backend_http_acquire_timeouts_total);
  const auto& r = s.requests;
  line("data_plane_ingress_http_requests_in_flight", r.in_flight);
  line("data_plane_ingress_http_requests_total", r.total);
  line("data_plane_ingress_http_responses_total{class=\"2xx\"}", r.class_2xx);
  line("data_plane_ingress_http_responses_total{class=\"3xx\"}", r.class_3xx);
  line("data_plane_ingress_http_responses_total{class=\"4xx\"}", r.class_4xx);
  line("data_plane_ingress_http_responses_total{class=\"5xx\"}", r.class_5xx);
  line("data_plane_ingress_http_responses_total{class=\"other\"}", r.class_other);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBucketLabels.size(); ++i) {
    cumulative += r.buckets[i];
    fmt::format_to(std::back_inserter(out),
                   "data_plane_ingress_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                   kBucketLabels[i], cumulative);
  }
  line("data_plane_ingress_http_request_duration_seconds_bucket{le=\"+Inf\"}", r.total);
  fmt::format_to(std::back_inserter(out),
                 "data_plane_ingress_http_request_duration_seconds_sum {}.{:06}\n",
                 r.latency_sum_us / 1'000'000, r.latency_sum_us % 1'000'000);
  line("data_plane_ingress_http_request_duration_seconds_count", r.total);
  for (std::size_t i = 0; i < kCommandWatchNames.size(); ++i) {
    line(kCommandWatchNames[i], s.command_watch[i]);
  }
  out += s.process_metrics;
  return out;
}

Reply health_response(std::string_view path, bool ready,
                      const std::function<std::string()>& metrics_page) {
  if (path == "/healthz") return plain(200, "ok");
  if (path == "/readyz") return ready ? plain(200, "ready") : plain(503, "not ready");
  if (path == "/metrics") return plain(200, metrics_page());
  return plain(404, "not found");
}

}  // namespace qor::ingress::pipeline
