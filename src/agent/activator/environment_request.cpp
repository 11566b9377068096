/*
 * Translates between the activator's environment records and the JSON documents of the API Server.
 * On the way out, create_input validates the spec, identities and timeout, then assembles one
 * document with the help of network_input and readiness_probe_input. On the way back, created and
 * observed check the identity in a response before they trust its status, and turn it into an
 * observation or an error. The functions keep no state between calls and do no input or output;
 * failures are returned as EnvironmentError values.
 */
#include "agent/activator/environment_request.hpp"

#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "base/hex.hpp"

namespace qor::agent::activator::environment_request {

namespace {

using json = nlohmann::json;

constexpr std::string_view kManagedPrefix = "qor-";
constexpr std::size_t kMaxNetworkEntries = 256;

EnvironmentError invalid_identity() {
  return EnvironmentError::invalid("invalid Environment identity");
}
EnvironmentError not_cidr() {
  return EnvironmentError::invalid("Environment network requires an IPv4 CIDR");
}

// An IPv4 network as written: address and prefix length, host bits kept.
struct Ipv4Net {
  std::uint32_t address = 0;
  unsigned prefix = 0;

  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For prefix 8 the
  // shift is 24 and the mask 0xff000000.
  std::uint32_t mask() const { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
  std::uint32_t network() const { return address & mask(); }
  bool contains(std::uint32_t a) const { return (a & mask()) == network(); }
  std::string text() const {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff) + "/" +
           std::to_string(prefix);
  }
};

// Decimal 0..max without sign or leading "+"; leading zeros refused beyond "0".
std::optional<unsigned> small_number(std::string_view s, unsigned max) {
  // Three digits are enough for both uses, octets and prefix lengths, and the cap means the number
  // cannot overflow. Refusing "08" leaves one spelling for each number.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end check refuses trailing characters: "1a" parses as 1 but stops before the "a".
  if (ec != std::errc() || end != s.data() + s.size() || value > max) return std::nullopt;
  return value;
}

// Accepts only four dotted decimal octets, a slash and a prefix length from 0 to 32. Host bits may
// be set; they are kept, not refused.
std::optional<Ipv4Net> parse_cidr(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto prefix = small_number(text.substr(slash + 1), 32);
  if (!prefix) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const auto dot = addr.find('.');
    // The first three octets must be followed by a dot and the fourth must not, so "1.2.3" fails
    // at the third octet and "1.2.3.4.5" at the fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = small_number(addr.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
    addr = dot == std::string_view::npos ? std::string_view() : addr.substr(dot + 1);
  }
  return Ipv4Net{value, *prefix};
}

json rule(std::string_view action, std::string_view direction, std::string_view protocol, json peer,
          std::uint64_t priority) {
  json r = json::object();
  r["action"] = action;
  r["direction"] = direction;
  r["protocol"] = protocol;
  r["peer"] = std::move(peer);
  r["priority"] = priority;
  return r;
}

json cidr_peer(const Ipv4Net& net) {
  json p = json::object();
  p["cidr"] = net.text();
  return p;
}

json cidr_peer(std::string_view text) {
  json p = json::object();
  p["cidr"] = text;
  return p;
}

constexpr std::array<std::string_view, 14> kReservedBlocks = {
    "0.0.0.0/8",       "10.0.0.0/8",     "100.64.0.0/10", "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",   "192.0.0.0/24",   "192.0.2.0/24",  "192.168.0.0/16", "198.18.0.0/15",
    "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",   "240.0.0.0/4"};

}  // namespace

// Lengths are counted in bytes, not characters. Other bytes from 0x80 up pass, so this is no check
// for valid UTF-8; operation_id finds such text when it serializes it.
EnvironmentStatus validate_identity(std::string_view text) {
  if (text.empty() || text.size() > 512 || text == "." || text == "..") {
    return std::unexpected(invalid_identity());
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return std::unexpected(invalid_identity());
    // U+0080..U+009F are written as C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return std::unexpected(invalid_identity());
    }
  }
  return {};
}

