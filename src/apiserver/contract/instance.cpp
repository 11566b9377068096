/*
 * Builds the client-facing JSON view of one environment from a directory response. A missing
 * record, the deleted state and a missing spec are ruled out in that order, then a stored failure
 * is converted, and the object is filled last. The order matters to callers: a deleted record that
 * also lacks a spec is NotFound, not DataLoss.
 */
#include "apiserver/contract/instance.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "control/convert/convention.hpp"
#include "control/convert/failures.hpp"
#include "core/failure_json.hpp"

namespace qor::apiserver::contract {

namespace {

// States are matched by number. State 5 has no word because instance_view refuses it first; 0 or a
// number above 9 reads "unknown" instead of failing the request.
std::string_view status_word(control::EnvironmentState state) {
  switch (static_cast<std::int32_t>(state)) {
    case 1:
      return "pending";
    case 2:
      return "starting";
    case 3:
      return "running";
    case 4:
      return "deleting";
    case 6:
      return "failed";
    case 7:
      return "pausing";
    case 8:
      return "paused";
    case 9:
      return "resuming";
    default:
      return "unknown";
  }
}

}  // namespace

StatusOr<nlohmann::json> instance_view(control::GetEnvironmentResponse environment) {
  if (!environment.record) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "environment directory returned no record"));
  }
  auto& record = *environment.record;
  if (static_cast<std::int32_t>(record.state) == 5) {
    return std::unexpected(make_status(StatusCode::NotFound, "instance not found"));
  }
  if (!record.spec) {
    return std::unexpected(
        make_status(StatusCode::DataLoss, "environment record returned no spec"));
  }
  // Stays JSON null when no failure is stored, so the "failure" key is present either way.
  nlohmann::json failure = nullptr;
  if (record.failure) {
    auto converted = control::convert::try_from(std::move(record.failure));
    if (!converted) return std::unexpected(control::convert::status(std::move(converted.error())));
    failure = core::to_json_value(*converted);
  }
  const auto& spec = *record.spec;
  const std::uint64_t cpu = spec.resources ? spec.resources->cpu_millis : 0;
  // Whole mebibytes, rounded down by the shift: 1610612736 bytes give 1536, and 1048575 bytes give
  // 0.
  const std::uint64_t mem = spec.resources ? spec.resources->memory_bytes >> 20 : 0;
  nlohmann::json out = nlohmann::json::object();
  out["failure"] = std::move(failure);
  out["id"] = spec.id;
  out["image"] = spec.image;
  out["required_cpu"] = cpu;
  out["required_mem"] = mem;
  out["status"] = status_word(record.state);
  out["tenant_id"] = spec.tenant_id;
  return out;
}

}  // namespace qor::apiserver::contract
