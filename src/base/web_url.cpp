#include "base/web_url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/percent.hpp"
#include "base/uri.hpp"
#include "base/utf8.hpp"

namespace qor::base {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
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

// Lower case of the letters a host name is commonly written in: ASCII,
// Latin-1, Latin Extended-A, Greek and Cyrillic; fullwidth ASCII forms become
// ASCII and the ideographic and fullwidth full stops become ".".
char32_t map_domain_code_point(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) c = c - 0xFF01 + 0x21;  // fullwidth ASCII
  if (c == 0x3002 || c == 0xFF0E || c == 0xFF61) return U'.';
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c | 1;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c == 0x178) return 0xFF;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  return c;
}

// The Punycode form of one label (the Bootstring parameters of IDNA); false
// when the label is too long to encode.
bool punycode(const std::u32string& label, std::string& out) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::uint32_t handled = 0;
  for (char32_t c : label) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++handled;
    }
  }
  const std::uint32_t basic = handled;
  if (basic > 0) out.push_back('-');
  std::uint64_t n = 0x80, delta = 0;
  std::uint32_t bias = 72;
  while (handled < label.size()) {
    std::uint64_t m = 0x110000;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    if (delta > 0xFFFFFFFFu) return false;
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta > 0xFFFFFFFFu) return false;
      if (c != n) continue;
      std::uint32_t q = static_cast<std::uint32_t>(delta);
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

// A domain with non-ASCII characters in its ASCII form: letters mapped to
// lower case (see map_domain_code_point) and every label that is not plain
// ASCII written as "xn--" and its Punycode. Ill-formed UTF-8, control
// characters and U+FFFD are refused. Full Unicode normalisation is not done.
[[nodiscard]] std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  const std::string refused = "invalid international domain name";
  std::string out;
  std::u32string label;
  bool ascii_label = true;
  auto flush = [&]() -> bool {
    if (ascii_label) {
      for (char32_t c : label) out.push_back(static_cast<char>(c));
    } else {
      out += "xn--";
      if (!punycode(label, out)) return false;
    }
    label.clear();
    ascii_label = true;
    return true;
  };
  while (!domain.empty()) {
    const auto decoded = utf8::decode_first(domain);
    if (!decoded.valid) return std::unexpected(refused);
    domain.remove_prefix(decoded.length);
    const char32_t c = map_domain_code_point(decoded.code_point);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD) return std::unexpected(refused);
    if (c == U'.') {
      if (!flush()) return std::unexpected(refused);
      out.push_back('.');
      continue;
    }
    if (c >= 0x80) ascii_label = false;
    label.push_back(c);
  }
  if (!flush()) return std::unexpected(refused);
  return out;
}

// A host of a special scheme, given percent-encoded as the authority reader
// returns it: decoded, lower-cased, in its ASCII form, checked for forbidden
// code points, and an IPv4 address in dotted decimal when its last label is a
// number.
[[nodiscard]] std::expected<std::string, std::string> special_host(std::string_view encoded) {
  std::string domain = base::percent_decode(encoded);
  for (char& c : domain) c = ascii_lower(c);
  if (domain.empty()) return std::unexpected(std::string("empty host"));
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; })) {
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(ascii.error());
    domain = std::move(*ascii);
  }
  for (unsigned char c : domain) {
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool rfc_authority_byte(char c) {
  return is_alpha(c) || is_digit(c) ||
         std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos;
}

// Appends `text` with every byte the generic syntax refuses in an authority
// percent-encoded; an escape that is already well-formed stays as it is.
void append_rfc_encoded(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool escape = c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                        hex_value(text[i + 2]) >= 0;
    if (rfc_authority_byte(c) || escape) {
      out.push_back(c);
    } else {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      const auto byte = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    }
  }
}

