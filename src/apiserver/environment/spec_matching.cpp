/*
 * Decides how a create is answered when the environment is already there.
 * existing_running_response first needs a stored spec, then compares it with the requested one
 * through matches_spec, and only after a match lets the record's state choose between the running
 * answer and an error status. Restores from a snapshot take the looser comparison in
 * matches_restore. The running answer is built from the stored spec, while the request body only
 * decides whether tunnel details are added.
 */
#include "apiserver/environment/spec_matching.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "control/convert/convention.hpp"
#include "control/convert/failures.hpp"
#include "core/error.hpp"

namespace qor::apiserver::environment {

namespace {

// A snapshot restore names only what it wants to pin; what it leaves empty or
// zero is taken from the snapshot.
bool matches_restore(const control::EnvironmentSpec& requested,
                     const control::EnvironmentSpec& existing) {
  if (requested.id != existing.id || requested.tenant_id != existing.tenant_id) return false;
  if (existing.snapshot_id != requested.snapshot_id) return false;
  // The existing spec must already be resolved: an image or a runtime profile, and a runtime
  // class. This holds even when the request names none of them, since the checks below skip empty
  // requested fields.
  if (existing.image.empty() && !existing.runtime_profile) return false;
  if (existing.runtime_class.empty()) return false;
  if (!requested.image.empty() && requested.image != existing.image) return false;
  if (!requested.runtime_class.empty() && requested.runtime_class != existing.runtime_class) {
    return false;
  }
  if (requested.resources) {
    if (!existing.resources) return false;
    const auto& want = *requested.resources;
    const auto& have = *existing.resources;
    // Each zero is a wildcard on its own: a request for 2000 cpu_millis and 0 memory_bytes matches
    // an environment with 2000 cpu_millis and whatever memory it has.
    if ((want.cpu_millis != 0 && want.cpu_millis != have.cpu_millis) ||
        (want.memory_bytes != 0 && want.memory_bytes != have.memory_bytes) ||
        (want.disk_bytes != 0 && want.disk_bytes != have.disk_bytes)) {
      return false;
    }
  }
  // The requested variables need only be a subset. A request for A=1 matches an existing A=1, B=2,
  // but not A=2 or an environment without A.
  for (const auto& [key, value] : requested.env) {
    auto it = existing.env.find(key);
    if (it == existing.env.end() || it->second != value) return false;
  }
  // Priority and lifecycle have no wildcard value, so a request that leaves them at their defaults
  // matches only an environment with those same values.
  if (requested.priority != existing.priority) return false;
  return requested.lifecycle == existing.lifecycle;
}

std::string tunnel_name(std::string_view environment_id) {
  std::string name;
  name.reserve(environment_id.size());
  for (char c : environment_id) {
    if (c == '@') {
      name += "-at-";
    } else if (c == '/' || c == '.' || c == '_') {
      name += '-';
    } else {
      name += c;
    }
  }
  return name;
}

// The answer of a failed record that stores its failure: the conversion's
// status when the failure is unreadable, the typed deadline or probe status, or
// nothing for other failures (the record then answers like a deleted one).
std::optional<Status> failed_record_status(const control::RuntimeFailure& wire) {
  auto failure = control::convert::try_from(wire);
  // Conversion comes first because the reason and probe details below are read from the converted
  // failure, which exists only on success.
  if (!failure) return control::convert::status(std::move(failure.error()));
  if (failure->reason == core::RuntimeFailureReason::DeadlineExceeded) {
    return control::convert::status(core::Error::deadline_exceeded(std::move(failure->message)));
  }
  if (failure->probe_failure) {
    return control::convert::status(core::Error::probe_failed(std::move(*failure->probe_failure)));
  }
  return std::nullopt;
}

// A missing "tunnel", or one that is not an object, counts as not requested, and so does a
// non-boolean "enabled" such as 1 or "true". The contains check keeps at() from throwing on a
// missing path.
bool tunnel_requested(const nlohmann::json& request) {
  static const nlohmann::json::json_pointer kEnabled("/tunnel/enabled");
  if (!request.contains(kEnabled)) return false;
  const auto& enabled = request.at(kEnabled);
  return enabled.is_boolean() && enabled.get<bool>();
}

StatusOr<nlohmann::json> running_answer(const control::EnvironmentSpec& spec,
                                        const nlohmann::json& request,
                                        std::string_view request_id) {
  nlohmann::json answer = {
      {"environmentId", spec.id}, {"status", "running"}, {"requestId", request_id}};
  if (!tunnel_requested(request)) return answer;
  const std::optional<std::uint32_t> port =
      spec.execution ? spec.execution->tunnel_http_port : std::nullopt;
  // The lower bound is 2 because the path may carry the port minus one, which must itself be at
  // least 1. A missing port is an error only here, after the tunnel was asked for.
  if (!port || *port < 2 || *port > 65535) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "environment tunnel configuration is missing"));
  }
  // The tunnel's public port is one below the in-environment proxy port; the
  // default proxy port maps to the bare tunnel path.
  std::string path = "/tunnel/" + tunnel_name(spec.id);
  // Port 9000 gives "/tunnel/<name>/8999", while 8766 gives just "/tunnel/<name>".
  if (*port != 8766) path += fmt::format("/{}", *port - 1);
  answer["tunnel"] = {{"url", path},
                      {"path", path},
                      {"wsPath", path},
                      {"proxyUrl", fmt::format("http://127.0.0.1:{}", *port)},
                      {"proxyPort", *port}};
  return answer;
}

}  // namespace

bool matches_spec(const control::EnvironmentSpec& requested,
                  const control::EnvironmentSpec& existing) {
  if (!requested.snapshot_id) return requested == existing;
  return matches_restore(requested, existing);
}

StatusOr<nlohmann::json> existing_running_response(const control::EnvironmentSpec& requested,
                                                   const nlohmann::json& request,
                                                   std::string_view request_id,
                                                   const control::EnvironmentRecord& record) {
  if (!record.spec) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "environment record returned no spec"));
  }
  // The comparison comes before the state, so a create with different arguments gets
  // ALREADY_EXISTS even when the existing environment has failed or been deleted.
  if (!matches_spec(requested, *record.spec)) {
    return std::unexpected(make_status(StatusCode::AlreadyExists,
                                       "environment already exists with different arguments"));
  }
  const auto not_running = [] {
    return std::unexpected(
        make_status(StatusCode::Unavailable, "environment create is not yet running"));
  };
  switch (record.state) {
    case control::EnvironmentState::Running:
      return running_answer(*record.spec, request, request_id);
    case control::EnvironmentState::Failed:
      if (record.failure) {
        if (auto status = failed_record_status(*record.failure)) {
          return std::unexpected(std::move(*status));
        }
      }
      [[fallthrough]];
    case control::EnvironmentState::Deleted:
      // A pending restart means the failed or deleted state is not final, so the caller gets the
      // UNAVAILABLE of a create still in progress instead of a terminal error.
      if (record.restart_pending) return not_running();
      return std::unexpected(
          make_status(StatusCode::FailedPrecondition,
                      "environment create has a terminal result; query its failure"));
    default:
      return not_running();
  }
}

Status map_create_owner_error(Status status) {
  if (status.code == StatusCode::PermissionDenied) {
    return make_status(StatusCode::AlreadyExists,
                       "environment name is already owned by another tenant");
  }
  return status;
}

}  // namespace qor::apiserver::environment
