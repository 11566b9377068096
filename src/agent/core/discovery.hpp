#pragma once
// One activator instance as the registry lists it, and the order in which
// instances are tried for one binding.

#include <string>
#include <vector>

#include "agent/core/check.hpp"
#include "agent/core/identity.hpp"
#include "json/reader.hpp"

namespace qor::agent::discovery {

struct ActivatorEndpoint {
  std::string id;   // identity rule, label "Activator instance id"
  std::string url;  // a service origin

  // The id's identity rule, then the URL's service-origin check.
  [[nodiscard]] Check validate(bool allow_plaintext) const;
  bool operator==(const ActivatorEndpoint&) const = default;
};

// An object with "id" and "url" (both strings, both required), or a
// two-element array; unknown and repeated keys are refused.
json::Status read_json(json::Reader& r, ActivatorEndpoint& out);

// Copies of `endpoints` in rendezvous order for `scope`: descending
// SHA-256(encode_key(scope) || 0x00 || id), ties by ascending id.
std::vector<ActivatorEndpoint> ranked_endpoints(const Scope& scope,
                                                const std::vector<ActivatorEndpoint>& endpoints);

}  // namespace qor::agent::discovery
