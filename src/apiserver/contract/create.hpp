#pragma once
// The create request: the JSON body of an environment create, read from the
// already parsed body (a key repeated in the body text was reduced to its
// last occurrence by the parser).
//
// The body is an object read by key (keys that name no member are ignored) or
// an array read by position in member order (at most 34 elements; missing
// trailing members take their defaults). Every member is optional. A member
// of the wrong JSON type makes the whole body unreadable, reported as
// "invalid create request"; values of the right type are judged later by the
// translation. `rootfs`, `network`, `dataPlane` and each element of `mounts`
// are kept unread (null when absent) for the rules that read them.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "apiserver/contract/affinity.hpp"
#include "apiserver/contract/pause.hpp"
#include "apiserver/contract/probe.hpp"
#include "apiserver/contract/status.hpp"
#include "core/lifecycle.hpp"

namespace qor::apiserver::contract {

inline constexpr std::size_t kCreateMembers = 34;

struct Restart {
  std::uint32_t max_attempts = 0;
  std::uint64_t initial_backoff_seconds = 0;
  std::uint64_t max_backoff_seconds = 0;
};

struct Tunnel {
  bool enabled = false;
  std::int64_t proxy_port = 0;
};

struct Create {
  std::string name;
  std::string namespace_;  // JSON key "namespace"
  std::string image;
  std::string runtime;
  std::optional<std::string> cwd;
  nlohmann::json rootfs;    // unread
  std::int64_t cpu = 0;     // millicores
  std::int64_t memory = 0;  // MiB
  std::int64_t cpu_limit = 0;
  std::int64_t mem_limit = 0;
  std::optional<std::int64_t> storage_mb;
  std::int64_t storage_limit_mb = 0;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> labels;
  std::string snapshot_id;
  std::int64_t idle_timeout_seconds = 0;
  core::lifecycle::IdleAction idle_action = core::lifecycle::IdleAction::Delete;
  std::optional<Pause> pause_options;
  std::optional<Restart> restart_policy;
  std::vector<Affinity> schedule_affinities;
  std::int64_t create_timeout_seconds = 0;
  std::int64_t schedule_timeout_seconds = 0;
  std::int64_t init_call_timeout_seconds = 0;
  bool inherit_entrypoint = false;
  std::optional<RawProbe> readiness_probe;
  std::optional<RawProbe> healthcheck_probe;
  bool failover = false;
  std::string xpu;
  std::vector<std::string> ports;
  std::vector<nlohmann::json> mounts;  // each unread
  // Ordered by key bytes, so the same members always serialize the same way.
  std::map<std::string, nlohmann::json> extra_config;
  nlohmann::json network;     // unread
  nlohmann::json data_plane;  // unread; JSON key "dataPlane"
  Tunnel tunnel;
};

// The body as a Create, or INVALID_ARGUMENT "invalid create request".
StatusOr<Create> read_create(const nlohmann::json& body);

}  // namespace qor::apiserver::contract
