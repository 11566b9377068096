#pragma once
// Builders of well-formed control-plane records for the API server's tests;
// each test then breaks the one field it is about.

#include <cstdint>
#include <string>

#include "control/messages/all.hpp"

namespace qor::apiserver::testing {

inline control::EnvironmentRecord record(
    const std::string& id, const std::string& tenant = "t1", std::uint64_t generation = 1,
    std::uint64_t revision = 1,
    control::EnvironmentState state = control::EnvironmentState::Running) {
  control::EnvironmentRecord r;
  r.spec.emplace();
  r.spec->id = id;
  r.spec->tenant_id = tenant;
  r.assignment.emplace();
  r.assignment->environment_id = id;
  r.assignment->node_id = "node-1";
  r.assignment->generation = generation;
  r.state = state;
  r.revision = revision;
  return r;
}

inline control::PublishedEnvironment published(const std::string& id,
                                               const std::string& tenant = "t1",
                                               std::uint64_t generation = 1,
                                               std::uint64_t revision = 1) {
  return {record(id, tenant, generation, revision), "10.0.0.1:7000", "10.0.0.1:7001"};
}

inline control::GetEnvironmentResponse owner(const control::PublishedEnvironment& entry) {
  return {entry.record, entry.node_address, entry.relay_address};
}

inline control::CallerContext tenant(const std::string& id) { return {id, false}; }
inline control::CallerContext administrator() { return {"ops", true}; }

}  // namespace qor::apiserver::testing
