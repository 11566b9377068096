#pragma once
// Internal RPC security: the mode, the role of an internal peer, and the table
// of trusted peer identities.

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace qor::transport {

enum class SecurityMode : std::uint8_t {
  Mtls,     // "mtls": both sides prove their role with certificates
  Network,  // "network": plain HTTP/2; callers name themselves in metadata
};

// "mtls" or "network".
std::string_view to_string(SecurityMode mode);
// JSON reader: "mtls" / "network" (exact case), or the one-key object form
// {"mtls": null} / {"network": null}; the error names the accepted values.
[[nodiscard]] json::Status read_json(json::Reader& r, SecurityMode& out);

// The role of an internal RPC peer. A node carries its id.
class Principal {
 public:
  enum class Role : std::uint8_t { Coordinator, Apiserver, Ingress, Node };

  static Principal coordinator() { return Principal(Role::Coordinator, {}); }
  static Principal apiserver() { return Principal(Role::Apiserver, {}); }
  static Principal ingress() { return Principal(Role::Ingress, {}); }
  static Principal node(std::string id) { return Principal(Role::Node, std::move(id)); }

  // The role texts of configuration: "coordinator", "apiserver", "ingress" and
  // "node:" followed by at least one byte (the id, taken verbatim). Exact and
  // case-sensitive; nullopt for anything else.
  static std::optional<Principal> from_role(std::string_view role);

  Role role() const { return role_; }
  // Node only; empty for the other roles.
  const std::string& node_id() const { return node_id_; }
  // "coordinator", "apiserver", "ingress" or "node".
  std::string_view component() const;

  bool operator==(const Principal&) const = default;

 private:
  Principal(Role role, std::string node_id) : role_(role), node_id_(std::move(node_id)) {}
  Role role_;
  std::string node_id_;
};

// The trusted internal peers: SHA-256 digests of their identity bytes mapped
// to their roles, shared read-only by every copy; plus the network-trust flag.
class Peers {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  using Map = std::map<Digest, Principal>;

  // Hashes every identity; of equal identities the one that comes last in the
  // list is kept. The network flag is off.
  static Peers make(std::vector<std::pair<std::string, Principal>> identities);
  // No identities; every peer that can reach the service is trusted.
  static Peers network();

  const Map& identities() const { return *identities_; }

  static Digest digest(std::string_view identity);

 private:
  Peers(std::shared_ptr<const Map> identities, bool network)
      : identities_(std::move(identities)), network_(network) {}
  std::shared_ptr<const Map> identities_;
  bool network_;

  friend class PeersPeer;  // tests/transport/peers_peer.hpp
};

}  // namespace qor::transport
