#pragma once
// What a caller reaches through the ingress: one environment instance, a
// template version (a new binding is made for it) or one existing binding,
// written as a URN of percent-encoded segments; and the SSH user name that
// carries such a target with an optional port and trace text. Pure functions,
// no state. Failures are plain texts that the caller wraps in its own error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qor::agent_api::target {

struct Instance {
  std::string id;
  bool operator==(const Instance&) const = default;
};

struct TemplateTarget {
  std::string template_name;
  std::string version;
  bool operator==(const TemplateTarget&) const = default;
};

struct BindingTarget {
  std::string template_name;
  std::string version;
  std::string binding_id;
  bool operator==(const BindingTarget&) const = default;
};

// Every field holds the decoded segment, which passes the identity rule.
using Target = std::variant<Instance, TemplateTarget, BindingTarget>;

struct SshRoute {
  Target target;
  std::optional<std::uint16_t> port;  // 1..65535, from the "port" option
  std::optional<std::string> trace;   // from the "trace" option
  bool operator==(const SshRoute&) const = default;
};

// "urn:qor:instance:{id}", "urn:qor:template:{template}:{version}" or
// "urn:qor:binding:{template}:{version}:{binding_id}".
[[nodiscard]] std::expected<Target, std::string> parse_target(std::string_view text);
// The URN form, every field percent-encoded.
std::string to_string(const Target& target);

// "qor:target:{encoded URN}[:option]..." (at most 4096 bytes) or
// "vq:instance:{encoded id}[:option]..." (at most 1024 bytes); options
// "port=N" and "trace=text", each at most once.
[[nodiscard]] std::expected<SshRoute, std::string> parse_ssh_route(std::string_view user);

// Form-urlencoded bytes with "%20" for a space: A-Z a-z 0-9 * - . _ stay,
// every other byte becomes %XX (upper-case hex).
std::string encode(std::string_view segment);
// Percent-decoding ("+" stays "+"), then a UTF-8 check.
[[nodiscard]] std::expected<std::string, std::string> decode_bytes(std::string_view segment);
// decode_bytes, then the identity rule with the label "target segment".
[[nodiscard]] std::expected<std::string, std::string> decode(std::string_view segment);
// decode, then at most 256 bytes.
[[nodiscard]] std::expected<std::string, std::string> legacy_field(std::string_view segment);

}  // namespace qor::agent_api::target
