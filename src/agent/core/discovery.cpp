/*
 * Checks and reads activator endpoints, and ranks them for a binding by hashing its scope together
 * with each endpoint id. The rank rests on scope and ids alone, so callers holding the same list
 * agree on the order without sharing state, and dropping one endpoint leaves the others in the
 * same relative order.
 */
#include "agent/core/discovery.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "agent/core/transport.hpp"
#include "json/schema.hpp"

namespace qor::agent::discovery {

Check ActivatorEndpoint::validate(bool allow_plaintext) const {
  if (auto c = identifier(id, "Activator instance id"); !c) return c;
  if (auto origin = transport::service_origin(url, allow_plaintext); !origin) {
    return fail(std::move(origin.error()));
  }
  return {};
}

json::Status read_json(json::Reader& r, ActivatorEndpoint& out) {
  static const json::Struct<ActivatorEndpoint> reader{
      "ActivatorEndpoint",
      json::UnknownKeys::Refuse,
      {json::required("id", &ActivatorEndpoint::id),
       json::required("url", &ActivatorEndpoint::url)}};
  return reader.read(r, out);
}

std::vector<ActivatorEndpoint> ranked_endpoints(const Scope& scope,
                                                const std::vector<ActivatorEndpoint>& endpoints) {
  const std::string key =
      encode_key({scope.tenant, scope.template_name, scope.version, scope.binding_id});
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  std::vector<std::pair<Digest, const ActivatorEndpoint*>> scored;
  scored.reserve(endpoints.size());
  for (const auto& e : endpoints) {
    std::string input = key;
    // The key is hex text and cannot contain a zero byte, so this byte marks clearly where the id
    // begins.
    input.push_back('\0');
    input += e.id;
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d.data());
    // Stores a pointer into `endpoints`; the structs are copied only after sorting.
    scored.emplace_back(d, &e);
  }
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->id < b.second->id;
  });
  std::vector<ActivatorEndpoint> out;
  out.reserve(scored.size());
  for (const auto& s : scored) out.push_back(*s.second);
  return out;
}

}  // namespace qor::agent::discovery
