/*
 * Reduces a request path to one of a fixed set of route templates, so that paths differing only in
 * an id or a query string give the same text. Whole paths are tried first, then prefixes followed
 * by a lone id, then prefixes whose id may carry a tail looked up in a table; whatever fits none
 * becomes "/unmatched". Every result views a string literal, so it stays valid after the path is
 * gone.
 */
#include <array>
#include <string_view>

#include "observability/trace.hpp"

namespace qor::observability::trace {
namespace {

constexpr std::string_view kUnmatched = "/unmatched";

constexpr std::array<std::string_view, 19> kExact = {
    "/pty",
    "/invoke",
    "/upload",
    "/healthz",
    "/metrics",
    "/download",
    "/api/agent",
    "/upload/status",
    "/upload/commit",
    "/commands/watch",
    "/control/v1/status",
    "/api/admin/v1/keys",
    "/control/v1/checkpoint",
    "/api/environment/create",
    "/global-scheduler/resources",
    "/api/environment/v1/snapshots",
    "/api/environment/v1/environments",
    "/global-scheduler/scheduling_queue",
    "/global-scheduler/node/localschedulingstatus",
};

struct Tail {
  std::string_view tail;
  std::string_view route;
};

constexpr Tail kEnvironmentTails[] = {
    {"", "/api/environment/v1/environments/{id}"},
    {"pause", "/api/environment/v1/environments/{id}/pause"},
    {"resume", "/api/environment/v1/environments/{id}/resume"},
    {"reload", "/api/environment/v1/environments/{id}/reload"},
    {"network", "/api/environment/v1/environments/{id}/network"},
    {"snapshots", "/api/environment/v1/environments/{id}/snapshots"},
};

constexpr Tail kLegacyTails[] = {
    {"", "/api/environment/{id}"},
    {"exec/pty", "/api/environment/{id}/exec/pty"},
    {"exec/invoke", "/api/environment/{id}/exec/invoke"},
    {"exec/upload", "/api/environment/{id}/exec/upload"},
    {"exec/download", "/api/environment/{id}/exec/download"},
    {"exec/upload/status", "/api/environment/{id}/exec/upload/status"},
    {"exec/upload/commit", "/api/environment/{id}/exec/upload/commit"},
    {"exec/commands/watch", "/api/environment/{id}/exec/commands/watch"},
};

constexpr Tail kAgentTails[] = {
    {"", "/api/agent/{id}"},
    {"invoke", "/api/agent/{id}/invoke"},
    {"files/list", "/api/agent/{id}/files/list"},
    {"files/mkdir", "/api/agent/{id}/files/mkdir"},
    {"files/upload", "/api/agent/{id}/files/upload"},
    {"files/download", "/api/agent/{id}/files/download"},
};

// `rest` is the text after the prefix: "{id}" then optionally "/" and a tail.
template <std::size_t N>
std::string_view match_tail(std::string_view rest, const Tail (&tails)[N], bool empty_id_ok) {
  auto slash = rest.find('/');
  std::string_view id = rest.substr(0, slash);
  // "e1" and "e1/" both leave the tail empty and so take the row with the empty tail;
  // "e1/exec/pty" splits at its first slash only, into "e1" and "exec/pty".
  std::string_view tail =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (id.empty() && !empty_id_ok) return kUnmatched;
  for (const auto& t : tails) {
    if (t.tail == tail) return t.route;
  }
  return kUnmatched;
}

}  // namespace

std::string_view http_route(std::string_view path) {
  path = path.substr(0, path.find('?'));
  // Must run before the prefixes: "/api/environment/create" would otherwise pass for an
  // environment whose id is "create".
  for (auto exact : kExact) {
    if (path == exact) return exact;
  }
  // An empty result means no match and lets the search go on; an empty id or a further slash
  // counts as none.
  auto single = [&](std::string_view prefix, std::string_view route) -> std::string_view {
    if (!path.starts_with(prefix)) return {};
    auto rest = path.substr(prefix.size());
    if (rest.empty() || rest.find('/') != std::string_view::npos) return {};
    return route;
  };
  if (auto r = single("/api/environment/v1/snapshots/", "/api/environment/v1/snapshots/{id}");
      !r.empty()) {
    return r;
  }
  if (auto r = single("/api/admin/v1/keys/", "/api/admin/v1/keys/{id}"); !r.empty()) return r;
  constexpr std::string_view kEnvironments = "/api/environment/v1/environments/";
  // Must precede the shorter prefix below, which would read "/api/environment/v1/environments/e1"
  // as id "v1" with an unknown tail. Once this prefix fits, its answer is final, "/unmatched"
  // included.
  if (path.starts_with(kEnvironments)) {
    return match_tail(path.substr(kEnvironments.size()), kEnvironmentTails, false);
  }
  constexpr std::string_view kLegacy = "/api/environment/";
  if (path.starts_with(kLegacy))
    return match_tail(path.substr(kLegacy.size()), kLegacyTails, false);
  constexpr std::string_view kAgent = "/api/agent/";
  // Here alone an empty id is accepted: "/api/agent/" gives "/api/agent/{id}".
  if (path.starts_with(kAgent)) return match_tail(path.substr(kAgent.size()), kAgentTails, true);
  return kUnmatched;
}

}  // namespace qor::observability::trace
