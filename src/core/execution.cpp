/*
 * Checks the options under which an environment runs. The top-level check descends into the root
 * filesystem, mounts and network policy, hands back a nested error unchanged, and adds rules that
 * tie several fields together, such as limits against requests. When several rules are broken, the
 * order of the checks decides which message the caller sees.
 */
#include "core/execution.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace qor::core::execution {

namespace {

[[nodiscard]] Result<void> fail(const char* message) {
  return std::unexpected(Error::invalid(message));
}

constexpr std::uint32_t kMaxPort = 65535;
constexpr std::uint32_t kMaxPriority = 4294967294U;

// A path the node can create a directory at: absolute, not "/" alone, no empty,
// "." or ".." component (so no doubled or trailing "/"), no control character.
bool concrete_absolute_path(std::string_view path) noexcept {
  // The size test also guards front(), which must not be called on an empty view.
  if (path.size() < 2 || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    // For /srv/data the loop takes srv, then data. With no slash left, npos makes substr return
    // the whole rest, and the break comes after that last component has been checked.
    const auto slash = rest.find('/');
    const auto component = rest.substr(0, slash);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !unicode::has_control(path);
}

// Looser than concrete_absolute_path: "/", "/a//b" and "/a/./b" pass. Only a whole ".." component
// is refused, so "/..data" is accepted.
bool valid_mount_target(std::string_view target) noexcept {
  return !target.empty() && target.front() == '/' &&
         target.find("/../") == std::string_view::npos && !target.ends_with("/..");
}

bool valid_range(const std::optional<PortRange>& range) noexcept {
  // An absent range is valid, but a default one of 0 to 0 is not. Equal ends, such as 8000 to
  // 8000, select one port.
  return !range || (range->first >= 1 && range->first <= range->last && range->last <= kMaxPort);
}

bool valid_rule(const NetworkRule& rule) noexcept {
  // Port 0 passes because it means none, while priority 0, the default, fails: a rule has to set
  // its priority.
  return rule.priority >= 1 && rule.priority <= kMaxPriority && rule.peer.port <= kMaxPort &&
         rule.environment_port <= kMaxPort && valid_range(rule.peer.port_range) &&
         valid_range(rule.environment_port_range);
}

}  // namespace

Result<void> S3Source::validate() const {
  if (unicode::is_blank(endpoint) || unicode::is_blank(bucket) || unicode::is_blank(object)) {
    return fail("S3 endpoint, bucket and object are required");
  }
  // The two flags differ exactly when one of the pair is given without the other.
  if (access_key_id.empty() != access_key_secret.empty()) {
    return fail("S3 access key and secret must be supplied together");
  }
  return {};
}

Result<void> StorageSource::validate() const {
  // S3 sources return here, so the code below handles just the image and local forms, which share
  // one blank test.
  if (const auto* s3 = as_s3()) return s3->validate();
  const auto* image = as_image();
  const auto* local = as_local();
  const std::string_view text = image   ? std::string_view(image->reference)
                                : local ? std::string_view(local->path)
                                        : std::string_view();
  if (unicode::is_blank(text)) return fail("storage source is required");
  return {};
}

Result<void> Mount::validate() const {
  if (create_if_missing) {
    const auto* local = source.as_local();
    if (type != "bind" || local == nullptr) {
      return fail("create_if_missing requires a Local bind mount");
    }
    // This strict path rule applies only when the directory may have to be created; other Local
    // sources need just a non-blank path.
    if (!concrete_absolute_path(local->path)) {
      return fail("Local directory creation requires a concrete absolute source path");
    }
  }
  const bool known_type = type == "bind" || type == "erofs" || type == "tmpfs";
  const bool options_ok =
      std::ranges::none_of(options, [](const std::string& o) { return unicode::is_blank(o); });
  if (!known_type || !valid_mount_target(target) || !options_ok) {
    return fail("invalid environment mount");
  }
  return source.validate();
}

Result<void> NetworkPolicy::validate() const {
  if (traffic && !std::ranges::all_of(traffic->rules, valid_rule)) {
    return fail("invalid network policy rule priority or port");
  }
  if (dns && std::ranges::any_of(
                 dns->rules, [](const DnsRule& rule) { return unicode::is_blank(rule.pattern); })) {
    return fail("invalid DNS policy pattern");
  }
  return {};
}

Result<void> validate_cwd(std::string_view cwd) {
  if (!cwd.starts_with('/') || unicode::has_control(cwd)) {
    return fail("environment cwd must be an absolute path without control characters");
  }
  return {};
}

// Replaces 0 before the probe rules run, so validate() checks the timeout that will take effect.
probes::ProbeConfig ExecutionOptions::probe_config() const {
  return probes::ProbeConfig{
      .readiness = readiness_probe,
      .healthcheck = healthcheck_probe,
      .init_timeout_seconds =
          init_timeout_seconds == 0 ? probes::kDefaultInitTimeoutSeconds : init_timeout_seconds,
  };
}

Result<void> ExecutionOptions::validate_tunnel_network(
    const std::optional<NetworkPolicy>& network_policy) const {
  if (!tunnel_http_port) return {};
  const std::uint16_t port = *tunnel_http_port;
  const auto published = [this](std::uint16_t p) {
    return std::ranges::find(ports, p) != ports.end();
  };
  // Testing for at least 2 first keeps port - 1 from being 0 or wrapping. Both listeners must miss
  // control port 50090, so 50090 and 50091 are refused: the latter's lower listener would be
  // 50090. Port 50089 uses 50088 and 50089 and passes this part.
  if (port < 2 || port == kControlPort || port == kControlPort + 1 || published(port) ||
      published(static_cast<std::uint16_t>(port - 1))) {
    return fail("tunnel listeners must be distinct from control and published ports");
  }
  // TrafficPolicy defaults to Stateless, so a policy with traffic rules must choose Stateful to
  // allow a tunnel. Without a traffic policy there is nothing to refuse.
  if (network_policy && network_policy->traffic &&
      network_policy->traffic->mode == TrafficMode::Stateless) {
    return fail("reverse tunnels require a stateful traffic policy");
  }
  return {};
}

Result<void> ExecutionOptions::validate(const Resources& requested) const {
  if (auto r = probe_config().validate(); !r) return r;
  if ((readiness_probe || healthcheck_probe) && !inherit_entrypoint) {
    return fail("workload probes require inherit_entrypoint");
  }
  if (cwd) {
    if (auto r = validate_cwd(*cwd); !r) return r;
  }
  if (rootfs) {
    if (auto r = rootfs->source.validate(); !r) return r;
  }
  for (const auto& mount : mounts) {
    if (auto r = mount.validate(); !r) return r;
  }
  if (network) {
    if (auto r = network->validate(); !r) return r;
  }
  if (auto r = validate_tunnel_network(network); !r) return r;
  // Ports are 16 bits wide, so 0 is the one value out of range.
  if (std::ranges::find(ports, std::uint16_t{0}) != ports.end()) {
    return fail("published port must be positive");
  }
  // A limit of 0 means unlimited and is never below a request. A limit of 500 fails against a
  // request of 1000, while equal values pass.
  const auto below = [](std::uint64_t limit, std::uint64_t request) {
    return limit != 0 && limit < request;
  };
  if (below(limits.cpu_millis, requested.cpu_millis) ||
      below(limits.memory_bytes, requested.memory_bytes) ||
      below(limits.disk_bytes, requested.disk_bytes)) {
    return fail("execution limits cannot be lower than resource requests");
  }
  // Together with the earlier probe rule, this means that workload probes also need an image
  // rootfs.
  if (inherit_entrypoint && (!rootfs || rootfs->source.as_image() == nullptr)) {
    return fail("inherited entrypoint requires an image rootfs");
  }
  return {};
}

}  // namespace qor::core::execution
