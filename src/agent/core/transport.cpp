#include "agent/core/transport.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace qor::agent::transport {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::expected<std::uint64_t, std::string> now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(std::string("clock precedes Unix epoch"));
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// --- URL reading --------------------------------------------------------------
// A browser-style reading of absolute URLs, reduced to what an origin check
// needs. (The API server has its own reader for its configuration; this
// library sits below it and cannot use that one.)

struct ParsedUrl {
  std::string scheme;
  std::string username;
  bool has_password = false;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;  // after dot-segment removal; "/" for an empty special path
  bool has_query = false;
  bool has_fragment = false;
};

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

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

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
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + d, 0xFFFFFFFFFFull);
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const auto last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  for (;;) {
    const auto dot = h.find('.');
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(h.substr(0, dot));
    if (!n) return std::nullopt;
    parts[count++] = *n;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 255) return std::nullopt;
  }
  if (parts[count - 1] >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t address = parts[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += parts[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    const std::string inner(input.substr(1, input.size() - 2));
    in6_addr addr{};
    if (inet_pton(AF_INET6, inner.c_str(), &addr) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &addr, text, sizeof text);
    return "[" + std::string(text) + "]";
  }
  if (!special) {
    for (char c : input) {
      if (c == '\0' || std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        return std::nullopt;
      }
    }
    return std::string(input);
  }
  std::string domain = percent_decode(input);
  for (char& c : domain) c = lower(c);
  if (domain.empty()) return std::nullopt;
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool is_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_dot_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string d = percent_decode(s);
  return d == ".." && (s == ".." || s.size() > 2);
}

// Path segments with "." and ".." resolved, as a browser serialises them.
std::string normalise_path(std::string_view path, bool special) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!path.empty() && (path[0] == '/' || (special && path[0] == '\\'))) start = 1;
  std::string_view rest = path.substr(start);
  for (;;) {
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != '/' && !(special && rest[end] == '\\')) ++end;
    const auto segment = rest.substr(0, end);
    const bool last = end == rest.size();
    if (is_dot_dot(segment)) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(segment)) {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(segment);
    }
    if (last) break;
    rest.remove_prefix(end + 1);
  }
  std::string joined;
  for (const auto& s : out) joined += "/" + s;
  return joined.empty() ? "/" : joined;
}

std::optional<ParsedUrl> parse_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }
  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  ParsedUrl url;
  for (std::size_t k = 0; k < i; ++k) url.scheme.push_back(lower(text[k]));
  std::string_view rest = std::string_view(text).substr(i + 1);
  const bool special = is_special(url.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Query and fragment come off the end first.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (!has_authority) {
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      url.has_query = true;
      rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
  }
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?') ++end;
  std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  if (auto q = path.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    path = path.substr(0, q);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    url.has_password = colon != std::string_view::npos && colon + 1 < userinfo.size();
  }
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
    if (special && url.scheme != "file") return std::nullopt;
    if (!url.username.empty() || url.has_password || (port_text && !port_text->empty())) {
      return std::nullopt;
    }
    url.host = std::string();
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
  }
  if (port_text && !port_text->empty()) {
    std::uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (default_port(url.scheme) != static_cast<std::uint16_t>(port)) {
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  url.path = special ? normalise_path(path, special) : std::string(path);
  return url;
}

}  // namespace

std::expected<std::uint64_t, std::string> capped_deadline(std::optional<std::uint64_t> cap,
                                                          Timeout timeout) {
  auto now = now_millis();
  if (!now) return now;
  std::uint64_t deadline = kMax;
  const std::uint64_t sub = timeout.nanos / 1'000'000u;
  if (timeout.seconds <= (kMax - sub) / 1000) {
    const std::uint64_t timeout_ms = timeout.seconds * 1000 + sub;
    deadline = timeout_ms > kMax - *now ? kMax : *now + timeout_ms;
  }
  if (cap && deadline >= *cap) return *cap;
  return deadline;
}

std::expected<std::chrono::milliseconds, std::string> remaining_time(std::uint64_t deadline_ms) {
  auto now = now_millis();
  if (!now) return std::unexpected(std::move(now.error()));
  if (deadline_ms <= *now) return std::chrono::milliseconds::zero();
  const std::uint64_t left = deadline_ms - *now;
  const auto max = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(left, max)));
}

std::string ServiceUrl::serialize() const { return origin() + "/"; }

std::string ServiceUrl::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<ServiceUrl, std::string> service_origin(std::string_view url, bool allow_plaintext) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(std::string("invalid service URL"));
  const bool scheme_ok = parsed->scheme == "https" || (allow_plaintext && parsed->scheme == "http");
  if (!scheme_ok || !parsed->host || parsed->host->empty() || !parsed->username.empty() ||
      parsed->has_password || parsed->path != "/" || parsed->has_query || parsed->has_fragment) {
    return std::unexpected(
        std::string("service URL must be a permitted HTTP(S) origin without credentials"));
  }
  return ServiceUrl{parsed->scheme, std::move(*parsed->host), parsed->port};
}

Check validate_service_token(std::string_view token) {
  if (token.size() < 32 || token.find_first_of("\r\n") != std::string_view::npos) {
    return fail("service token must contain at least 32 bytes and no newlines");
  }
  return {};
}

}  // namespace qor::agent::transport
