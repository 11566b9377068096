#pragma once
// The route table of the management API as data: which handler a method and
// a normalised path reach, whether the route needs an administrator, and
// which body limit it reads under. No method-not-allowed: a known path with
// a method it does not serve is not found.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "control/convert/status.hpp"

namespace qor::apiserver::api {

enum class Route : std::uint8_t {
  KeyAdministration,     // any method under /api/admin/v1/keys
  Instances,             // GET /api/instances
  LegacyResources,       // GET /global-scheduler/resources
  Resources,             // GET /api/environment/v1/resources
  Capabilities,          // GET /api/environment/v1/capabilities
  SchedulingQueue,       // GET /global-scheduler/scheduling_queue
  NodeSchedulingStatus,  // POST|DELETE /global-scheduler/node/localschedulingstatus
  LegacyCreate,          // POST /api/environment/create
  Create,                // POST /api/environment/v1/environments
  Snapshot,              // any /api/environment/v1/snapshots/<name>
  Snapshots,             // any /api/environment/v1/snapshots
  Lifecycle,             // DELETE|POST|PUT /api/environment[/v1/environments]/<id>[/<op>]
  Agent,                 // the agent API paths, forwarded to the agent service
  NotFound,
};

struct Match {
  Route route = Route::NotFound;
  // Rows answered before the body is read (the key routes read their own).
  bool before_body = false;
  bool admin = false;
  // The write flag of the administrator refusal.
  bool admin_refusal_writes = false;
  std::string name;       // snapshot name, environment id, or key id (empty: the key collection)
  std::string operation;  // lifecycle operation, empty for a delete
};

// The path percent-decoded (malformed escapes kept, '+' kept) with every
// trailing '/' removed; InvalidArgument "invalid path encoding" when the
// decoded bytes are not UTF-8.
std::expected<std::string, control::convert::Status> normalise_path(std::string_view raw_path);

// Whether a method and a normalised path are one of the agent API routes:
// GET|POST /api/agent, GET|DELETE /api/agent/{id}, POST /api/agent/{id}/invoke,
// GET /api/agent/{id}/files/{list,download}, POST /api/agent/{id}/files/{mkdir,upload}
// ({id}: a non-empty segment).
bool agent_route(std::string_view method, std::string_view path);

// The first row of the table that matches; agent API routes come before it.
Match match_route(std::string_view method, std::string_view path);

// application/x-www-form-urlencoded pairs; a repeated name keeps its last value.
std::map<std::string, std::string> parse_query(std::string_view query);

// Whether an "accept" element, trimmed, begins with "text/event-stream".
bool stream_wanted(std::optional<std::string_view> accept);

}  // namespace qor::apiserver::api
