/*
 * Turns the JSON network object into a validated domain policy. network_policy lets the schema
 * tables fill plain structs of strings and numbers, translate picks the legacy or version 2 form,
 * and the domain type's validate has the last say. Words such as "allow" stay text while reading
 * and become enumerators during translation, so a misspelt word gets its own refusal while a wrong
 * JSON type gets the general one. The tables build on one another and stand innermost first.
 */
#include "apiserver/contract/network.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apiserver/contract/values.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

namespace ce = core::execution;

// The network object as written; every member defaults, unknown keys are
// ignored at every level, and null is accepted only for the optional
// sub-objects.
struct PortRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};
struct Peer {
  std::string address;
  std::uint32_t port = 0;
  std::string cidr;
  std::string domain;
  std::optional<PortRange> port_range;
};
struct Rule {
  std::string action;
  std::string direction;
  std::string protocol;
  Peer peer;
  std::uint32_t environment_port = 0;
  std::optional<PortRange> environment_port_range;
  std::uint32_t priority = 0;
};
struct Traffic {
  std::string ingress_default_action;
  std::string egress_default_action;
  std::vector<Rule> rules;
  std::string mode;
};
struct DnsRule {
  std::string action;
  std::string pattern;
};
struct Dns {
  std::string default_action;
  std::vector<DnsRule> rules;
};
// A schema_version of 0 means absent or written as 0; translate treats the two alike.
struct Network {
  bool block_network = false;
  std::vector<std::string> dns_blacklist;
  std::uint32_t schema_version = 0;
  std::optional<Traffic> traffic;
  std::optional<Dns> dns;
};

// Shared by a peer's portRange and a rule's environmentPortRange. Naming one bound leaves the
// other at 0, and the order of the two is not checked while reading.
const json::Struct<PortRange> kPortRange{
    "PortRange",
    json::UnknownKeys::Skip,
    {json::defaulted("first", &PortRange::first), json::defaulted("last", &PortRange::last)}};

const json::Struct<Peer> kPeer{
    "Peer",
    json::UnknownKeys::Skip,
    {
        json::defaulted("address", &Peer::address),
        json::defaulted("port", &Peer::port),
        json::defaulted("cidr", &Peer::cidr),
        json::defaulted("domain", &Peer::domain),
        json::defaulted("portRange", &Peer::port_range, json::nullable(kPortRange)),
    }};

const json::Struct<Rule> kRule{
    "Rule",
    json::UnknownKeys::Skip,
    {
        json::defaulted("action", &Rule::action),
        json::defaulted("direction", &Rule::direction),
        json::defaulted("protocol", &Rule::protocol),
        json::defaulted("peer", &Rule::peer, kPeer),
        json::defaulted("environmentPort", &Rule::environment_port),
        json::defaulted("environmentPortRange", &Rule::environment_port_range,
                        json::nullable(kPortRange)),
        json::defaulted("priority", &Rule::priority),
    }};

// Appends elements until at_end reports the closing bracket. The Rule is made anew in each round,
// so a key absent from one element takes its default and not the value of the element before it.
// On a failure the rules read so far remain in `out`, so the caller must go by the status.
json::Status read_rules(json::Reader& r, std::vector<Rule>& out) {
  if (auto s = json::detail::begin(r, json::TokenKind::BeginArray, "a sequence"); !s) return s;
  for (;;) {
    auto done = json::detail::at_end(r, json::TokenKind::EndArray);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    Rule rule;
    if (auto s = kRule.read(r, rule); !s) return s;
    out.push_back(std::move(rule));
  }
}

const json::Struct<Traffic> kTraffic{
    "Traffic",
    json::UnknownKeys::Skip,
    {
        json::defaulted("ingressDefaultAction", &Traffic::ingress_default_action),
        json::defaulted("egressDefaultAction", &Traffic::egress_default_action),
        json::defaulted("rules", &Traffic::rules, read_rules),
        json::defaulted("mode", &Traffic::mode),
    }};

const json::Struct<DnsRule> kDnsRule{
    "DnsRule",
    json::UnknownKeys::Skip,
    {json::defaulted("action", &DnsRule::action), json::defaulted("pattern", &DnsRule::pattern)}};

