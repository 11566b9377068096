#include "agent/api/target.hpp"

#include <vector>

#include "agent/core/identity.hpp"
#include "base/percent.hpp"
#include "core/unicode.hpp"

namespace qor::agent_api::target {

namespace {

constexpr std::string_view kUrnMessage = "target must be an QOR instance, template or binding URN";
constexpr std::string_view kSelectMessage = "SSH username must select instance or target";
constexpr std::string_view kOptionMessage = "invalid or duplicate SSH route option";
constexpr std::size_t kTargetUserLimit = 4096;
constexpr std::size_t kInstanceUserLimit = 1024;
constexpr std::size_t kLegacyFieldLimit = 256;

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Unsigned 16-bit decimal with one optional leading "+", nonzero.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string encode(std::string_view segment) {
  return base::form_urlencode(segment, base::FormSpace::Escaped);
}

std::expected<std::string, std::string> decode_bytes(std::string_view segment) {
  auto out = base::percent_decode_strict(segment);
  if (!out) return std::unexpected(std::string("invalid percent escape"));
  if (!core::unicode::is_valid_utf8(*out)) {
    return std::unexpected(std::string("target must be valid UTF-8"));
  }
  return std::move(*out);
}

std::expected<std::string, std::string> decode(std::string_view segment) {
  auto value = decode_bytes(segment);
  if (!value) return value;
  if (auto ok = agent::identifier(*value, "target segment"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return value;
}

std::expected<std::string, std::string> legacy_field(std::string_view segment) {
  auto value = decode(segment);
  if (!value) return value;
  if (value->size() > kLegacyFieldLimit) {
    return std::unexpected(std::string("SSH route field exceeds 256 bytes"));
  }
  return value;
}

std::expected<Target, std::string> parse_target(std::string_view text) {
  const auto parts = split(text, ':');
  const auto fail = [] { return std::unexpected(std::string(kUrnMessage)); };
  if (parts.size() < 4 || parts.size() > 6 || parts[0] != "urn" || parts[1] != "qor") return fail();
  const std::string_view kind = parts[2];
  if (parts.size() == 4 && kind == "instance") {
    auto id = decode(parts[3]);
    if (!id) return std::unexpected(std::move(id.error()));
    return Instance{std::move(*id)};
  }
  if (parts.size() == 5 && kind == "template") {
    auto name = decode(parts[3]);
    if (!name) return std::unexpected(std::move(name.error()));
    auto version = decode(parts[4]);
    if (!version) return std::unexpected(std::move(version.error()));
    return TemplateTarget{std::move(*name), std::move(*version)};
  }
  if (parts.size() == 6 && kind == "binding") {
    auto name = decode(parts[3]);
    if (!name) return std::unexpected(std::move(name.error()));
    auto version = decode(parts[4]);
    if (!version) return std::unexpected(std::move(version.error()));
    auto id = decode(parts[5]);
    if (!id) return std::unexpected(std::move(id.error()));
    return BindingTarget{std::move(*name), std::move(*version), std::move(*id)};
  }
  return fail();
}

std::string to_string(const Target& target) {
  struct Writer {
    std::string operator()(const Instance& t) const { return "urn:qor:instance:" + encode(t.id); }
    std::string operator()(const TemplateTarget& t) const {
      return "urn:qor:template:" + encode(t.template_name) + ":" + encode(t.version);
    }
    std::string operator()(const BindingTarget& t) const {
      return "urn:qor:binding:" + encode(t.template_name) + ":" + encode(t.version) + ":" +
             encode(t.binding_id);
    }
  };
  return std::visit(Writer{}, target);
}

std::expected<SshRoute, std::string> parse_ssh_route(std::string_view user) {
  if (user.size() > kTargetUserLimit) {
    return std::unexpected(std::string("SSH route username is too long"));
  }
  const auto parts = split(user, ':');
  if (parts.size() < 3) return std::unexpected(std::string(kSelectMessage));
  SshRoute route;
  if (parts[0] == "qor" && parts[1] == "target") {
    auto urn = decode_bytes(parts[2]);
    if (!urn) return std::unexpected(std::move(urn.error()));
    auto target = parse_target(*urn);
    if (!target) return std::unexpected(std::move(target.error()));
    route.target = std::move(*target);
  } else if (parts[0] == "vq" && parts[1] == "instance" && user.size() <= kInstanceUserLimit) {
    auto id = legacy_field(parts[2]);
    if (!id) return std::unexpected(std::move(id.error()));
    route.target = Instance{std::move(*id)};
  } else {
    return std::unexpected(std::string(kSelectMessage));
  }
  for (std::size_t i = 3; i < parts.size(); ++i) {
    auto option = legacy_field(parts[i]);
    if (!option) return std::unexpected(std::move(option.error()));
    const std::string_view text = *option;
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) return std::unexpected(std::string(kOptionMessage));
    const auto key = text.substr(0, eq);
    const auto value = text.substr(eq + 1);
    if (key == "port" && !route.port) {
      auto port = parse_port(value);
      if (!port) return std::unexpected(std::string("invalid SSH port"));
      route.port = *port;
    } else if (key == "trace" && !route.trace) {
      if (auto ok = agent::identifier(value, "SSH trace"); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      route.trace = std::string(value);
    } else {
      return std::unexpected(std::string(kOptionMessage));
    }
  }
  return route;
}

}  // namespace qor::agent_api::target