// Runs the spec's own rules first and then the limits of this adapter, so a broken spec is Invalid
// before it can be Unsupported.
EnvironmentStatus validate_execution(const ExecutionSpec& spec) {
  if (auto ok = spec.validate(); !ok) {
    return std::unexpected(EnvironmentError::invalid(std::move(ok.error())));
  }
  if (!spec.inherit_image_process) {
    return std::unexpected(
        EnvironmentError::unsupported("API Server adapter requires image process inheritance"));
  }
  for (const auto& [key, value] : spec.env) {
    // Matches the whole prefix, so a variable called just "QOR_" is refused too. Case matters:
    // "qor_x" passes.
    if ((key.size() >= 4 && key.starts_with("QOR_")) || key == "EXECD_HTTP_TOKEN") {
      return std::unexpected(EnvironmentError::invalid("reserved environment key"));
    }
  }
  // The limit is checked where one is set, otherwise the requested amount stands in for it.
  const std::uint64_t cpu = spec.resources.cpu_limit_millis.value_or(spec.resources.cpu_millis);
  const std::uint64_t memory = spec.resources.effective_memory_limit_mib();
  // 2^43 MiB is 2^63 bytes, one more than a signed 64-bit byte count can hold, hence the
  // comparison with >=.
  if (cpu > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      memory >= (std::uint64_t{1} << 43)) {
    return std::unexpected(
        EnvironmentError::invalid("Environment resources exceed API Server limits"));
  }
  return {};
}

// Builds the traffic section in ascending priority: public egress at 100, reserved and internal
// blocks at 200, exceptions at 300, address pools at 400. Both default actions are deny, so
// traffic that matches no rule is refused in either direction.
EnvironmentResult<json> network_input(const network::SandboxNetworkPolicy& policy) {
  const auto entries =
      policy.sandbox_cidrs.size() + policy.internal_cidrs.size() + policy.egress_allow.size();
  // Only configured entries count towards the 256. The 14 reserved blocks and the optional public
  // rule come on top, so the array can reach 271 rules.
  if (policy.sandbox_cidrs.empty() || entries > kMaxNetworkEntries) {
    return std::unexpected(EnvironmentError::invalid(
        "Environment network requires address pools and at most 256 configured rules"));
  }
  // Pools are parsed before any rule is built because each exception is compared with all of them.
  std::vector<Ipv4Net> pools;
  pools.reserve(policy.sandbox_cidrs.size());
  for (const auto& text : policy.sandbox_cidrs) {
    auto net = parse_cidr(text);
    if (!net) return std::unexpected(not_cidr());
    pools.push_back(*net);
  }

  json rules = json::array();
  if (policy.public_egress)
    rules.push_back(rule("allow", "egress", "any", cidr_peer("0.0.0.0/0"), 100));
  for (auto block : kReservedBlocks)
    rules.push_back(rule("deny", "egress", "any", cidr_peer(block), 200));
  for (const auto& text : policy.internal_cidrs) {
    auto net = parse_cidr(text);
    if (!net) return std::unexpected(not_cidr());
    rules.push_back(rule("deny", "egress", "any", cidr_peer(*net), 200));
  }
  for (const auto& allow : policy.egress_allow) {
    auto net = parse_cidr(allow.cidr);
    if (!net) return std::unexpected(not_cidr());
    for (const auto& pool : pools) {
      if (pool.contains(net->network()) || net->contains(pool.network())) {
        return std::unexpected(
            EnvironmentError::invalid("egress exception overlaps an Environment address pool"));
      }
    }
    const bool icmp = allow.protocol == network::EgressProtocol::Icmp;
    // With ports present the protocol must not be ICMP and 1 <= first <= last must hold; without
    // ports only ICMP is accepted.
    const bool ports_ok = allow.ports.has_value() ? !icmp && allow.ports->first >= 1 &&
                                                        allow.ports->first <= allow.ports->last
                                                  : icmp;
    if (!ports_ok) {
      return std::unexpected(EnvironmentError::invalid(
          "TCP/UDP exceptions require a valid port range; ICMP does not accept ports"));
    }
    json peer = cidr_peer(*net);
    if (allow.ports) {
      json range = json::object();
      range["first"] = allow.ports->first;
      range["last"] = allow.ports->last;
      peer["portRange"] = std::move(range);
    }
    rules.push_back(
        rule("allow", "egress", network::to_string(allow.protocol), std::move(peer), 300));
  }
  for (const auto& pool : pools) rules.push_back(rule("deny", "both", "any", cidr_peer(pool), 400));

  json traffic = json::object();
  traffic["ingressDefaultAction"] = "deny";
  traffic["egressDefaultAction"] = "deny";
  traffic["mode"] = "stateful";
  traffic["rules"] = std::move(rules);
  json section = json::object();
  section["schemaVersion"] = 2;
  section["traffic"] = std::move(traffic);
  return section;
}

