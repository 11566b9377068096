#include "base/web_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "base/percent.hpp"

namespace qor::base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One IPv4 part: decimal, "0x" hexadecimal or "0" octal. nullopt when it is
// not a number at all.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: out of range anyway
  }
  return value;
}

// Whether the host's last label is a number, which makes it an IPv4 host.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

[[nodiscard]] std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::string_view h = host;
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    auto dot = h.find('.');
    auto part = h.substr(0, dot);
    if (count == 4) return std::unexpected(std::string("invalid IPv4 address"));
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string("invalid IPv4 address"));
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  }
  const std::uint64_t limit = 1ull << (8 * (5 - count));
  if (parts[count - 1] >= limit) return std::unexpected(std::string("invalid IPv4 address"));
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

[[nodiscard]] std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    std::string inner(input.substr(1, input.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) {
      return std::unexpected(std::string("invalid IPv6 address"));
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &addr, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  if (!special) {
    // Opaque host: only forbidden host code points are refused.
    for (char c : input) {
      if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == '\0') {
        return std::unexpected(std::string("invalid domain character"));
      }
    }
    return std::string(input);
  }
  std::string domain = base::percent_decode(input);
  for (char& c : domain) c = lower(c);
  if (domain.empty()) return std::unexpected(std::string("empty host"));
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

}  // namespace

std::expected<WebUrl, std::string> parse_web_url(std::string_view raw) {
  // Trim C0 controls and spaces, drop tabs and newlines anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  const std::string relative = "relative URL without a base";

  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return std::unexpected(relative);
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::unexpected(relative);

  WebUrl url;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(text[k]));
  std::string_view rest = std::string_view(text).substr(i + 1);
  const bool special = is_special(url.scheme);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    // Special schemes take an authority after any run of slashes.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) {
    url.rest = std::string(rest);
    return url;
  }

  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  url.rest = std::string(rest.substr(end));

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      auto password = userinfo.substr(colon + 1);
      if (!password.empty()) url.password = std::string(password);
    }
  }

  // Split host and port; a colon inside brackets belongs to the host.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      host_text = authority.substr(0, k);
      port_text = authority.substr(k + 1);
      break;
    }
  }
  if (host_text.empty()) {
    if (special && url.scheme != "file") return std::unexpected(std::string("empty host"));
    if (!url.username.empty() || url.password || (port_text && !port_text->empty())) {
      return std::unexpected(std::string("empty host"));
    }
    url.host = std::string();
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  }
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  return url;
}

}  // namespace qor::base
