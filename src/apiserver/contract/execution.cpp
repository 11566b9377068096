/*
 * Translates the execution part of a create request into ExecutionOptions: ports, limits, rootfs,
 * mounts, network, data-plane security, tunnel and probes. Small checkers each turn one kind of
 * raw value into its typed form or an error, and execution_options calls them in a fixed order and
 * returns the first error. The order therefore decides which message a request with several
 * mistakes gets. A final validation looks at the assembled options as a whole.
 */
#include "apiserver/contract/execution.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "apiserver/contract/network.hpp"
#include "apiserver/contract/values.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

namespace ce = core::execution;

// The bound is inclusive and applies to the amount after scaling, not to the number in the
// request.
constexpr std::uint64_t kMaxAmount = std::uint64_t{1} << 53;

// Both modes start empty, which security() reads as None, so an absent policy needs no case of its
// own.
struct DataPlane {
  std::string tunnel_security_mode;
  std::string port_forward_security_mode;
};

const json::Struct<DataPlane> kDataPlane{
    "DataPlane",
    json::UnknownKeys::Skip,
    {json::defaulted("tunnelSecurityMode", &DataPlane::tunnel_security_mode),
     json::defaulted("portForwardSecurityMode", &DataPlane::port_forward_security_mode)}};

// One leading plus is dropped by hand because std::from_chars does not accept it. Thus "+8080"
// gives 8080 and "0080" gives 80, while "++80", "0" and "65536" are refused, the last because it
// overflows the 16-bit result.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
  return port;
}

// A limit member: the request when it is 0, else its own amount.
StatusOr<std::uint64_t> limit(std::int64_t amount, std::uint64_t factor, std::uint64_t request) {
  if (amount == 0) return request;
  return positive(amount, factor);
}

}  // namespace

// Duplicates are found by number, not by text, so "80" and "+80" collide. The set also sorts:
// "9000" and "80" come back as 80, 9000, whatever the order of the request.
StatusOr<std::vector<std::uint16_t>> validate_ports(const std::vector<std::string>& ports) {
  std::set<std::uint16_t> seen;
  for (const auto& text : ports) {
    auto port = parse_port(text);
    if (!port) return std::unexpected(invalid("invalid forwarded port"));
    if (!seen.insert(*port).second) return std::unexpected(invalid("duplicate forwarded port"));
  }
  return std::vector<std::uint16_t>(seen.begin(), seen.end());
}

// The match is exact and case-sensitive, so "TLS" is refused.
StatusOr<ce::DataPlaneSecurityMode> security(std::string_view text) {
  if (text.empty()) return ce::DataPlaneSecurityMode::None;
  if (text == "tls") return ce::DataPlaneSecurityMode::Tls;
  if (text == "tls-token") return ce::DataPlaneSecurityMode::TlsToken;
  return std::unexpected(invalid("invalid data-plane security mode"));
}

// The sign is tested before the cast, which would turn -1 into a huge unsigned value. Zero passes
// and gives 0.
StatusOr<std::uint64_t> positive(std::int64_t amount, std::uint64_t factor) {
  std::uint64_t product = 0;
  if (amount < 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(amount), factor, &product) ||
      product > kMaxAmount) {
    return std::unexpected(invalid("invalid resource amount"));
  }
  return product;
}

StatusOr<std::string> extra_config_bytes(const std::map<std::string, nlohmann::json>& members) {
  // No members give an empty text, not "{}".
  if (members.empty()) return std::string();
  // nlohmann objects keep their members ordered by key bytes, nested objects
  // included, so one set of members always gives one text.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : members) object[key] = value;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    // A text that is not UTF-8 cannot be written as JSON.
    return std::unexpected(invalid("invalid environment extra_config"));
  }
}

