#include "base/uri.hpp"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace qor::base {
namespace {

// Both views answer the same questions about their authority.
template <class View>
UriAuthority authority_of(const View& view, std::string_view text) {
  UriAuthority out;
  out.text = std::string(text);
  if (view.has_userinfo()) {
    out.userinfo = std::string(view.encoded_userinfo());
    out.user = view.user();
    if (view.has_password()) out.password = view.password();
  }
  out.host = std::string(view.encoded_host());
  out.ipv6 = view.host_type() == boost::urls::host_type::ipv6;
  out.host_address = out.ipv6 ? view.host_ipv6_address().to_string() : view.host_address();
  if (view.has_port()) out.port = std::string(view.port());
  return out;
}

std::expected<Uri, std::string> uri_of(const boost::urls::url_view& view) {
  // The library reads "http://h:8x/" as port "8" and path "x/"; after an
  // authority a path is empty or absolute, so that is no URI at all.
  if (view.has_authority() && !view.encoded_path().empty() &&
      !view.encoded_path().starts_with('/')) {
    return std::unexpected(std::string("path after an authority must start with \"/\""));
  }
  Uri out;
  out.scheme = std::string(view.scheme());
  if (view.has_authority()) {
    out.authority = authority_of(view, std::string_view(view.encoded_authority()));
  }
  out.path = std::string(view.encoded_path());
  if (view.has_query()) out.query = std::string(view.encoded_query());
  if (view.has_fragment()) out.fragment = std::string(view.encoded_fragment());
  return out;
}

}  // namespace

std::optional<std::uint16_t> UriAuthority::port_number() const {
  if (!port || port->empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<Uri, std::string> parse_uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return uri_of(*parsed);
}

std::expected<Uri, std::string> parse_absolute_uri(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return uri_of(*parsed);
}

std::expected<UriAuthority, std::string> parse_authority(std::string_view text) {
  auto parsed = boost::urls::parse_authority(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return authority_of(*parsed, text);
}

bool is_origin_form(std::string_view text) {
  return boost::urls::parse_origin_form(text).has_value();
}

std::optional<std::string_view> uri_scheme(std::string_view text) noexcept {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!letter && (i == 0 || !other)) break;
  }
  if (i == 0 || i == text.size() || text[i] != ':') return std::nullopt;
  return text.substr(0, i);
}

std::optional<AbsoluteForm> split_absolute_form(std::string_view text) noexcept {
  const auto scheme = uri_scheme(text);
  if (!scheme || text.substr(scheme->size(), 3) != "://") return std::nullopt;
  const std::string_view after = text.substr(scheme->size() + 3);
  const auto end = after.find_first_of("/?#");
  AbsoluteForm out;
  out.scheme = *scheme;
  out.authority = after.substr(0, end);
  out.rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  return out;
}

}  // namespace qor::base