// Writes exactly one of httpGet, tcpSocket and exec, followed by the timings. A probe whose action
// cannot be determined is returned as Invalid with that error's text.
EnvironmentResult<json> readiness_probe_input(const probes::ReadinessProbe& probe) {
  auto action = probe.action();
  if (!action) return std::unexpected(EnvironmentError::invalid(std::move(action.error())));
  json section = json::object();
  if (const auto* http = std::get_if<probes::HttpGetAction>(&*action)) {
    json a = json::object();
    a["port"] = http->port;
    a["path"] = http->path;
    section["httpGet"] = std::move(a);
  } else if (const auto* tcp = std::get_if<probes::TcpSocketAction>(&*action)) {
    json a = json::object();
    a["port"] = tcp->port;
    section["tcpSocket"] = std::move(a);
  } else {
    // The last alternative is fetched with std::get, which throws if the variant gains a further
    // type that is not handled above.
    const auto& exec = std::get<probes::ExecAction>(*action);
    json a = json::object();
    a["command"] = *exec.command;
    section["exec"] = std::move(a);
  }
  section["initialDelaySeconds"] = probe.initial_delay_seconds;
  section["periodSeconds"] = probe.period_seconds;
  section["timeoutSeconds"] = probe.timeout_seconds;
  return section;
}

// Drops the fraction but never yields 0: half a second becomes 1, and 2.9 seconds becomes 2.
std::uint64_t whole_seconds_at_least_one(base::Duration timeout) {
  return timeout.secs == 0 ? 1 : timeout.secs;
}

// All checks on the spec, identities and timeout come before the document is started; network and
// probe errors can still end it halfway, and then nothing of it is returned. The request's
// deadline_ms is not read here, so the time allowed must arrive through timeout.
EnvironmentResult<json> create_input(const CreateEnvironment& request, base::Duration timeout,
                                     const network::SandboxNetworkPolicy& policy) {
  if (auto ok = validate_execution(request.spec); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_identity(request.tenant); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_identity(request.id); !ok) return std::unexpected(ok.error());
  // The upper bound keeps the seconds within a signed 64-bit integer.
  if (timeout.is_zero() ||
      timeout.secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(EnvironmentError::invalid("invalid Environment timeout"));
  }
  // The prefix takes 4 bytes, so the bounds 5 and 260 leave a name of 1 to 256 bytes.
  if (!request.id.starts_with(kManagedPrefix) || request.id.size() < 5 || request.id.size() > 260) {
    return std::unexpected(EnvironmentError::invalid("managed Environment ID must be qor-<name>"));
  }

  const auto& spec = request.spec;
  json doc = json::object();
  doc["namespace"] = "qor";
  // The prefix moves out of the name and into the namespace field: "qor-abc" is sent as namespace
  // "qor" and name "abc".
  doc["name"] = request.id.substr(kManagedPrefix.size());
  doc["image"] = spec.image;
  doc["runtime"] = spec.isolation_runtime;
  doc["cpu"] = spec.resources.cpu_millis;
  doc["memory"] = spec.resources.memory_mib;
  // Limits are written only when set, so an absent limit stays distinguishable from a number.
  if (spec.resources.cpu_limit_millis) doc["cpu_limit"] = *spec.resources.cpu_limit_millis;
  if (spec.resources.memory_limit_mib) doc["mem_limit"] = *spec.resources.memory_limit_mib;
  // Can be constant because validate_execution has already refused specs that do not inherit the
  // image process.
  doc["inheritEntrypoint"] = true;
  json env = json::object();
  for (const auto& [key, value] : spec.env) env[key] = value;
  doc["env"] = std::move(env);

  auto network = network_input(policy);
  if (!network) return std::unexpected(network.error());
  doc["network"] = std::move(*network);

  // Distinct ports as texts, in byte order of the texts.
  std::set<std::string> ports;
  // Services that share a port give one entry. Ports 80, 443 and 8080 come out as "443", "80",
  // "8080", which keeps the list independent of the order of services.
  for (const auto& s : spec.service) ports.insert(std::to_string(s.port));
  json port_list = json::array();
  for (const auto& p : ports) port_list.push_back(p);
  doc["ports"] = std::move(port_list);

  doc["createTimeoutSeconds"] = whole_seconds_at_least_one(timeout);
  // A default policy adds no idle fields at all, and pause options appear only when the policy has
  // them.
  if (!lifecycle::is_default(spec.lifecycle)) {
    doc["idleTimeoutSeconds"] = spec.lifecycle.idle_timeout_seconds;
    doc["idleAction"] = lifecycle::to_string(spec.lifecycle.idle_action);
    if (spec.lifecycle.pause) {
      const auto& pause = *spec.lifecycle.pause;
      json retention = json::object();
      if (const auto* ttl = std::get_if<lifecycle::RetentionPolicy::Ttl>(&pause.retention.value)) {
        retention["kind"] = "ttl";
        retention["ttlSeconds"] = ttl->seconds;
      } else {
        retention["kind"] = "forever";
      }
      json options = json::object();
      options["retention"] = std::move(retention);
      options["timeoutSeconds"] = pause.timeout_seconds;
      options["storage"] = lifecycle::to_string(pause.storage);
      doc["pauseOptions"] = std::move(options);
    }
  }
  if (!spec.mounts.empty()) {
    json list = json::array();
    for (const auto& m : spec.mounts) list.push_back(mounts::to_value(m));
    doc["mounts"] = std::move(list);
  }
  if (spec.init_timeout_seconds) doc["initCallTimeoutSeconds"] = *spec.init_timeout_seconds;
  if (spec.readiness_probe) {
    auto probe = readiness_probe_input(*spec.readiness_probe);
    if (!probe) return std::unexpected(probe.error());
    doc["readinessProbe"] = std::move(*probe);
  }
  return doc;
}

