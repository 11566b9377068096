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

// The library reads a host that starts with a dotted IPv4 address and goes
// on ("10.0.0.1.nip.io", "1.2.3.4.5") as that address and stops there: an
// authority alone is refused ("leftover"), and in a URI the rest of the host
// becomes the start of the path. Such a host is a registered name. Written
// with its first "." as "%2E" the library reads it as one, and the host as
// written is put back afterwards (restore_host).
//
// `text` with that first "." of the host of the authority at [at, at + size)
// replaced; nullopt when the host cannot be such a name (it does not start
// with a digit or holds no ".").
std::optional<std::string> with_name_host(std::string_view text, std::size_t at, std::size_t size) {
  const std::string_view authority = text.substr(at, size);
  const auto at_sign = authority.find('@');
  const std::size_t host_at = at_sign == std::string_view::npos ? 0 : at_sign + 1;
  const std::string_view host = authority.substr(host_at, authority.find(':', host_at) - host_at);
  const auto dot = host.find('.');
  if (host.empty() || host[0] < '0' || host[0] > '9' || dot == std::string_view::npos) {
    return std::nullopt;
  }
  std::string out(text);
  out.replace(at + host_at + dot, 1, "%2E");
  return out;
}

// Puts back the authority as written after a read through with_name_host.
void restore_host(UriAuthority& authority, std::string_view written) {
  const std::size_t host_at = authority.userinfo ? authority.userinfo->size() + 1 : 0;
  authority.host = std::string(written.substr(host_at, authority.host.size() - 2));
  authority.text = std::string(written);
}

// Whether the library stopped the authority early at an IPv4 address: the
// path that follows an authority is empty or starts with "/".
bool authority_cut_short(const boost::urls::url_view& view) {
  return view.has_authority() && view.host_type() == boost::urls::host_type::ipv4 &&
         !view.encoded_path().empty() && !view.encoded_path().starts_with('/');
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

namespace {

template <class Parse>
std::expected<Uri, std::string> read_uri(std::string_view text, Parse parse) {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  if (authority_cut_short(*parsed)) {
    const auto form = split_absolute_form(text);
    const auto named =
        form ? with_name_host(text, static_cast<std::size_t>(form->authority.data() - text.data()),
                              form->authority.size())
             : std::nullopt;
    if (named) {
      auto reread = parse(*named);
      if (reread && !authority_cut_short(*reread)) {
        auto out = uri_of(*reread);
        if (out && out->authority) restore_host(*out->authority, form->authority);
        return out;
      }
    }
  }
  return uri_of(*parsed);
}

}  // namespace

std::expected<Uri, std::string> parse_uri(std::string_view text) {
  return read_uri(text, [](std::string_view t) { return boost::urls::parse_uri(t); });
}

std::expected<Uri, std::string> parse_absolute_uri(std::string_view text) {
  return read_uri(text, [](std::string_view t) { return boost::urls::parse_absolute_uri(t); });
}

std::expected<UriAuthority, std::string> parse_authority(std::string_view text) {
  auto parsed = boost::urls::parse_authority(text);
  if (parsed) return authority_of(*parsed, text);
  if (const auto named = with_name_host(text, 0, text.size())) {
    if (auto reread = boost::urls::parse_authority(*named)) {
      auto out = authority_of(*reread, text);
      restore_host(out, text);
      return out;
    }
  }
  return std::unexpected(parsed.error().message());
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
