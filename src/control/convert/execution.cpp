#include "control/convert/execution.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qor::control::convert::execution {

namespace ce = core::execution;

// The helpers share the namespace of the public overloads (with internal
// linkage) so that one overload set serves every element type.
namespace {
// Domain position plus one: the wire value of a counted-from-1 enumeration.
template <class Wire, class Domain>
Wire counted_from_one(Domain domain) {
  return static_cast<Wire>(static_cast<std::int32_t>(domain) + 1);
}
}  // namespace

static std::optional<control::PortRange> to_wire(const std::optional<ce::PortRange>& range) {
  if (!range) return std::nullopt;
  return control::PortRange{range->first, range->last};
}

static control::NetworkRule to_wire(ce::NetworkRule rule) {
  control::NetworkRule out;
  out.action = counted_from_one<control::NetworkAction>(rule.action);
  out.direction = counted_from_one<control::NetworkDirection>(rule.direction);
  out.protocol = counted_from_one<control::NetworkProtocol>(rule.protocol);
  auto& peer = out.peer.emplace();
  peer.address = std::move(rule.peer.address);
  peer.port = rule.peer.port;
  peer.cidr = std::move(rule.peer.cidr);
  peer.domain = std::move(rule.peer.domain);
  peer.port_range = to_wire(rule.peer.port_range);
  out.environment_port = rule.environment_port;
  out.environment_port_range = to_wire(rule.environment_port_range);
  out.priority = rule.priority;
  return out;
}

static control::TrafficPolicy to_wire(ce::TrafficPolicy traffic) {
  control::TrafficPolicy out;
  out.ingress_default_action =
      counted_from_one<control::NetworkAction>(traffic.ingress_default_action);
  out.egress_default_action =
      counted_from_one<control::NetworkAction>(traffic.egress_default_action);
  out.rules.reserve(traffic.rules.size());
  for (auto& rule : traffic.rules) out.rules.push_back(to_wire(std::move(rule)));
  out.mode = counted_from_one<control::TrafficMode>(traffic.mode);
  return out;
}

static control::DnsPolicy to_wire(ce::DnsPolicy dns) {
  control::DnsPolicy out;
  out.default_action = counted_from_one<control::NetworkAction>(dns.default_action);
  out.rules.reserve(dns.rules.size());
  for (auto& rule : dns.rules) {
    out.rules.push_back(control::DnsRule{counted_from_one<control::NetworkAction>(rule.action),
                                         std::move(rule.pattern)});
  }
  return out;
}

static control::DataPlaneSecurityMode to_wire(ce::DataPlaneSecurityMode mode) {
  return static_cast<control::DataPlaneSecurityMode>(static_cast<std::int32_t>(mode));
}

static control::MountSpec to_wire(ce::Mount mount) {
  control::MountSpec out;
  out.type = std::move(mount.type);
  out.target = std::move(mount.target);
  out.options = std::move(mount.options);
  out.source = to_wire(std::move(mount.source));
  out.create_if_missing = mount.create_if_missing;
  return out;
}

control::StorageSource to_wire(ce::StorageSource domain) {
  control::StorageSource out;
  std::visit(
      [&out](auto&& source) {
        using T = std::decay_t<decltype(source)>;
        if constexpr (std::is_same_v<T, ce::StorageSource::Image>) {
          out.source.emplace<control::StorageSource::kImage>(std::move(source.reference));
        } else if constexpr (std::is_same_v<T, ce::S3Source>) {
          out.source.emplace<control::StorageSource::kS3>(control::S3Source{
              std::move(source.endpoint), std::move(source.bucket), std::move(source.object),
              std::move(source.access_key_id), std::move(source.access_key_secret)});
        } else {
          static_assert(std::is_same_v<T, ce::StorageSource::Local>);
          out.source.emplace<control::StorageSource::kLocal>(std::move(source.path));
        }
      },
      std::move(domain.source));
  return out;
}

control::ProbeSpec to_wire(core::probes::ProbeSpec domain) {
  namespace cp = core::probes;
  control::ProbeSpec out;
  std::visit(
      [&out](auto&& action) {
        using T = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<T, cp::HttpGet>) {
          out.action = control::HttpGetProbe{action.port, std::move(action.path)};
        } else if constexpr (std::is_same_v<T, cp::TcpSocket>) {
          out.action = control::TcpSocketProbe{action.port};
        } else {
          static_assert(std::is_same_v<T, cp::Exec>);
          out.action = control::ExecProbe{std::move(action.command)};
        }
      },
      std::move(domain.action));
  out.initial_delay_seconds = domain.initial_delay_seconds;
  out.period_seconds = domain.period_seconds;
  out.timeout_seconds = domain.timeout_seconds;
  out.failure_threshold = domain.failure_threshold;
  return out;
}

control::NetworkPolicy to_wire(ce::NetworkPolicy domain) {
  control::NetworkPolicy out;
  if (domain.traffic) out.traffic = to_wire(std::move(*domain.traffic));
  if (domain.dns) out.dns = to_wire(std::move(*domain.dns));
  return out;
}

control::ExecutionOptions to_wire(ce::ExecutionOptions domain) {
  control::ExecutionOptions out;
  if (domain.rootfs) {
    auto& rootfs = out.rootfs.emplace();
    rootfs.readonly = domain.rootfs->readonly;
    rootfs.source = to_wire(std::move(domain.rootfs->source));
  }
  out.mounts.reserve(domain.mounts.size());
  for (auto& mount : domain.mounts) out.mounts.push_back(to_wire(std::move(mount)));
  if (domain.network) out.network = to_wire(std::move(*domain.network));
  out.data_plane = control::DataPlanePolicy{to_wire(domain.data_plane.tunnel),
                                            to_wire(domain.data_plane.port_forward)};
  out.ports.assign(domain.ports.begin(), domain.ports.end());
  out.failover = domain.failover;
  out.inherit_entrypoint = domain.inherit_entrypoint;
  out.limits = control::ResourceLimits{domain.limits.cpu_millis, domain.limits.memory_bytes,
                                       domain.limits.disk_bytes};
  out.extra_config = std::move(domain.extra_config);
  if (domain.readiness_probe) out.readiness_probe = to_wire(std::move(*domain.readiness_probe));
  if (domain.healthcheck_probe)
    out.healthcheck_probe = to_wire(std::move(*domain.healthcheck_probe));
  out.init_timeout_seconds = domain.init_timeout_seconds;
  out.cwd = std::move(domain.cwd);
  if (domain.tunnel_http_port) out.tunnel_http_port = std::uint32_t{*domain.tunnel_http_port};
  return out;
}

}  // namespace qor::control::convert::execution
