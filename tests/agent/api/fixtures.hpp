/*
 * Builds one matching set of a scope, a template version and a binding, and renders bindings and
 * templates as the JSON text that tests can compare with or feed in.
 */
#pragma once
// Shared sample values of the agent API tests.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/core/activator.hpp"
#include "agent/core/binding.hpp"
#include "agent/core/template_version.hpp"

namespace qor::agent_api::test {

// Parentheses matter: braces would pick the character-list constructor and give the two characters
// "(t" instead of 40 times 't'.
inline const std::string kToken(40, 't');

// Template name and version equal the defaults of sample_template, so a default scope refers to a
// default template.
inline agent::Scope sample_scope(std::string binding_id = "b-1") {
  return agent::Scope{"tenant-a", "coder", "2.1", std::move(binding_id)};
}

inline agent::TemplateVersion sample_template(std::string name = "coder",
                                              std::string version = "2.1") {
  // Two http services differ only by port, so protocol alone cannot select one.
  agent::TemplateVersion tv =
      agent::read_template_version(
          R"({"name":"n","version":"1","image":"img","isolation_runtime":"rt",)"
          R"("resources":{"cpu_millis":500,"memory_mib":256},)"
          R"("service":[{"protocol":"http","port":8080},)"
          R"({"protocol":"http","port":9090},{"protocol":"ssh","port":22}]})")
          .value();
  // Set after parsing, so the arguments bypass the reader's checks.
  tv.name = std::move(name);
  tv.version = std::move(version);
  return tv;
}

// Generation and environment id are the same for every scope; tests holding several bindings must
// set their own.
inline agent::AgentBinding sample_binding(const agent::Scope& scope) {
  agent::AgentBinding b;
  b.scope = scope;
  b.generation = "gen-1";
  b.environment_id = "env-1";
  b.phase = agent::BindingPhase::Active;
  return b;
}

inline std::string binding_text(const agent::AgentBinding& b) { return b.to_value().dump(); }

inline std::string target_text(const agent::AgentBinding& b,
                               const std::vector<agent::Service>& services) {
  nlohmann::json out;
  out["binding"] = b.to_value();
  // Keeps "service" present as [] when the list is empty.
  out["service"] = nlohmann::json::array();
  for (const auto& s : services) out["service"].push_back(agent::to_value(s));
  return out.dump();
}

inline std::string template_text(const agent::TemplateVersion& tv) {
  return agent::to_value(tv).dump();
}

}  // namespace qor::agent_api::test