StatusOr<ce::ExecutionOptions> execution_options(
    const Create& create, const RootfsSelection& selection,
    const std::optional<core::runtime_profile::RuntimeProfile>& default_profile,
    const core::Resources& requests) {
  ce::ExecutionOptions options;

  auto ports = validate_ports(create.ports);
  if (!ports) return std::unexpected(std::move(ports.error()));

  auto cpu = limit(create.cpu_limit, 1, requests.cpu_millis);
  if (!cpu) return std::unexpected(std::move(cpu.error()));
  auto memory = limit(create.mem_limit, values::kMiB, requests.memory_bytes);
  if (!memory) return std::unexpected(std::move(memory.error()));
  auto disk = limit(create.storage_limit_mb, values::kMiB, requests.disk_bytes);
  if (!disk) return std::unexpected(std::move(disk.error()));
  // An omitted limit equals its request and passes. With a CPU request of 500, a limit of 250 is
  // refused and one of 500 is accepted.
  if (*cpu < requests.cpu_millis || *memory < requests.memory_bytes ||
      *disk < requests.disk_bytes) {
    return std::unexpected(invalid("resource limits cannot be below requests"));
  }

  auto source = storage_source(selection.rootfs);
  if (!source) return std::unexpected(std::move(source.error()));
  // The outer result carries the error and the inner optional says whether there is a source at
  // all; without one, options.rootfs stays unset.
  if (*source) {
    options.rootfs = ce::Rootfs{std::move(**source), read_only(selection, default_profile)};
  }

  options.mounts.reserve(create.mounts.size());
  // Mounts keep the order of the request, and the first bad one refuses them all.
  for (const auto& value : create.mounts) {
    auto m = mount(value);
    if (!m) return std::unexpected(std::move(m.error()));
    options.mounts.push_back(std::move(*m));
  }

  auto network = network_policy(create.network);
  if (!network) return std::unexpected(std::move(network.error()));
  options.network = std::move(*network);

  DataPlane data_plane;
  // Null and an empty object both skip the reader and leave the two modes empty.
  if (!create.data_plane.is_null() && !values::empty_object(create.data_plane)) {
    auto read = json::from_value<DataPlane>(create.data_plane, kDataPlane);
    if (!read) return std::unexpected(invalid("invalid data-plane security policy"));
    data_plane = std::move(*read);
  }
  auto tunnel_mode = security(data_plane.tunnel_security_mode);
  if (!tunnel_mode) return std::unexpected(std::move(tunnel_mode.error()));
  auto port_forward_mode = security(data_plane.port_forward_security_mode);
  if (!port_forward_mode) return std::unexpected(std::move(port_forward_mode.error()));

  auto extra = extra_config_bytes(create.extra_config);
  if (!extra) return std::unexpected(std::move(extra.error()));

  if (create.tunnel.enabled) {
    // Values below 2, negative ones included, select the default port. The upper bound is tested
    // on the 64-bit value, since the cast below would wrap 65536 to 0. With the tunnel disabled,
    // proxyPort is not looked at.
    const std::int64_t port =
        create.tunnel.proxy_port >= 2 ? create.tunnel.proxy_port : kDefaultTunnelPort;
    if (port > 65535) return std::unexpected(invalid("invalid tunnel port"));
    options.tunnel_http_port = static_cast<std::uint16_t>(port);
  }

  if (create.readiness_probe) {
    auto probe = create.readiness_probe->encode(true);
    if (!probe) return std::unexpected(std::move(probe.error()));
    options.readiness_probe = std::move(*probe);
  }
  if (create.healthcheck_probe) {
    auto probe = create.healthcheck_probe->encode(false);
    if (!probe) return std::unexpected(std::move(probe.error()));
    options.healthcheck_probe = std::move(*probe);
  }

  // From here on the results checked above are moved in, which leaves them unusable afterwards.
  options.data_plane = ce::DataPlanePolicy{*tunnel_mode, *port_forward_mode};
  options.ports = std::move(*ports);
  options.failover = create.failover;
  options.inherit_entrypoint = create.inherit_entrypoint;
  options.limits = core::Resources{*cpu, *memory, *disk};
  options.extra_config = std::move(*extra);
  // Zero, also the value of an omitted member, selects the default timeout.
  options.init_timeout_seconds = create.init_call_timeout_seconds != 0
                                     ? static_cast<std::uint64_t>(create.init_call_timeout_seconds)
                                     : core::probes::kDefaultInitTimeoutSeconds;
  options.cwd = create.cwd;

  // This has to stay after the last assignment, because it judges the options as they will be
  // returned, together with the requests.
  if (auto valid = options.validate(requests); !valid) {
    return std::unexpected(refused(valid.error()));
  }
  return options;
}

}  // namespace qor::apiserver::contract
