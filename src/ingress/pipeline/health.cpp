/*
 * Answers the health listener's paths and renders the metrics page as Prometheus text.
 * health_response picks the answer by path and calls the page callback for "/metrics" alone, while
 * render_metrics_page turns a snapshot and a clock reading into one string. The page is built
 * strictly in order, each family's metadata first and its samples directly after it, with the
 * command watch queues and the process metrics at the end. The label and name tables are matched
 * to the snapshot's arrays by index, so a table and its array must change together.
 */
#include "ingress/pipeline/health.hpp"

#include <fmt/format.h>

#include <iterator>

namespace qor::ingress::pipeline {
namespace {

// The upper bounds in seconds, as they appear in the "le" label. Entry i names the bound of
// buckets[i] in the request snapshot, so the order and number of entries must match that array.
constexpr std::array<std::string_view, 16> kBucketLabels = {
    "0.001", "0.002", "0.005", "0.010", "0.025",  "0.050",  "0.100",  "0.250",
    "0.500", "1.000", "2.500", "5.000", "10.000", "30.000", "60.000", "120.000"};

// In the order of MetricsSnapshot::command_watch, which is read with the same index; swapping two
// names here would publish one count under the other's name.
constexpr std::array<std::string_view, 6> kCommandWatchNames = {
    "command_watch_connections", "command_watch_subscriptions", "command_watch_environments",
    "command_watch_reconnects",  "command_watch_auth_failures", "command_watch_downstream_streams"};

// The two counts that only grow keep their names, which lack the "_total"
// a counter's name ends in: they are declared untyped rather than counters
// under a name that breaks the convention.
struct FamilyText {
  std::string_view type;
  std::string_view help;
};
// Type and help for the name at the same index in kCommandWatchNames.
constexpr std::array<FamilyText, 6> kCommandWatchFamilies = {{
    {"gauge", "Open command watch connections."},
    {"gauge", "Command watch subscriptions."},
    {"gauge", "Environments with an upstream command watch."},
    {"untyped", "Upstream command watches that ended, for any reason, since start."},
    {"untyped",
     "Command watch requests and subscriptions refused for their credentials or "
     "tenant since start."},
    {"gauge", "Open upstream command watch streams."},
}};

// The command watch's queues: the bytes held, their bound, the
// connections let go by cause, and the frame blocks kept for reuse.
void render_watch_queues(std::string& out, const WatchQueueMemory::Snapshot& q) {
  // The seven values fill the placeholders by position, so a new metric needs its argument at the
  // matching place in the list below. Doubled braces come out as single ones, which gives samples
  // such as command_watch_let_go_total{cause="queue"} 3. The three causes share one HELP and TYPE
  // pair because they are samples of one family.
  fmt::format_to(std::back_inserter(out),
                 "# HELP command_watch_queued_bytes Bytes all command watch connections hold "
                 "queued for their clients.\n"
                 "# TYPE command_watch_queued_bytes gauge\n"
                 "command_watch_queued_bytes {}\n"
                 "# HELP command_watch_queue_memory_bound_bytes Bytes all command watch "
                 "connections may hold queued together.\n"
                 "# TYPE command_watch_queue_memory_bound_bytes gauge\n"
                 "command_watch_queue_memory_bound_bytes {}\n"
                 "# HELP command_watch_let_go_total Command watch connections let go since "
                 "start, by cause: their own queue overflowed, the queues of all connections "
                 "held what they may, or the client took nothing for the stall bound.\n"
                 "# TYPE command_watch_let_go_total counter\n"
                 "command_watch_let_go_total{{cause=\"queue\"}} {}\n"
                 "command_watch_let_go_total{{cause=\"memory\"}} {}\n"
                 "command_watch_let_go_total{{cause=\"stalled\"}} {}\n"
                 "# HELP command_watch_frame_spare_bytes Bytes of frame blocks the command "
                 "watches keep for reuse once written.\n"
                 "# TYPE command_watch_frame_spare_bytes gauge\n"
                 "command_watch_frame_spare_bytes {}\n"
                 "# HELP command_watch_frame_spare_bound_bytes Bytes of frame blocks the command "
                 "watches may keep for reuse together.\n"
                 "# TYPE command_watch_frame_spare_bound_bytes gauge\n"
                 "command_watch_frame_spare_bound_bytes {}\n",
                 q.held, q.bound, q.let_go_queue, q.let_go_memory, q.let_go_stalled, q.frame_spares,
                 q.frame_spare_bound);
}

}  // namespace

std::uint64_t route_watch_lag_seconds(std::int64_t last_update_unix_ms, std::int64_t now_unix_ms) {
  // Zero stands for "never updated"; without this test the lag would be the whole time since the
  // epoch.
  if (last_update_unix_ms == 0 || now_unix_ms < 0) return 0;
  if (now_unix_ms <= last_update_unix_ms) return 0;
  // Both operands are at least zero here, so the unsigned difference cannot wrap. An update time
  // before the epoch counts as the epoch itself: -5000 with a clock of 3000 gives 3000 ms.
  const auto diff = static_cast<std::uint64_t>(now_unix_ms) -
                    static_cast<std::uint64_t>(last_update_unix_ms < 0 ? 0 : last_update_unix_ms);
  // Rounds down: an update at 1000 ms read at 3999 ms is 2999 ms old and gives 2.
  return diff / 1000;
}

std::string render_metrics_page(const MetricsSnapshot& s, std::int64_t now_unix_ms) {
  std::string out;
  // Room for the page's own text plus the process metrics, to spare repeated growth while
  // appending; a longer page still grows as needed.
  out.reserve(8192 + s.process_metrics.size());
  // Each family's HELP and TYPE lines come right before its first sample,
  // so that scrapers keep its metadata.
  auto family = [&out](std::string_view name, std::string_view type, std::string_view help) {
    // The name is passed twice, once for each metadata line.
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  };
  // The name may already carry labels, as the status class samples below do; it is written out as
  // given.
  auto line = [&out](std::string_view name, auto value) {
    fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
  };
  // For a family with a single unlabelled sample. Families with several samples call family once
  // and then line for each, since the metadata may appear only once per name.
  auto one = [&](std::string_view name, std::string_view type, std::string_view help, auto value) {
    family(name, type, help);
    line(name, value);
  };
  // The flag is turned into an integer because fmt would print a bool as "true" or "false", which
  // is not a sample value.
  one("data_plane_ingress_ready", "gauge",
      "1 when the ingress has a full route snapshot and is not draining, else 0.", s.ready ? 1 : 0);
  one("data_plane_ingress_route_cache_entries", "gauge", "Routes in the route cache.",
      s.route_cache_entries);
  one("data_plane_ingress_route_watch_revision", "gauge",
      "Revision of the route watch last applied.", s.route_watch_revision);
  one("data_plane_ingress_route_watch_lag_seconds", "gauge",
      "Whole seconds since the route store was last updated (0 before the first update).",
      route_watch_lag_seconds(s.route_last_update_unix_ms, now_unix_ms));
  one("data_plane_ingress_route_point_get_total", "counter", "Point lookups in the route store.",
      s.route_point_get_total);
  one("data_plane_ingress_active_sessions", "gauge", "Sessions being relayed.", s.active_sessions);
  one("data_plane_ingress_h2_physical_connections", "gauge",
      "Open HTTP/2 connections to node relays.", s.h2_physical_connections);
  one("data_plane_ingress_h2_pooled_block_bytes", "gauge",
      "Bytes of received-data blocks the HTTP/2 connections keep for reuse.",
      s.h2_pooled_block_bytes);
  one("data_plane_ingress_h2_pooled_block_bound_bytes", "gauge",
      "Bytes of received-data blocks the HTTP/2 connections may keep for reuse together.",
      s.h2_pooled_block_bound_bytes);
  one("data_plane_ingress_route_forced_close_total", "counter",
      "Sessions closed because their route changed or went away.", s.route_forced_close_total);
  one("data_plane_ingress_backend_http_idle_connections", "gauge",
      "Idle connections in the backend HTTP pool.", s.backend_http_idle_connections);
  one("data_plane_ingress_backend_http_opened_total", "counter",
      "Connections the backend HTTP pool opened.", s.backend_http_opened_total);
  one("data_plane_ingress_backend_http_reused_total", "counter",
      "Requests that reused a pooled backend connection.", s.backend_http_reused_total);
  one("data_plane_ingress_backend_http_discarded_total", "counter",
      "Backend connections the pool discarded.", s.backend_http_discarded_total);
  one("data_plane_ingress_backend_http_acquire_timeouts_total", "counter",
      "Waits for a backend connection that timed out.", s.backend_http_acquire_timeouts_total);
  const auto& r = s.requests;
  one("data_plane_ingress_http_requests_in_flight", "gauge", "Requests being handled.",
      r.in_flight);
  one("data_plane_ingress_http_requests_total", "counter", "Finished requests.", r.total);
  // One family with five labelled samples, which have to stay together under this single HELP and
  // TYPE pair.
  family("data_plane_ingress_http_responses_total", "counter",
         "Finished requests by status class.");
  line("data_plane_ingress_http_responses_total{class=\"2xx\"}", r.class_2xx);
  line("data_plane_ingress_http_responses_total{class=\"3xx\"}", r.class_3xx);
  line("data_plane_ingress_http_responses_total{class=\"4xx\"}", r.class_4xx);
  line("data_plane_ingress_http_responses_total{class=\"5xx\"}", r.class_5xx);
  line("data_plane_ingress_http_responses_total{class=\"other\"}", r.class_other);
  family("data_plane_ingress_http_request_duration_seconds", "histogram",
         "Time from a request's head to the end of its answer.");
  // The snapshot counts each bucket on its own, while a Prometheus bucket holds everything up to
  // its bound, so a running sum is written. Bucket counts of 2, 0 and 3 come out as 2, 2 and 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBucketLabels.size(); ++i) {
    cumulative += r.buckets[i];
    fmt::format_to(std::back_inserter(out),
                   "data_plane_ingress_http_request_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                   kBucketLabels[i], cumulative);
  }
  // Taken from the total rather than the running sum, so that it equals the _count sample below,
  // as the histogram format requires, and includes requests that fall in none of the listed
  // buckets.
  line("data_plane_ingress_http_request_duration_seconds_bucket{le=\"+Inf\"}", r.total);
  // Microseconds are written as decimal seconds with integer arithmetic, so no precision is lost
  // to floating point. The padding to six digits matters: 2000042 gives 2.000042, where an
  // unpadded remainder would read 2.42.
  fmt::format_to(std::back_inserter(out),
                 "data_plane_ingress_http_request_duration_seconds_sum {}.{:06}\n",
                 r.latency_sum_us / 1'000'000, r.latency_sum_us % 1'000'000);
  line("data_plane_ingress_http_request_duration_seconds_count", r.total);
  for (std::size_t i = 0; i < kCommandWatchNames.size(); ++i) {
    one(kCommandWatchNames[i], kCommandWatchFamilies[i].type, kCommandWatchFamilies[i].help,
        s.command_watch[i]);
  }
  // Without the upload service all three families are left out, so a scraper sees no series rather
  // than zeros that look like an idle service.
  if (const auto& upload = s.upload_memory) {
    family("data_plane_ingress_upload_memory_bytes", "gauge",
           "Bytes of agent-session upload memory held by bodies (what they have received and "
           "the reads in flight).");
    line("data_plane_ingress_upload_memory_bytes{state=\"held\"}", upload->held);
    one("data_plane_ingress_upload_memory_limit_bytes", "gauge",
        "Bytes of upload memory all agent-session upload bodies may take together.", upload->limit);
    one("data_plane_ingress_upload_bodies_waiting", "gauge",
        "Agent-session upload bodies waiting for upload memory.", upload->waiting);
  }
  render_watch_queues(out, s.watch_queues);
  // Copied verbatim at the end, so this text has to bring its own metadata and line ends. The
  // samples before it end in a newline, so it starts on a fresh line.
  out += s.process_metrics;
  return out;
}

Reply health_response(std::string_view path, bool ready,
                      const std::function<std::string()>& metrics_page) {
  // Paths are compared whole, so "/healthz/" is a 404. Liveness ignores the ready flag: a process
  // that is not ready still answers 200 here and 503 on "/readyz".
  if (path == "/healthz") return plain(200, "ok");
  if (path == "/readyz") return ready ? plain(200, "ready") : plain(503, "not ready");
  if (path == "/metrics") return plain(200, metrics_page());
  return plain(404, "not found");
}

}  // namespace qor::ingress::pipeline
