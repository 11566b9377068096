/*
 * Checks that scheduling policies are well formed and tests node labels against them. Validation
 * descends from SchedulingPolicy::validate through groups, selectors and peer terms to the shared
 * key checks, and the first error ends the walk. Matching is a separate path: node_eligible adds
 * the node's id to a copy of its labels, then node selectors and placement groups both go through
 * LabelSelector::matches and requirement_holds. Matching never validates, so it has to give an
 * answer for malformed operands too. parse_label_integer serves both paths, which keeps them
 * agreed on what counts as an integer.
 */
#include "core/scheduling.hpp"

#include <algorithm>
#include <charconv>

#include "core/unicode.hpp"

namespace qor::core::scheduling {

namespace {

constexpr const char* kEmptyKey = "empty identity or label key";
constexpr const char* kBadOperands = "invalid label selector operands";
// The limits in this text and in kTooManyGroups are written out by hand; changing
// kMaxPlacementGroupTerms or kMaxPlacementGroups means editing them as well.
constexpr const char* kGroupTerms = "placement group requires 1..256 terms";
constexpr const char* kZeroWeight = "preference weight must be positive";
constexpr const char* kBadDevice = "invalid or duplicate device request";
constexpr const char* kTooManyGroups = "at most 8 placement groups";
constexpr const char* kTopology = "topology max_skew and min_domains must be positive";

[[nodiscard]] Result<void> fail(const char* message) {
  return std::unexpected(Error::invalid(message));
}

// An absent key fails In, Exists, Gt and Lt but satisfies NotIn and DoesNotExist.
bool requirement_holds(const LabelRequirement& req, const LabelMap& labels) noexcept {
  const auto it = labels.find(req.key);
  const bool present = it != labels.end();
  switch (req.op) {
    case LabelOperator::In:
      return present && std::ranges::find(req.values, it->second) != req.values.end();
    case LabelOperator::NotIn:
      return !present || std::ranges::find(req.values, it->second) == req.values.end();
    case LabelOperator::Exists:
      return present;
    case LabelOperator::DoesNotExist:
      return !present;
    case LabelOperator::Gt:
    case LabelOperator::Lt: {
      // Keeps front() off an empty vector, since a selector may be matched without having been
      // validated.
      if (!present || req.values.empty()) return false;
      const auto label = parse_label_integer(it->second);
      const auto operand = parse_label_integer(req.values.front());
      if (!label || !operand) return false;
      // Compared as numbers, not text: label "10" satisfies Gt "9", although it sorts before it as
      // a string.
      return req.op == LabelOperator::Gt ? *label > *operand : *label < *operand;
    }
  }
  return false;
}

// In and NotIn need at least one value, the existence tests none, and Gt and Lt exactly one that
// parses as an integer.
bool operands_fit(const LabelRequirement& req) noexcept {
  switch (req.op) {
    case LabelOperator::In:
    case LabelOperator::NotIn:
      return !req.values.empty();
    case LabelOperator::Exists:
    case LabelOperator::DoesNotExist:
      return req.values.empty();
    case LabelOperator::Gt:
    case LabelOperator::Lt:
      return req.values.size() == 1 && parse_label_integer(req.values.front()).has_value();
  }
  return false;
}

[[nodiscard]] Result<void> validate_weighted_selector(const WeightedSelector& entry) {
  if (auto r = entry.selector.validate(); !r) return r;
  if (entry.weight == 0) return fail(kZeroWeight);
  return {};
}

[[nodiscard]] Result<void> validate_weighted_peer(const WeightedPeer& entry) {
  if (auto r = entry.term.validate(); !r) return r;
  if (entry.weight == 0) return fail(kZeroWeight);
  return {};
}

// Weights play no part here; one matching term is enough, and a group without terms matches
// nothing.
bool any_term_matches(const PlacementGroup& group, const LabelMap& labels) noexcept {
  return std::ranges::any_of(
      group.terms, [&](const WeightedSelector& term) { return term.selector.matches(labels); });
}

}  // namespace

// The sign is stripped by hand because from_chars accepts no "+" and no "-" for an unsigned type.
std::optional<std::int64_t> parse_label_integer(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Also refuses a lone sign and a second one: "+-5" arrives here as "-5", whose "-" is not a
  // digit.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Parse the magnitude as unsigned so that -9223372036854775808 fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = 9223372036854775807ULL;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // The magnitude 9223372036854775808 does not fit a signed 64-bit integer, so the minimum is
    // returned directly instead of by negating a cast.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Result<void> nonempty(std::string_view value) {
  if (unicode::is_blank(value)) return fail(kEmptyKey);
  return {};
}

Result<void> validate_labels(const LabelMap& labels) {
  for (const auto& [key, value] : labels) {
    if (auto r = nonempty(key); !r) return r;
  }
  return {};
}

Result<void> validate_requests(const std::vector<DeviceRequest>& requests) {
  // Lists are short; a linear scan of the requests before this one keeps the
  // "absent model is a value of its own" rule obvious.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& req = requests[i];
    if (req.count == 0) return fail(kBadDevice);
    // An absent model passes, while a present one of only white space is refused.
    if (req.model && unicode::is_blank(*req.model)) return fail(kBadDevice);
    for (std::size_t j = 0; j < i; ++j) {
      // Two absent models compare equal, so two Gpu requests without a model are duplicates; one
      // without and one with a model are not.
      if (requests[j].kind == req.kind && requests[j].model == req.model) return fail(kBadDevice);
    }
  }
  return {};
}