// Hashes a JSON array of tenant and id, so equal inputs give the same operation id on every call,
// which a repeated request can rely on. The kind stays outside the digest as readable text and is
// not validated here.
EnvironmentResult<std::string> operation_id(std::string_view kind, std::string_view tenant,
                                            std::string_view id) {
  if (auto ok = validate_identity(tenant); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_identity(id); !ok) return std::unexpected(ok.error());
  std::string text;
  try {
    // JSON quoting keeps the boundary between the two values: tenant "a" with id "b" gives
    // ["a","b"], and a quote or comma inside a value cannot shift it.
    text = "[" + json(std::string(tenant)).dump() + "," + json(std::string(id)).dump() + "]";
  } catch (const json::exception&) {
    // Not UTF-8: the text cannot be formed.
    return std::unexpected(invalid_identity());
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "activator-" + std::string(kind) + "-" + base::hex(digest);
}

// Derives ready from the state, so the two fields cannot disagree in observations made through
// this function.
EnvironmentObservation observation(std::string_view tenant, std::string_view id,
                                   EnvironmentState state) {
  return EnvironmentObservation{std::string(id), std::string(tenant), state,
                                state == EnvironmentState::Running};
}

namespace {
// Gives a shared null for a missing key or a document that is not an object, so callers need just
// one type check. Otherwise the reference points into doc and is valid only as long as doc is.
const json& member(const json& doc, std::string_view key) {
  static const json kNull;
  if (!doc.is_object()) return kNull;
  auto it = doc.find(key);
  return it == doc.end() ? kNull : *it;
}
}  // namespace

// Accepts only the requested id together with the status "running". Anything else is
// OutcomeUnknown, because the environment may exist even though the response does not prove it.
EnvironmentResult<EnvironmentObservation> created(std::string_view tenant, std::string_view id,
                                                  const json& response) {
  const auto& env_id = member(response, "environmentId");
  const auto& status = member(response, "status");
  if (env_id.is_string() && env_id.get_ref<const std::string&>() == id && status.is_string() &&
      status.get_ref<const std::string&>() == "running") {
    return observation(tenant, id, EnvironmentState::Running);
  }
  return std::unexpected(EnvironmentError::outcome_unknown("invalid API Server create response"));
}

EnvironmentResult<EnvironmentObservation> observed(std::string_view tenant, std::string_view id,
                                                   const json& instance) {
  // Identity is settled before the status is read, so the state of another instance is never
  // reported under this id.
  const auto& got_id = member(instance, "id");
  if (!got_id.is_string() || got_id.get_ref<const std::string&>() != id) {
    return std::unexpected(EnvironmentError::unavailable("API Server instance identity mismatch"));
  }
  const auto& status = member(instance, "status");
  if (!status.is_string()) {
    return std::unexpected(EnvironmentError::unavailable("unknown API Server instance state"));
  }
  const auto& s = status.get_ref<const std::string&>();
  EnvironmentState state;
  if (s == "pending") {
    state = EnvironmentState::Pending;
  } else if (s == "running") {
    state = EnvironmentState::Running;
  } else if (s == "pausing") {
    state = EnvironmentState::Pausing;
  } else if (s == "paused") {
    // "starting" and "resuming" share one state below, so the difference between a first start and
    // a resume is lost to callers.
    state = EnvironmentState::Paused;
  } else if (s == "starting" || s == "resuming") {
    state = EnvironmentState::Starting;
  } else if (s == "failed") {
    // "deleting" has no matching state and becomes a Conflict, while an unknown status is
    // Unavailable. A new server status therefore needs its own branch here before it can be
    // observed.
    state = EnvironmentState::Failed;
  } else if (s == "deleting") {
    return std::unexpected(
        EnvironmentError::conflict("Environment is not available for Agent activation"));
  } else {
    return std::unexpected(EnvironmentError::unavailable("unknown API Server instance state"));
  }
  return observation(tenant, id, state);
}

}  // namespace qor::agent::activator::environment_request