// The authority as people write it, in the generic syntax: the user
// information ends at the last "@" (any earlier one is encoded), an IPv6
// literal stays as written, and every other byte the generic syntax refuses
// is percent-encoded. A host of another scheme must not hold a forbidden code
// point.
[[nodiscard]] std::expected<std::string, std::string> rfc_authority(std::string_view authority,
                                                                    bool special) {
  std::string out;
  std::string_view host_port = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    append_rfc_encoded(out, authority.substr(0, at));
    out.push_back('@');
    host_port.remove_prefix(at + 1);
  }
  if (host_port.starts_with('[')) {
    const auto close = host_port.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(std::string("invalid IPv6 address"));
    out.append(host_port.substr(0, close + 1));
    host_port.remove_prefix(close + 1);
  } else if (!special) {
    for (char c : host_port.substr(0, host_port.find(':'))) {
      if (std::string_view(" #/<>?@[\\]^|").find(c) != std::string_view::npos || c == '\0') {
        return std::unexpected(std::string("invalid domain character"));
      }
    }
  }
  append_rfc_encoded(out, host_port);
  return out;
}

// Splits `url.rest` into path, query and fragment: the fragment starts at the
// first "#", the query at the first "?" before it.
void split_rest(WebUrl& url) {
  std::string_view rest = url.rest;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
}

// The failure of an authority the reader refused after rfc_authority: an IP
// literal that is none, or a port that is not a number.
std::string refused_authority(std::string_view authority) {
  const auto at = authority.rfind('@');
  const auto host_port = authority.substr(at == std::string_view::npos ? 0 : at + 1);
  if (!host_port.starts_with('[')) return "invalid port number";
  const auto close = host_port.find(']');
  const auto literal = parse_authority(host_port.substr(0, close + 1));
  const bool port_follows = close + 1 < host_port.size() && host_port[close + 1] == ':';
  return literal && literal->ipv6 && port_follows ? "invalid port number" : "invalid IPv6 address";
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
  const auto scheme = uri_scheme(text);
  if (!scheme) return std::unexpected(std::string("relative URL without a base"));

  WebUrl url;
  url.scheme = ascii_lower(*scheme);
  std::string_view rest = std::string_view(text).substr(scheme->size() + 1);
  const bool special = is_special(url.scheme);

  // Special schemes read "\\" as "/" and take an authority after any run of
  // slashes; the others only after "//".
  std::string normal;
  if (special) {
    std::string slashed(rest);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string_view after = slashed;
    if (url.scheme != "file") {
      while (after.starts_with('/')) after.remove_prefix(1);
      normal = url.scheme + "://" + std::string(after);
    } else if (after.starts_with("//")) {
      normal = url.scheme + ":" + std::string(after);
    }
  } else if (rest.starts_with("//")) {
    normal = url.scheme + ":" + std::string(rest);
  }
  const auto form = split_absolute_form(normal);
  if (!form) {
    url.rest = std::string(rest);
    split_rest(url);
    return url;
  }

  auto encoded = rfc_authority(form->authority, special);
  if (!encoded) return std::unexpected(encoded.error());
  auto authority = parse_authority(*encoded);
  if (!authority || (authority->host.starts_with('[') && !authority->ipv6)) {
    // What the reader refuses after the encoding above is an IP literal or
    // a port that is not a number.
    return std::unexpected(refused_authority(form->authority));
  }
  url.rest = std::string(form->rest);

  if (authority->userinfo) {
    const std::string_view userinfo = *authority->userinfo;
    const auto colon = userinfo.find(':');
    url.username = std::string(userinfo.substr(0, colon));
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      url.password = std::string(userinfo.substr(colon + 1));
    }
  }
  const bool has_port = authority->port && !authority->port->empty();
  if (authority->host.empty()) {
    if (special && url.scheme != "file") return std::unexpected(std::string("empty host"));
    if (!url.username.empty() || url.password || has_port) {
      return std::unexpected(std::string("empty host"));
    }
    url.host = std::string();
  } else if (authority->ipv6) {
    url.host = "[" + authority->host_address + "]";
  } else if (special) {
    auto host = special_host(authority->host);
    if (!host) return std::unexpected(host.error());
    url.host = std::move(*host);
  } else {
    url.host = std::move(authority->host);
  }
  if (has_port) {
    const auto port = authority->port_number();
    if (!port) return std::unexpected(std::string("invalid port number"));
    if (default_port(url.scheme) != *port) url.port = *port;
  }
  split_rest(url);
  return url;
}

}  // namespace qor::base