// Same loop as read_rules. An absent action stays an empty string here and is refused later, in
// dns_policy.
json::Status read_dns_rules(json::Reader& r, std::vector<DnsRule>& out) {
  if (auto s = json::detail::begin(r, json::TokenKind::BeginArray, "a sequence"); !s) return s;
  for (;;) {
    auto done = json::detail::at_end(r, json::TokenKind::EndArray);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    DnsRule rule;
    if (auto s = kDnsRule.read(r, rule); !s) return s;
    out.push_back(std::move(rule));
  }
}

const json::Struct<Dns> kDns{"Dns",
                             json::UnknownKeys::Skip,
                             {json::defaulted("defaultAction", &Dns::default_action),
                              json::defaulted("rules", &Dns::rules, read_dns_rules)}};

const json::Struct<Network> kNetwork{
    "Network",
    json::UnknownKeys::Skip,
    {
        json::defaulted("blockNetwork", &Network::block_network),
        json::defaulted("dnsBlacklist", &Network::dns_blacklist),
        json::defaulted("schemaVersion", &Network::schema_version),
        json::defaulted("traffic", &Network::traffic, json::nullable(kTraffic)),
        json::defaulted("dns", &Network::dns, json::nullable(kDns)),
    }};

// The position of `text` among `words` as the enumeration E.
template <class E, std::size_t N>
StatusOr<E> word(std::string_view text, const std::array<std::string_view, N>& words,
                 const char* refusal) {
  // The index itself becomes the enumerator, so a word list must follow the order of its enum
  // exactly: in {"allow", "deny"}, "deny" is index 1 and becomes the enumerator with value 1.
  // Reordering either side alone still compiles but maps words to the wrong meaning. The
  // comparison is exact, so "Allow" is refused.
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(invalid(refusal));
}

// An absent range stays absent instead of turning into 0 to 0; the bounds are carried over as
// written.
std::optional<ce::PortRange> port_range(const std::optional<PortRange>& range) {
  if (!range) return std::nullopt;
  return ce::PortRange{range->first, range->last};
}

