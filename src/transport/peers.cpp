/*
 * Translates security modes and role strings, and builds the table that finds a principal by the
 * SHA-256 of its identity. make() fills a table and then hands it over as shared state; network()
 * starts from an empty one and sets the flag that make() leaves false.
 */
#include "transport/peers.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "json/schema.hpp"

namespace qor::transport {

std::string_view to_string(SecurityMode mode) {
  return mode == SecurityMode::Network ? "network" : "mtls";
}

json::Status read_json(json::Reader& r, SecurityMode& out) {
  // The same spellings as in to_string, so a mode written there reads back here.
  static const json::Enum<SecurityMode> kSecurityMode{
      "SecurityMode", {{"mtls", SecurityMode::Mtls}, {"network", SecurityMode::Network}}};
  return kSecurityMode.read(r, out);
}

std::optional<Principal> Principal::from_role(std::string_view role) {
  if (role == "coordinator") return coordinator();
  if (role == "apiserver") return apiserver();
  if (role == "ingress") return ingress();
  // The size test refuses a bare "node:" with no name after it; "node:a1" gives node("a1").
  if (role.starts_with("node:") && role.size() > 5) return node(std::string(role.substr(5)));
  return std::nullopt;
}

std::string_view Principal::component() const {
  switch (role_) {
    case Role::Coordinator:
      return "coordinator";
    case Role::Apiserver:
      return "apiserver";
    case Role::Ingress:
      return "ingress";
    case Role::Node:
      return "node";
  }
  return "node";
}

Peers::Digest Peers::digest(std::string_view identity) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), d.data());
  return d;
}

Peers Peers::make(std::vector<std::pair<std::string, Principal>> identities) {
  auto map = std::make_shared<Map>();
  for (auto& [bytes, principal] : identities) {
    const Digest d = digest(bytes);
    // Swapping passes the buffer to a temporary that is destroyed at once, whereas clear() would
    // keep the capacity. The digest has to be taken before this.
    std::string().swap(bytes);  // the identity itself is not kept
    // Later entries replace earlier ones with the same digest.
    map->insert_or_assign(d, std::move(principal));
  }
  return Peers(std::move(map), false);
}

Peers Peers::network() { return Peers(std::make_shared<const Map>(), true); }

}  // namespace qor::transport
