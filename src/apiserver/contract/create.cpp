/*
 * Maps the JSON body of a create onto the Create struct through a table with one entry for each
 * member, and smaller tables for the restart policy and the tunnel. A failure in a nested table
 * fails the whole body, and the caller gets one fixed status for it.
 */
#include "apiserver/contract/create.hpp"

#include "apiserver/contract/values.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

// All three must be present once a policy is given, so a partial policy is refused instead of
// being read with zero attempts or backoffs.
const json::Struct<Restart> kRestart{
    "Restart",
    json::UnknownKeys::Skip,
    {
        json::required("maxAttempts", &Restart::max_attempts),
        json::required("initialBackoffSeconds", &Restart::initial_backoff_seconds),
        json::required("maxBackoffSeconds", &Restart::max_backoff_seconds),
    }};

// An enabled tunnel without proxyPort reads as port 0, which execution_options replaces with its
// default port.
const json::Struct<Tunnel> kTunnel{"Tunnel",
                                   json::UnknownKeys::Skip,
                                   {json::defaulted("enabled", &Tunnel::enabled),
                                    json::defaulted("proxyPort", &Tunnel::proxy_port)}};

json::Status read_affinities(json::Reader& r, std::vector<Affinity>& out) {
  return json::read_json(r, out);
}

// The order of the entries is part of the format, because an array body is matched by position:
// the fifth element is cwd and the 34th is tunnel. Inserting or swapping entries would shift the
// meaning of such bodies, and adding one also changes the count in kCreateMembers. The nullable
// entries are those whose member is a std::optional.
const json::Struct<Create> kCreate{
    "Create",
    json::UnknownKeys::Skip,
    {
        json::defaulted("name", &Create::name),
        json::defaulted("namespace", &Create::namespace_),
        json::defaulted("image", &Create::image),
        json::defaulted("runtime", &Create::runtime),
        json::defaulted("cwd", &Create::cwd, json::nullable()),
        json::defaulted("rootfs", &Create::rootfs),
        json::defaulted("cpu", &Create::cpu),
        json::defaulted("memory", &Create::memory),
        json::defaulted("cpu_limit", &Create::cpu_limit),
        json::defaulted("mem_limit", &Create::mem_limit),
        json::defaulted("storageMb", &Create::storage_mb, json::nullable()),
        json::defaulted("storage_limit_mb", &Create::storage_limit_mb),
        json::defaulted("env", &Create::env),
        json::defaulted("labels", &Create::labels),
        json::defaulted("snapshotId", &Create::snapshot_id),
        json::defaulted("idleTimeoutSeconds", &Create::idle_timeout_seconds),
        json::defaulted("idleAction", &Create::idle_action, values::read_idle_action),
        json::defaulted("pauseOptions", &Create::pause_options, json::nullable()),
        json::defaulted("restartPolicy", &Create::restart_policy, json::nullable(kRestart)),
        json::defaulted("scheduleAffinities", &Create::schedule_affinities, read_affinities),
        json::defaulted("createTimeoutSeconds", &Create::create_timeout_seconds),
        json::defaulted("scheduleTimeoutSeconds", &Create::schedule_timeout_seconds),
        json::defaulted("initCallTimeoutSeconds", &Create::init_call_timeout_seconds),
        json::defaulted("inheritEntrypoint", &Create::inherit_entrypoint),
        json::defaulted("readinessProbe", &Create::readiness_probe, json::nullable()),
        json::defaulted("healthcheckProbe", &Create::healthcheck_probe, json::nullable()),
        json::defaulted("failover", &Create::failover),
        json::defaulted("xpu", &Create::xpu),
        json::defaulted("ports", &Create::ports),
        json::defaulted("mounts", &Create::mounts),
        json::defaulted("extra_config", &Create::extra_config),
        json::defaulted("network", &Create::network),
        json::defaulted("dataPlane", &Create::data_plane),
        json::defaulted("tunnel", &Create::tunnel, kTunnel),
    }};

}  // namespace

StatusOr<Create> read_create(const nlohmann::json& body) {
  auto create = json::from_value<Create>(body, kCreate);
  // The reader's own description is dropped here, so the status does not tell which member was
  // wrong.
  if (!create) return std::unexpected(invalid("invalid create request"));
  // A dereference is not moved implicitly on return; without the explicit move the maps and JSON
  // values would be copied.
  return std::move(*create);
}

}  // namespace qor::apiserver::contract
