#pragma once
// The instance view of the management API, as far as the agent activator
// reads it, for tests that run the activator before the real views exist.

#include <iterator>
#include <nlohmann/json.hpp>

#include "apiserver/clients/status.hpp"
#include "control/messages/all.hpp"

namespace qor::apiserver::testing {

// A deleted record is not found; otherwise the status word of its state.
inline StatusOr<nlohmann::json> activator_instance_view(
    const control::GetEnvironmentResponse& owner) {
  const auto& record = *owner.record;
  if (record.state == control::EnvironmentState::Deleted) {
    return std::unexpected(make_status(StatusCode::NotFound, "instance not found"));
  }
  static const char* const kWords[] = {"unknown", "pending", "starting", "running", "deleting",
                                       "unknown", "failed",  "pausing",  "paused",  "resuming"};
  const auto state = static_cast<std::size_t>(record.state);
  nlohmann::json view = nlohmann::json::object();
  view["failure"] = nullptr;
  view["id"] = record.spec->id;
  view["image"] = record.spec->image;
  view["required_cpu"] = record.spec->resources ? record.spec->resources->cpu_millis : 0;
  view["required_mem"] = record.spec->resources ? record.spec->resources->memory_bytes >> 20 : 0;
  view["status"] = state < std::size(kWords) ? kWords[state] : "unknown";
  view["tenant_id"] = record.spec->tenant_id;
  return view;
}

}  // namespace qor::apiserver::testing
