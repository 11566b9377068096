#pragma once
// How an environment executes: root filesystem, mounts, network policy,
// data-plane security, published ports, limits, probes, working directory and
// reverse-tunnel port, with the rules checked before an environment is created.
//
// Every validator returns success or Error::invalid with one fixed sentence;
// the first failing rule wins and a rejected value is left as it was.
//
// S3Source carries object-store credentials in plain text because the control
// protocol does; these types deliberately have no printer, and none may be
// added that shows `access_key_secret`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/probes.hpp"
#include "core/resources.hpp"

namespace qor::core::execution {

// Numbers are fixed: the protocol carries them unchanged (no + 1).
enum class DataPlaneSecurityMode : std::uint8_t { None = 0, Tls = 1, TlsToken = 2 };

// Member order matters: the protocol carries position + 1.
enum class NetworkAction : std::uint8_t { Allow, Deny };
enum class NetworkDirection : std::uint8_t { Ingress, Egress, Both };
enum class NetworkProtocol : std::uint8_t { Any, Tcp, Udp, Icmp };
enum class TrafficMode : std::uint8_t { Stateless, Stateful };

struct S3Source {
  std::string endpoint;
  std::string bucket;
  std::string object;
  // Both given or both empty.
  std::string access_key_id;
  std::string access_key_secret;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const S3Source&) const = default;
};

struct StorageSource {
  struct Image {
    std::string reference;
    bool operator==(const Image&) const = default;
  };
  struct Local {
    std::string path;  // absolute path on the node
    bool operator==(const Local&) const = default;
  };
  // Variant order matters: the protocol oneof numbers are index + 1.
  using Variant = std::variant<Image, S3Source, Local>;

  Variant source;

  static StorageSource image(std::string reference) { return {Image{std::move(reference)}}; }
  static StorageSource s3(S3Source object) { return {std::move(object)}; }
  static StorageSource local(std::string path) { return {Local{std::move(path)}}; }

  const Image* as_image() const noexcept { return std::get_if<Image>(&source); }
  const S3Source* as_s3() const noexcept { return std::get_if<S3Source>(&source); }
  const Local* as_local() const noexcept { return std::get_if<Local>(&source); }

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const StorageSource&) const = default;
};

struct Rootfs {
  StorageSource source;
  bool readonly = false;

  bool operator==(const Rootfs&) const = default;
};

struct Mount {
  std::string type;  // "bind", "erofs" or "tmpfs"
  std::string target;
  std::vector<std::string> options;
  StorageSource source;
  // Create the node directory of a Local bind mount when it does not exist.
  bool create_if_missing = false;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const Mount&) const = default;
};

struct PortRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  bool operator==(const PortRange&) const = default;
};

struct NetworkPeer {
  std::string address;     // empty: not given
  std::string cidr;        // empty: not given
  std::string domain;      // empty: not given
  std::uint32_t port = 0;  // 0: none
  std::optional<PortRange> port_range;

  bool operator==(const NetworkPeer&) const = default;
};

struct NetworkRule {
  NetworkAction action = NetworkAction::Allow;
  NetworkDirection direction = NetworkDirection::Ingress;
  NetworkProtocol protocol = NetworkProtocol::Any;
  NetworkPeer peer;
  std::uint32_t environment_port = 0;  // 0: none
  std::optional<PortRange> environment_port_range;
  std::uint32_t priority = 0;  // 1 to 4294967294

  bool operator==(const NetworkRule&) const = default;
};

struct TrafficPolicy {
  NetworkAction ingress_default_action = NetworkAction::Allow;
  NetworkAction egress_default_action = NetworkAction::Allow;
  std::vector<NetworkRule> rules;
  TrafficMode mode = TrafficMode::Stateless;

  bool operator==(const TrafficPolicy&) const = default;
};

struct DnsRule {
  NetworkAction action = NetworkAction::Allow;
  std::string pattern;

  bool operator==(const DnsRule&) const = default;
};

struct DnsPolicy {
  NetworkAction default_action = NetworkAction::Allow;
  std::vector<DnsRule> rules;

  bool operator==(const DnsPolicy&) const = default;
};

struct NetworkPolicy {
  std::optional<TrafficPolicy> traffic;
  std::optional<DnsPolicy> dns;

  [[nodiscard]] Result<void> validate() const;

  bool operator==(const NetworkPolicy&) const = default;
};

struct DataPlanePolicy {
  DataPlaneSecurityMode tunnel = DataPlaneSecurityMode::None;
  DataPlaneSecurityMode port_forward = DataPlaneSecurityMode::None;

  bool operator==(const DataPlanePolicy&) const = default;
};

// The port of the environment's control listener; tunnel listeners must avoid it.
inline constexpr std::uint16_t kControlPort = 50090;

struct ExecutionOptions {
  std::optional<Rootfs> rootfs;
  std::vector<Mount> mounts;
  std::optional<NetworkPolicy> network;
  DataPlanePolicy data_plane;
  std::vector<std::uint16_t> ports;  // published ports
  bool failover = false;
  bool inherit_entrypoint = false;
  Resources limits;          // 0: no limit for that resource
  std::string extra_config;  // opaque, carried unchanged; empty: none
  std::optional<probes::ProbeSpec> readiness_probe;
  std::optional<probes::ProbeSpec> healthcheck_probe;
  std::uint64_t init_timeout_seconds = 0;  // 0: the default of 30 seconds
  std::optional<std::string> cwd;
  // The tunnel listens on this port and on the port below it.
  std::optional<std::uint16_t> tunnel_http_port;

  // Checks the options against the environment's requested resources.
  [[nodiscard]] Result<void> validate(const Resources& requested) const;
  // Copies of both probes and the initialization deadline, 0 becoming 30.
  probes::ProbeConfig probe_config() const;
  // The tunnel port rules, against the published ports and `network`.
  [[nodiscard]] Result<void> validate_tunnel_network(
      const std::optional<NetworkPolicy>& network) const;

  bool operator==(const ExecutionOptions&) const = default;
};

// An absolute working directory without control characters.
[[nodiscard]] Result<void> validate_cwd(std::string_view cwd);

}  // namespace qor::core::execution
