/*
 * Pins the text of the metrics page and the answers of the health paths. One fixed snapshot feeds
 * render_metrics_page together with a chosen "now"; the result is compared as a whole, searched
 * for slices, or handed to promtool for an outside opinion on its format. The lag arithmetic and
 * the path dispatch of health_response are tested on their own. The tests share no state in
 * memory, but the promtool runs pass their text through two files with fixed names in the test
 * directory, so those runs must follow one another.
 */
#include "ingress/pipeline/health.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "observability/process_metrics.hpp"

namespace qor::ingress::pipeline {
namespace {

// Builds a new snapshot on each call, so a test can alter its own copy without disturbing the
// others. Fields left out here keep their defaults, and Golden depends on that: it expects the
// pooled-block and frame-spare families at 0 and no upload family at all. Changing a value here
// means changing Golden's text too.
MetricsSnapshot sample() {
  MetricsSnapshot s;
  s.ready = true;
  s.route_cache_entries = 12;
  // Negative, so the page must keep the sign and print "-3"; going through an unsigned type would
  // print a huge number instead.
  s.route_watch_revision = -3;
  s.route_last_update_unix_ms = 1'700'000'000'000;
  s.route_point_get_total = 7;
  s.active_sessions = 4;
  s.h2_physical_connections = 2;
  s.route_forced_close_total = 9;
  s.backend_http_idle_connections = 5;
  s.backend_http_opened_total = 6;
  s.backend_http_reused_total = 60;
  s.backend_http_discarded_total = 1;
  s.backend_http_acquire_timeouts_total = 0;
  // Durations are given in microseconds while the page speaks in seconds. The four below add up to
  // 1500 + 1000 + 300000 + 200000000 = 200302500, which the page's sum line shows as 200.302500.
  IngressRequestMetrics m;
  m.observe(200, 1500);         // 1.5 ms: from the 0.002 bucket upward
  m.observe(200, 1000);         // exactly 1 ms: first bucket
  // Buckets are cumulative: the two fast requests already give 2 up to le="0.250", and this one of
  // 0.3 s raises the count to 3 from le="0.500" onward.
  m.observe(404, 300'000);      // 0.5 bucket
  // At 200 s this lies past the last finite bound of 120 s, so le="120.000" stays at 3 and only
  // le="+Inf" reaches 4. The +Inf bucket has to equal the count line.
  m.observe(503, 200'000'000);  // beyond every bucket
  // One request entered and not finished: the page shows 1 in flight beside 4 finished, so the
  // observations above must not pull the gauge down.
  m.enter();
  s.requests = m.snapshot();
  // Filled by position: connections, subscriptions, environments, reconnects, auth failures,
  // downstream streams. The values differ from one another, so two swapped fields change the page.
  // Reordering the members of the struct would silently change what each number means here.
  s.command_watch = {1, 2, 3, 4, 5, 6};
  // Designated initializers must follow the order in which the members are declared, so the bound
  // comes first here although the page prints the held bytes before it. The values 7, 8 and 9 end
  // up as the three cause labels of a single family.
  s.watch_queues = {
      .bound = 33554432, .held = 81920, .let_go_queue = 7, .let_go_memory = 8, .let_go_stalled = 9};
  // The page takes this text as it is and puts it last, so it brings its own TYPE line and its
  // closing newline.
  s.process_metrics = "# TYPE process_open_fds gauge\nprocess_open_fds 17\n";
  return s;
}

// Compares the page byte for byte. The order of the families, the wording of the HELP lines, the
// number formats and the final newline are therefore all fixed by this test, and a new or reworded
// family needs an edit here.
TEST(MetricsPageTest, Golden) {
  // Status classes without requests are expected at 0 rather than left out. Bucket bounds carry
  // three decimals and the duration sum six, so a change of formatting shows up even when the
  // values are right.
  const std::string expected =
      "# HELP data_plane_ingress_ready 1 when the ingress has a full route snapshot and is not "
      "draining, else 0.\n"
      "# TYPE data_plane_ingress_ready gauge\n"
      "data_plane_ingress_ready 1\n"
      "# HELP data_plane_ingress_route_cache_entries Routes in the route cache.\n"
      "# TYPE data_plane_ingress_route_cache_entries gauge\n"
      "data_plane_ingress_route_cache_entries 12\n"
      "# HELP data_plane_ingress_route_watch_revision Revision of the route watch last applied.\n"
      "# TYPE data_plane_ingress_route_watch_revision gauge\n"
      "data_plane_ingress_route_watch_revision -3\n"
      "# HELP data_plane_ingress_route_watch_lag_seconds Whole seconds since the route store was "
      "last updated (0 before the first update).\n"
      "# TYPE data_plane_ingress_route_watch_lag_seconds gauge\n"
      "data_plane_ingress_route_watch_lag_seconds 2\n"
      "# HELP data_plane_ingress_route_point_get_total Point lookups in the route store.\n"
      "# TYPE data_plane_ingress_route_point_get_total counter\n"
      "data_plane_ingress_route_point_get_total 7\n"
      "# HELP data_plane_ingress_active_sessions Sessions being relayed.\n"
      "# TYPE data_plane_ingress_active_sessions gauge\n"
      "data_plane_ingress_active_sessions 4\n"
      "# HELP data_plane_ingress_h2_physical_connections Open HTTP/2 connections to node relays.\n"
      "# TYPE data_plane_ingress_h2_physical_connections gauge\n"
      "data_plane_ingress_h2_physical_connections 2\n"
      "# HELP data_plane_ingress_h2_pooled_block_bytes Bytes of received-data blocks the HTTP/2 "
      "connections keep for reuse.\n"
      "# TYPE data_plane_ingress_h2_pooled_block_bytes gauge\n"
      "data_plane_ingress_h2_pooled_block_bytes 0\n"
      "# HELP data_plane_ingress_h2_pooled_block_bound_bytes Bytes of received-data blocks the "
      "HTTP/2 connections may keep for reuse together.\n"
      "# TYPE data_plane_ingress_h2_pooled_block_bound_bytes gauge\n"
      "data_plane_ingress_h2_pooled_block_bound_bytes 0\n"
      "# HELP data_plane_ingress_route_forced_close_total Sessions closed because their route "
      "changed or went away.\n"
      "# TYPE data_plane_ingress_route_forced_close_total counter\n"
      "data_plane_ingress_route_forced_close_total 9\n"
      "# HELP data_plane_ingress_backend_http_idle_connections Idle connections in the backend "
      "HTTP pool.\n"
      "# TYPE data_plane_ingress_backend_http_idle_connections gauge\n"
      "data_plane_ingress_backend_http_idle_connections 5\n"
      "# HELP data_plane_ingress_backend_http_opened_total Connections the backend HTTP pool "
      "opened.\n"
      "# TYPE data_plane_ingress_backend_http_opened_total counter\n"
      "data_plane_ingress_backend_http_opened_total 6\n"
      "# HELP data_plane_ingress_backend_http_reused_total Requests that reused a pooled backend "
      "connection.\n"
      "# TYPE data_plane_ingress_backend_http_reused_total counter\n"
      "data_plane_ingress_backend_http_reused_total 60\n"
      "# HELP data_plane_ingress_backend_http_discarded_total Backend connections the pool "
      "discarded.\n"
      "# TYPE data_plane_ingress_backend_http_discarded_total counter\n"
      "data_plane_ingress_backend_http_discarded_total 1\n"
      "# HELP data_plane_ingress_backend_http_acquire_timeouts_total Waits for a backend "
      "connection that timed out.\n"
      "# TYPE data_plane_ingress_backend_http_acquire_timeouts_total counter\n"
      "data_plane_ingress_backend_http_acquire_timeouts_total 0\n"
      "# HELP data_plane_ingress_http_requests_in_flight Requests being handled.\n"
      "# TYPE data_plane_ingress_http_requests_in_flight gauge\n"
      "data_plane_ingress_http_requests_in_flight 1\n"
      "# HELP data_plane_ingress_http_requests_total Finished requests.\n"
      "# TYPE data_plane_ingress_http_requests_total counter\n"
      "data_plane_ingress_http_requests_total 4\n"
      "# HELP data_plane_ingress_http_responses_total Finished requests by status class.\n"
      "# TYPE data_plane_ingress_http_responses_total counter\n"
      "data_plane_ingress_http_responses_total{class=\"2xx\"} 2\n"
      "data_plane_ingress_http_responses_total{class=\"3xx\"} 0\n"
      "data_plane_ingress_http_responses_total{class=\"4xx\"} 1\n"
      "data_plane_ingress_http_responses_total{class=\"5xx\"} 1\n"
      "data_plane_ingress_http_responses_total{class=\"other\"} 0\n"
      "# HELP data_plane_ingress_http_request_duration_seconds Time from a request's head to the "
      "end of its answer.\n"
      "# TYPE data_plane_ingress_http_request_duration_seconds histogram\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.001\"} 1\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.002\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.005\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.010\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.025\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.050\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.100\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.250\"} 2\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"0.500\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"1.000\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"2.500\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"5.000\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"10.000\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"30.000\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"60.000\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"120.000\"} 3\n"
      "data_plane_ingress_http_request_duration_seconds_bucket{le=\"+Inf\"} 4\n"
      "data_plane_ingress_http_request_duration_seconds_sum 200.302500\n"
      "data_plane_ingress_http_request_duration_seconds_count 4\n"
      "# HELP command_watch_connections Open command watch connections.\n"
      "# TYPE command_watch_connections gauge\n"
      "command_watch_connections 1\n"
      "# HELP command_watch_subscriptions Command watch subscriptions.\n"
      "# TYPE command_watch_subscriptions gauge\n"
      "command_watch_subscriptions 2\n"
      "# HELP command_watch_environments Environments with an upstream command watch.\n"
      "# TYPE command_watch_environments gauge\n"
      "command_watch_environments 3\n"
      "# HELP command_watch_reconnects Upstream command watches that ended, for any reason, since "
      "start.\n"
      "# TYPE command_watch_reconnects untyped\n"
      "command_watch_reconnects 4\n"
      "# HELP command_watch_auth_failures Command watch requests and subscriptions refused for "
      "their credentials or tenant since start.\n"
      "# TYPE command_watch_auth_failures untyped\n"
      "command_watch_auth_failures 5\n"
      "# HELP command_watch_downstream_streams Open upstream command watch streams.\n"
      "# TYPE command_watch_downstream_streams gauge\n"
      "command_watch_downstream_streams 6\n"
      "# HELP command_watch_queued_bytes Bytes all command watch connections hold queued for "
      "their clients.\n"
      "# TYPE command_watch_queued_bytes gauge\n"
      "command_watch_queued_bytes 81920\n"
      "# HELP command_watch_queue_memory_bound_bytes Bytes all command watch connections may hold "
      "queued together.\n"
      "# TYPE command_watch_queue_memory_bound_bytes gauge\n"
      "command_watch_queue_memory_bound_bytes 33554432\n"
      "# HELP command_watch_let_go_total Command watch connections let go since start, by cause: "
      "their own queue overflowed, the queues of all connections held what they may, or the "
      "client took nothing for the stall bound.\n"
      "# TYPE command_watch_let_go_total counter\n"
      "command_watch_let_go_total{cause=\"queue\"} 7\n"
      "command_watch_let_go_total{cause=\"memory\"} 8\n"
      "command_watch_let_go_total{cause=\"stalled\"} 9\n"
      "# HELP command_watch_frame_spare_bytes Bytes of frame blocks the command watches keep for "
      "reuse once written.\n"
      "# TYPE command_watch_frame_spare_bytes gauge\n"
      "command_watch_frame_spare_bytes 0\n"
      "# HELP command_watch_frame_spare_bound_bytes Bytes of frame blocks the command watches may "
      "keep for reuse together.\n"
      "# TYPE command_watch_frame_spare_bound_bytes gauge\n"
      "command_watch_frame_spare_bound_bytes 0\n"
      "# TYPE process_open_fds gauge\n"
      "process_open_fds 17\n";
  // This "now" is 2999 ms after the snapshot's last route update, and the expected lag is 2: the
  // lag is cut down to whole seconds, not rounded.
  EXPECT_EQ(render_metrics_page(sample(), 1'700'000'002'999), expected);
}

// The upload memory, when the agent-session service runs: what its bodies
// hold and have kept, its bound and the bodies waiting, after the command
// watch and before the process metrics; without the service, none of it.
TEST(MetricsPageTest, UploadMemory) {
  MetricsSnapshot s = sample();
  const std::string without = render_metrics_page(s, 1'700'000'002'999);
  // Searches for the bare word, so a HELP text that mentions uploads would fail here as well as a
  // stray sample line.
  EXPECT_EQ(without.find("upload"), std::string::npos);
  s.upload_memory =
      MetricsSnapshot::UploadMemory{.held = 67108864, .limit = 268435456, .waiting = 3};
  const std::string page = render_metrics_page(s, 1'700'000'002'999);
  // The slice begins with the last line of the family before and ends inside the HELP line of the
  // family after. That pins the place of the three upload families and shows that nothing stands
  // between them, without repeating the whole page.
  const std::string expected =
      "command_watch_downstream_streams 6\n"
      "# HELP data_plane_ingress_upload_memory_bytes Bytes of agent-session upload memory held by "
      "bodies (what they have received and the reads in flight).\n"
      "# TYPE data_plane_ingress_upload_memory_bytes gauge\n"
      "data_plane_ingress_upload_memory_bytes{state=\"held\"} 67108864\n"
      "# HELP data_plane_ingress_upload_memory_limit_bytes Bytes of upload memory all "
      "agent-session upload bodies may take together.\n"
      "# TYPE data_plane_ingress_upload_memory_limit_bytes gauge\n"
      "data_plane_ingress_upload_memory_limit_bytes 268435456\n"
      "# HELP data_plane_ingress_upload_bodies_waiting Agent-session upload bodies waiting for "
      "upload memory.\n"
      "# TYPE data_plane_ingress_upload_bodies_waiting gauge\n"
      "data_plane_ingress_upload_bodies_waiting 3\n"
      "# HELP command_watch_queued_bytes ";
  EXPECT_NE(page.find(expected), std::string::npos) << page;
}

// A default snapshot must still give a full page. Histogram lines appear at 0 instead of being
// dropped, and the lag is 0 although "now" is far from 0, because a last update of 0 means that
// there has been none.
TEST(MetricsPageTest, NothingFinishedYet) {
  MetricsSnapshot empty;
  const std::string page = render_metrics_page(empty, 1'700'000'000'000);
  EXPECT_NE(page.find("data_plane_ingress_ready 0\n"), std::string::npos);
  EXPECT_NE(page.find("data_plane_ingress_route_watch_lag_seconds 0\n"), std::string::npos);
  EXPECT_NE(page.find("bucket{le=\"0.001\"} 0\n"), std::string::npos);
  EXPECT_NE(page.find("bucket{le=\"+Inf\"} 0\n"), std::string::npos);
  EXPECT_NE(page.find("data_plane_ingress_http_request_duration_seconds_sum 0.000000\n"),
            std::string::npos);
  EXPECT_NE(page.find("data_plane_ingress_http_request_duration_seconds_count 0\n"),
            std::string::npos);
}

// The lag has no negative values: an update time ahead of the clock gives 0 instead of wrapping
// round to a huge unsigned number. The last two cases sit on either side of a full second: 5999 -
// 5000 = 999 ms gives 0, and 6000 - 5000 = 1000 ms gives 1.
TEST(MetricsPageTest, RouteWatchLag) {
  EXPECT_EQ(route_watch_lag_seconds(0, 1'700'000'000'000), 0U);  // never updated
  EXPECT_EQ(route_watch_lag_seconds(5'000, 4'000), 0U);          // clock behind
  EXPECT_EQ(route_watch_lag_seconds(5'000, -1), 0U);             // before the epoch
  EXPECT_EQ(route_watch_lag_seconds(5'000, 5'999), 0U);
  EXPECT_EQ(route_watch_lag_seconds(5'000, 6'000), 1U);
}

TEST(HealthResponseTest, PathsAreExact) {
  // Counts how often the page is rendered, so that the last check can show that only the /metrics
  // request among these pays for it.
  int pages = 0;
  const std::function<std::string()> page = [&] {
    ++pages;
    return std::string("metrics\n");
  };
  // Asked with ready set to false and still 200: this path does not depend on readiness, unlike
  // /readyz, which turns to 503.
  EXPECT_EQ(health_response("/healthz", false, page), plain(200, "ok"));
  EXPECT_EQ(health_response("/readyz", true, page), plain(200, "ready"));
  EXPECT_EQ(health_response("/readyz", false, page), plain(503, "not ready"));
  EXPECT_EQ(health_response("/metrics", false, page), plain(200, "metrics\n"));
  // A trailing slash or a different case makes another path, and that gets the 404 even when the
  // ingress is ready.
  EXPECT_EQ(health_response("/healthz/", true, page), plain(404, "not found"));
  EXPECT_EQ(health_response("/Readyz", true, page), plain(404, "not found"));
  // Six requests were made above and one of them was for /metrics, so the callback must have run
  // exactly once.
  EXPECT_EQ(pages, 1);
}

// Runs promtool on the text and gives what it printed (both streams) and its
// exit status.
std::pair<std::string, int> promtool_check(const std::string& text) {
  const std::string dir = ::testing::TempDir();
  const std::string in = dir + "/qor-metrics-page.txt";
  const std::string out = dir + "/qor-promtool-output.txt";
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before the shell opens it. A named stream would need closing first. Opening
  // also truncates, so nothing of a former page remains.
  std::ofstream(in, std::ios::binary) << text;
  // The order of the redirections matters: standard output goes to the file first and standard
  // error then follows it. The other way round, error messages would miss the file and the output
  // check would not see them.
  const std::string command =
      std::string(QOR_PROMTOOL) + " check metrics < " + in + " > " + out + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream f(out);
  std::stringstream ss;
  // When promtool prints nothing, inserting the empty buffer sets the fail bit of the string
  // stream, but str() still gives the empty string the caller compares with.
  ss << f.rdbuf();
  // std::system gives a wait status, not an exit code, hence the macros. A shell ended by a signal
  // is reported as -1, which no exit code can be, so it satisfies neither a check for 0 nor one
  // for 1.
  return {ss.str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Every family has its HELP and TYPE lines and follows the naming rules:
// promtool's check (parse and lint) finds nothing, with the real process
// metrics appended.
TEST(MetricsPageTest, PromtoolFindsNothing) {
  // Checked first, so a machine without the tool fails with the setup hint and not with a puzzling
  // shell error further down.
  ASSERT_STRNE(QOR_PROMTOOL, "") << "promtool is missing: run scripts/setup (package prometheus)";
  MetricsSnapshot s = sample();
  // Set so that the upload families are on the page and get checked too; the plain sample leaves
  // them out.
  s.upload_memory = MetricsSnapshot::UploadMemory{.held = 1, .limit = 3, .waiting = 4};
  // The sample's own process text has a TYPE line but no HELP line, which is just what the last
  // check below expects promtool to object to. The real text must replace it before the page can
  // pass.
  s.process_metrics = observability::process::metrics();
  // An empty text would let the check pass without having looked at any process metric.
  ASSERT_FALSE(s.process_metrics.empty());
  const auto [output, status] = promtool_check(render_metrics_page(s, 1'700'000'002'999));
  EXPECT_EQ(output, "");
  EXPECT_EQ(status, 0) << output;
  // The check has teeth: a malformed page is a parse error, and a family
  // without its HELP line is a finding.
  EXPECT_EQ(promtool_check("data_plane_ingress_ready{ 1\n").second, 1);
  // Only a nonzero status is asked for here, while the parse error above must give exactly 1.
  EXPECT_NE(promtool_check("# TYPE x gauge\nx 1\n").second, 0);
}

}  // namespace
}  // namespace qor::ingress::pipeline
