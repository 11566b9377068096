/*
 * Decides from method and path alone which handler a request reaches, and splits the query string
 * and the accept header for the router. Paths must go through normalise_path first, because
 * match_route compares decoded text without trailing slashes. The order of its tests matters,
 * since some prefixes contain others. A request that fits no test keeps the default Match, whose
 * route is NotFound.
 */
#include "apiserver/api/routes.hpp"

#include <array>

#include "base/comma_list.hpp"
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "core/unicode.hpp"

namespace qor::apiserver::api {

std::expected<std::string, control::convert::Status> normalise_path(std::string_view raw_path) {
  std::string path = base::percent_decode(raw_path.empty() ? std::string_view("/") : raw_path);
  if (!base::utf8::is_valid(path)) {
    return std::unexpected(control::convert::Status{
        net::grpc::StatusCode::InvalidArgument, "invalid path encoding", {}, {}});
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Slashes are stripped after decoding, so a trailing "%2F" goes too. Both "/" and the empty path
  // come out as the empty text.
  return path;
}

namespace {

// The refusal_writes flag matters only where admin is true, as the router reads it only when it
// turns away a caller who is not an administrator.
struct FirstRow {
  std::string_view method;  // empty: any
  std::string_view path;
  Route route;
  bool admin;
  bool refusal_writes;
};

// Answered before the body step, in order; the key routes are a prefix test.
constexpr std::array<FirstRow, 7> kFirstGroup = {{
    {"GET", "/api/instances", Route::Instances, false, false},
    {"GET", "/global-scheduler/resources", Route::LegacyResources, false, false},
    {"GET", "/api/environment/v1/resources", Route::Resources, false, false},
    {"GET", "/api/environment/v1/capabilities", Route::Capabilities, false, false},
    {"GET", "/global-scheduler/scheduling_queue", Route::SchedulingQueue, true, false},
    {"POST", "/global-scheduler/node/localschedulingstatus", Route::NodeSchedulingStatus, true,
     true},
    {"DELETE", "/global-scheduler/node/localschedulingstatus", Route::NodeSchedulingStatus, true,
     true},
}};

// The operation is everything after the id's slash, so "pause/x" matches nothing, and a POST or
// PUT without an operation is refused as well.
bool lifecycle_operation(std::string_view method, std::string_view operation) {
  if (method == "DELETE") return operation.empty();
  if (method == "PUT") return operation == "network";
  if (method == "POST") {
    return operation == "pause" || operation == "resume" || operation == "reload" ||
           operation == "snapshots" || operation == "invoke";
  }
  return false;
}

}  // namespace

bool agent_route(std::string_view method, std::string_view path) {
  constexpr std::string_view base = "/api/agent";
  if (path == base) return method == "GET" || method == "POST";
  // The byte after the base must be a slash, which keeps a path such as "/api/agents" out.
  if (!path.starts_with(base) || path.size() == base.size() || path[base.size()] != '/') {
    return false;
  }
  const auto rest = path.substr(base.size() + 1);
  const auto slash = rest.find('/');
  // An empty id is no agent route: "/api/agent//invoke" leaves "/invoke" here, with its slash at
  // 0.
  if (slash == 0 || rest.empty()) return false;
  if (slash == std::string_view::npos) return method == "GET" || method == "DELETE";
  const auto tail = rest.substr(slash);
  if (tail == "/invoke" || tail == "/files/mkdir" || tail == "/files/upload")
    return method == "POST";
  if (tail == "/files/list" || tail == "/files/download") return method == "GET";
  return false;
}

Match match_route(std::string_view method, std::string_view path) {
  Match m;
  if (agent_route(method, path)) {
    m.route = Route::Agent;
    m.before_body = true;  // the proxy streams the body itself
    return m;
  }
  if (constexpr std::string_view keys = "/api/admin/v1/keys"; path.starts_with(keys)) {
    if (path.size() > keys.size() && path[keys.size()] == '/')
      m.name = path.substr(keys.size() + 1);
    m.route = Route::KeyAdministration;
    // The router still reads a body for this route, under the key body limit, despite this flag.
    m.before_body = true;
    m.admin = true;
    return m;
  }
  // A known path with another method falls through these rows: POST /api/instances fits nothing
  // further down and ends as NotFound.
  for (const auto& row : kFirstGroup) {
    if (row.method == method && row.path == path) {
      m.route = row.route;
      m.before_body = true;
      m.admin = row.admin;
      m.admin_refusal_writes = row.refusal_writes;
      return m;
    }
  }
  if (method == "POST" && path == "/api/environment/create") {
    m.route = Route::LegacyCreate;
  } else if (method == "POST" && path == "/api/environment/v1/environments") {
    m.route = Route::Create;
  } else if (constexpr std::string_view p = "/api/environment/v1/snapshots/"; path.starts_with(p)) {
    m.route = Route::Snapshot;
    m.name = path.substr(p.size());
  } else if (path == "/api/environment/v1/snapshots") {
    // Must stay ahead of the lifecycle branch, which would read a POST to this path as the legacy
    // form with id "v1" and operation "snapshots".
    m.route = Route::Snapshots;
  } else if (method == "DELETE" || method == "POST" || method == "PUT") {
    std::string_view rest;
    // The longer prefix is tried first because the legacy one also fits it:
    // ".../v1/environments/e1/pause" would otherwise give the id "v1" instead of "e1".
    if (constexpr std::string_view v1 = "/api/environment/v1/environments/"; path.starts_with(v1)) {
      rest = path.substr(v1.size());
    } else if (constexpr std::string_view legacy = "/api/environment/"; path.starts_with(legacy)) {
      rest = path.substr(legacy.size());
    } else {
      return m;
    }
    const auto slash = rest.find('/');
    const auto id = rest.substr(0, slash);
    const auto operation =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Name and operation are filled in only on a match, so a refused operation leaves the Match at
    // its defaults.
    if (lifecycle_operation(method, operation)) {
      m.route = Route::Lifecycle;
      m.name = id;
      m.operation = operation;
    }
  }
  return m;
}

// Pairs are split before they are decoded, so an escaped separator stays in its value: "a=1%262"
// gives "a" the value "1&2". A name without '=' gets an empty value.
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto name = base::form_decode(pair.substr(0, eq));
    auto value =
        eq == std::string_view::npos ? std::string() : base::form_decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(name), std::move(value));
  }
  return out;
}

bool stream_wanted(std::optional<std::string_view> accept) {
  if (!accept) return false;
  for (const auto listed : base::comma_list(*accept)) {
    // A prefix test, so parameters may follow the type, as in "text/event-stream;charset=utf-8".
    if (core::unicode::trim(listed).starts_with("text/event-stream")) return true;
  }
  return false;
}

}  // namespace qor::apiserver::api
