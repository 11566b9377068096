/*
 * Converts a binding and its phase to JSON and back. A single table of phase names serves both
 * directions, so a phase that was written reads back as the same value. Text and value trees are
 * read through the same member list, which refuses unknown keys.
 */
#include "agent/core/binding.hpp"

#include <nlohmann/json.hpp>

#include "json/schema.hpp"

namespace qor::agent {
namespace {
// The table is a function-local static: it is built on first use, and only once even when several
// threads call at the same time.
const json::Enum<BindingPhase>& phase_reader() {
  static const json::Enum<BindingPhase> reader{
      "BindingPhase", {{"active", BindingPhase::Active}, {"deleting", BindingPhase::Deleting}}};
  return reader;
}
}  // namespace

std::string_view to_string(BindingPhase phase) { return phase_reader().name_of(phase); }

nlohmann::json AgentBinding::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["scope"] = scope.to_value();
  out["generation"] = generation;
  out["environment_id"] = environment_id;
  out["phase"] = std::string(to_string(phase));
  // Empty parameters leave no key behind; the reader lists the member as defaulted, so the shorter
  // form is still readable.
  if (!parameters.empty()) out["parameters"] = parameters;
  return out;
}

json::Status read_json(json::Reader& r, BindingPhase& out) { return phase_reader().read(r, out); }

json::Status read_json(json::Reader& r, AgentBinding& out) {
  using B = AgentBinding;
  static const json::Struct<B> reader{
      "AgentBinding",
      json::UnknownKeys::Refuse,
      {json::required("scope", &B::scope), json::required("generation", &B::generation),
       json::required("environment_id", &B::environment_id), json::required("phase", &B::phase),
       json::defaulted("parameters", &B::parameters)}};
  return reader.read(r, out);
}

json::Result<AgentBinding> read_binding(std::string_view text) {
  return json::parse<AgentBinding>(text);
}
json::Result<AgentBinding> binding_from_value(const nlohmann::json& value) {
  return json::from_value<AgentBinding>(value);
}

}  // namespace qor::agent
