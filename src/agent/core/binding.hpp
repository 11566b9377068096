#pragma once
// One user's binding of a published template version, and its phase.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "agent/core/identity.hpp"
#include "json/reader.hpp"

namespace qor::agent {

enum class BindingPhase : std::uint8_t { Active, Deleting };  // "active", "deleting"

struct AgentBinding {
  Scope scope;
  std::string generation;      // a fresh UUID for every incarnation of the binding
  std::string environment_id;  // the managed environment serving this incarnation
  BindingPhase phase = BindingPhase::Active;
  std::map<std::string, std::string> parameters;  // binding parameters, by name

  // Keys in byte order: environment_id, generation, parameters (only when
  // nonempty), phase, scope.
  nlohmann::json to_value() const;

  bool operator==(const AgentBinding&) const = default;
};

std::string_view to_string(BindingPhase phase);

json::Status read_json(json::Reader& r, BindingPhase& out);
json::Status read_json(json::Reader& r, AgentBinding& out);
[[nodiscard]] json::Result<AgentBinding> read_binding(std::string_view text);
[[nodiscard]] json::Result<AgentBinding> binding_from_value(const nlohmann::json& value);

}  // namespace qor::agent