// Pairs and expressions must all hold, so adding either can only narrow the match.
bool LabelSelector::matches(const LabelMap& labels) const noexcept {
  for (const auto& [key, value] : match_labels) {
    const auto it = labels.find(key);
    if (it == labels.end() || it->second != value) return false;
  }
  return std::ranges::all_of(
      expressions, [&](const LabelRequirement& req) { return requirement_holds(req, labels); });
}

Result<void> LabelSelector::validate() const {
  if (auto r = validate_labels(match_labels); !r) return r;
  for (const auto& req : expressions) {
    if (auto r = nonempty(req.key); !r) return r;
    if (!operands_fit(req)) return fail(kBadOperands);
  }
  return {};
}

Result<void> PlacementGroup::validate() const {
  if (terms.empty() || terms.size() > kMaxPlacementGroupTerms) return fail(kGroupTerms);
  for (const auto& term : terms) {
    if (auto r = validate_weighted_selector(term); !r) return r;
  }
  return {};
}

// An empty tenant list is accepted; only blank entries in it are refused.
Result<void> PeerTerm::validate() const {
  if (auto r = selector.validate(); !r) return r;
  if (auto r = nonempty(topology_key); !r) return r;
  for (const auto& tenant : tenants) {
    if (auto r = nonempty(tenant); !r) return r;
  }
  return {};
}

Result<void> SchedulingPolicy::validate() const {
  // Counted before anything else, so a ninth group is reported even when an
  // earlier group is invalid too.
  if (placement_groups.size() > kMaxPlacementGroups) return fail(kTooManyGroups);
  for (const auto& group : placement_groups) {
    if (auto r = group.validate(); !r) return r;
  }
  if (auto r = validate_labels(labels); !r) return r;
  if (auto r = validate_requests(devices); !r) return r;
  for (const auto& selector : required_node) {
    if (auto r = selector.validate(); !r) return r;
  }
  for (const auto& entry : preferred_node) {
    if (auto r = validate_weighted_selector(entry); !r) return r;
  }
  // Iterates over pointers so that neither vector is copied into the initializer list.
  for (const auto* terms : {&required_affinity, &required_anti_affinity}) {
    for (const auto& term : *terms) {
      if (auto r = term.validate(); !r) return r;
    }
  }
  for (const auto* entries : {&preferred_affinity, &preferred_anti_affinity}) {
    for (const auto& entry : *entries) {
      if (auto r = validate_weighted_peer(entry); !r) return r;
    }
  }
  for (const auto& spread : topology_spread) {
    if (auto r = nonempty(spread.topology_key); !r) return r;
    if (auto r = spread.selector.validate(); !r) return r;
    if (spread.max_skew == 0 || spread.min_domains == 0) return fail(kTopology);
  }
  return {};
}

bool SchedulingPolicy::matches_node(const LabelMap& node_labels) const noexcept {
  if (required_node.empty()) return true;
  return std::ranges::any_of(
      required_node, [&](const LabelSelector& selector) { return selector.matches(node_labels); });
}

bool SchedulingPolicy::node_eligible(std::string_view node_id, const LabelMap& node_labels) const {
  LabelMap labels = node_labels;
  // Overwrites an entry the node already carries under this key, so selectors see the id passed by
  // the caller.
  labels.insert_or_assign(std::string(kNodeIdLabel), std::string(node_id));
  if (!matches_node(labels)) return false;
  for (const auto& group : placement_groups) {
    // Preferred groups and those of target Second never make a node ineligible here.
    if (!group.required || group.target != PlacementTarget::First) continue;
    // Rejects when the match result equals anti: a matching anti group (true, true) or an
    // unmatched ordinary group (false, false).
    if (any_term_matches(group, labels) == group.anti) return false;
  }
  return true;
}

}  // namespace qor::core::scheduling