// The schema gives both default actions and the mode an empty default, but no word list contains
// an empty string, so in effect they must be written: "traffic": {} is refused with "invalid
// network action". The first refusal ends the translation, and nothing partial is returned.
StatusOr<ce::TrafficPolicy> traffic_policy(Traffic traffic) {
  ce::TrafficPolicy out;
  auto ingress = network_action(traffic.ingress_default_action);
  if (!ingress) return std::unexpected(std::move(ingress.error()));
  auto egress = network_action(traffic.egress_default_action);
  if (!egress) return std::unexpected(std::move(egress.error()));
  out.ingress_default_action = *ingress;
  out.egress_default_action = *egress;
  out.rules.reserve(traffic.rules.size());
  // A rule's action, direction and protocol must also be written, for the same reason as the
  // defaults above.
  for (auto& rule : traffic.rules) {
    auto action = network_action(rule.action);
    if (!action) return std::unexpected(std::move(action.error()));
    auto direction = network_direction(rule.direction);
    if (!direction) return std::unexpected(std::move(direction.error()));
    auto protocol = network_protocol(rule.protocol);
    if (!protocol) return std::unexpected(std::move(protocol.error()));
    // Addresses, ports, ranges and priority are passed on without judgement; network_policy has
    // the finished policy validated afterwards. The strings can be moved out because `traffic` was
    // taken by value.
    out.rules.push_back(ce::NetworkRule{
        .action = *action,
        .direction = *direction,
        .protocol = *protocol,
        .peer = ce::NetworkPeer{.address = std::move(rule.peer.address),
                                .cidr = std::move(rule.peer.cidr),
                                .domain = std::move(rule.peer.domain),
                                .port = rule.peer.port,
                                .port_range = port_range(rule.peer.port_range)},
        .environment_port = rule.environment_port,
        .environment_port_range = port_range(rule.environment_port_range),
        .priority = rule.priority,
    });
  }
  // Looked up after the rules, so a request with both a bad rule and a bad mode is told about the
  // rule.
  static constexpr std::array<std::string_view, 2> kModes = {"stateless", "stateful"};
  auto mode = word<ce::TrafficMode>(traffic.mode, kModes, "invalid traffic policy mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  out.mode = *mode;
  return out;
}

// As in traffic_policy, the default action and every rule's action must be written out. Patterns
// are moved over unchecked and keep their order.
StatusOr<ce::DnsPolicy> dns_policy(Dns dns) {
  ce::DnsPolicy out;
  auto action = network_action(dns.default_action);
  if (!action) return std::unexpected(std::move(action.error()));
  out.default_action = *action;
  out.rules.reserve(dns.rules.size());
  for (auto& rule : dns.rules) {
    auto rule_action = network_action(rule.action);
    if (!rule_action) return std::unexpected(std::move(rule_action.error()));
    out.rules.push_back(ce::DnsRule{*rule_action, std::move(rule.pattern)});
  }
  return out;
}

// The policy a successfully read network object describes, before validation.
StatusOr<ce::NetworkPolicy> translate(Network network) {
  // The forms are tried in a fixed order: blockNetwork, then dnsBlacklist, then schema version 2.
  // Each shorthand returns as soon as its policy is built, so the version test below applies only
  // when neither is in use.
  ce::NetworkPolicy policy;
  if (network.block_network) {
    if (!network.dns_blacklist.empty() || network.schema_version != 0) {
      return std::unexpected(invalid("legacy network policies cannot be combined"));
    }
    // Deny in both directions with no rules leaves no exception. The DNS part stays unset, since
    // the shorthand speaks of traffic alone.
    policy.traffic = ce::TrafficPolicy{.ingress_default_action = ce::NetworkAction::Deny,
                                       .egress_default_action = ce::NetworkAction::Deny,
                                       .rules = {},
                                       .mode = ce::TrafficMode::Stateful};
    return policy;
  }
  // A list of two patterns becomes default Allow plus two Deny rules in the order written. Traffic
  // stays unset, so this shorthand sets no default action for connections.
  if (!network.dns_blacklist.empty()) {
    auto& dns = policy.dns.emplace();
    dns.default_action = ce::NetworkAction::Allow;
    dns.rules.reserve(network.dns_blacklist.size());
    for (auto& pattern : network.dns_blacklist) {
      dns.rules.push_back(ce::DnsRule{ce::NetworkAction::Deny, std::move(pattern)});
    }
    return policy;
  }
  // An object that has members but uses no shorthand must name its version. {"blockNetwork":
  // false} arrives here with version 0 and is refused, although {} would have meant no policy.
  if (network.schema_version != 2) {
    return std::unexpected(invalid("network schemaVersion must be 2"));
  }
  // Both parts are optional, and one left out stays unset in the policy rather than being filled
  // with a default. Traffic goes first, so its refusal hides one in dns.
  if (network.traffic) {
    auto traffic = traffic_policy(std::move(*network.traffic));
    if (!traffic) return std::unexpected(std::move(traffic.error()));
    policy.traffic = std::move(*traffic);
  }
  if (network.dns) {
    auto dns = dns_policy(std::move(*network.dns));
    if (!dns) return std::unexpected(std::move(dns.error()));
    policy.dns = std::move(*dns);
  }
  return policy;
}

}  // namespace

// The word order here, and in the two lists below, must match the enumerators' values; see word().
StatusOr<ce::NetworkAction> network_action(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kWords = {"allow", "deny"};
  return word<ce::NetworkAction>(text, kWords, "invalid network action");
}

StatusOr<ce::NetworkDirection> network_direction(std::string_view text) {
  static constexpr std::array<std::string_view, 3> kWords = {"ingress", "egress", "both"};
  return word<ce::NetworkDirection>(text, kWords, "invalid network direction");
}

StatusOr<ce::NetworkProtocol> network_protocol(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kWords = {"any", "tcp", "udp", "icmp"};
  return word<ce::NetworkProtocol>(text, kWords, "invalid network protocol");
}

// "No policy" is a success holding nullopt, so callers must test the status and then the optional.
// Null and {} have to be caught before the read, because an empty object would otherwise reach
// translate with version 0 and be refused.
StatusOr<std::optional<ce::NetworkPolicy>> network_policy(const nlohmann::json& value) {
  if (value.is_null() || values::empty_object(value)) return std::nullopt;
  // The reader's detailed error is replaced by one general message; refusals from translate keep
  // their own text.
  auto network = json::from_value<Network>(value, kNetwork);
  if (!network) return std::unexpected(invalid("invalid network policy"));
  auto policy = translate(std::move(*network));
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (auto valid = policy->validate(); !valid) return std::unexpected(refused(valid.error()));
  return std::optional<ce::NetworkPolicy>(std::move(*policy));
}

}  // namespace qor::apiserver::contract
