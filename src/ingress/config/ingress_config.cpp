/*
 * Builds the ingress configuration from environment variables and checks the rules that bind the
 * values. from_env runs a fixed list of steps over one config object. Most steps read their group
 * through a table of Setting rows, in which the type of the member pointer picks the parser, and
 * then check the group's rule. The first error ends the run and is returned in place of a
 * configuration. The matching of client addresses against the configured networks is here too.
 */
#include "ingress/config/ingress_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <type_traits>
#include <variant>

#include "base/comma_list.hpp"
#include "base/detailed_error.hpp"
#include "core/unicode.hpp"
#include "json/writer.hpp"
#include "process/io_error.hpp"
#include "process/parse.hpp"
#include "process/resource.hpp"

namespace qor::ingress::config {
namespace {

using Fail = std::unexpected<ConfigError>;

Fail fail(std::string message) { return Fail(ConfigError{std::move(message)}); }

// The raw bytes of a variable; nullopt when unset.
std::optional<std::string_view> raw_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The view points into the process environment, so it holds only until the variable is changed.
  // A variable that is set but empty gives an empty view, not nullopt.
  return std::string_view(v);
}

// The value of a variable that counts as unset when it is not valid UTF-8.
std::optional<std::string> text_env(const char* name) {
  // A variable set to the empty text still counts as set, so callers with a fallback do not use it
  // then.
  auto raw = raw_env(name);
  if (!raw || !core::unicode::is_valid_utf8(*raw)) return std::nullopt;
  return std::string(*raw);
}

// Unset, empty and badly encoded values all become the empty text here, so the rules below need
// only test for empty.
std::string plain_text_env(const char* name) { return text_env(name).value_or(std::string()); }

// The value is not repeated: it may be a secret.
std::string not_unicode(std::string_view) { return "environment variable was not valid unicode"; }

// Parse takes a string_view and returns an expected whose error is text; the variable's name is
// put before that error. The fallback goes through the same parser as a real value, so it has to
// be valid input too.
template <class T, class Parse>
std::expected<T, ConfigError> parse_env(const char* name, std::string_view fallback, Parse parse) {
  const auto value = text_env(name);
  // text only refers to value or to the fallback, so value has to stay alive until the parse is
  // done.
  const std::string_view text = value ? std::string_view(*value) : fallback;
  auto parsed = parse(text);
  if (!parsed) return fail(fmt::format("{}: {}", name, parsed.error()));
  return std::move(*parsed);
}

// Turns the number parser's error into plain text, the form parse_env puts into its message.
template <class T>
std::expected<T, std::string> parse_integer(std::string_view text) {
  auto v = process::parse_int<T>(text);
  if (!v) return std::unexpected(std::string(v.error().display()));
  return *v;
}

// The parser's own error is replaced by one fixed text, which does not repeat the value.
std::expected<transport::SocketAddress, std::string> parse_socket(std::string_view text) {
  auto a = transport::SocketAddress::parse(text);
  if (!a) return std::unexpected(std::string("invalid socket address syntax"));
  return *a;
}

std::expected<std::uint64_t, ConfigError> count_env(const char* name, std::string_view fallback) {
  return parse_env<std::uint64_t>(name, fallback, parse_integer<std::uint64_t>);
}

// Whole seconds; values beyond the clock's range saturate (they mean "forever").
std::expected<std::chrono::seconds, ConfigError> seconds_env(const char* name,
                                                             std::string_view fallback) {
  auto v = count_env(name, fallback);
  if (!v) return std::unexpected(v.error());
  // The count is unsigned and the clock's is signed. Without the clamp, 18446744073709551615 would
  // turn into -1 second in the cast; with it, the result is 9223372036854775807.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::seconds(static_cast<std::int64_t>(*v > max ? max : *v));
}

std::expected<std::chrono::milliseconds, ConfigError> millis_env(const char* name,
                                                                 std::string_view fallback) {
  auto v = count_env(name, fallback);
  if (!v) return std::unexpected(v.error());
  // The same clamp as for seconds, applied to the count of milliseconds.
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(*v > max ? max : *v));
}

std::expected<std::uint16_t, ConfigError> port_env(const char* name, std::string_view fallback) {
  return parse_env<std::uint16_t>(name, fallback, parse_integer<std::uint16_t>);
}

// Accepts 1, 0, and true or false in any ASCII case. Nothing is trimmed, so " true" is an error,
// and so is the empty text; only an unset or badly encoded variable reads as false.
std::expected<bool, ConfigError> parse_bool_env(const char* name) {
  const auto value = text_env(name);
  if (!value) return false;
  const std::string& v = *value;
  if (v == "1") return true;
  if (v == "0") return false;
  // Only texts of four or five characters can be true or false, so longer values are not copied
  // and lowered.
  if (v.size() == 4 || v.size() == 5) {
    std::string lower(v);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "true") return true;
    if (lower == "false") return false;
  }
  // The value, as every start-up line repeats one: unless it may be a URL
  // with its password.
  return fail(fmt::format("{}: invalid boolean {}", name, base::value_shown(v)));
}

// One bad item fails the whole list, since dropping it silently would change who is let in. An
// empty result is no error here; read_clients decides whether it is acceptable.
std::expected<std::vector<IpNetwork>, ConfigError> parse_cidrs(const char* name) {
  const std::string text = plain_text_env(name);
  std::vector<IpNetwork> out;
  for (const auto listed : base::comma_list(text)) {
    const std::string_view item = core::unicode::trim(listed);
    // Blank items are passed over, so a stray comma does no harm.
    if (!item.empty()) {
      auto network = IpNetwork::parse(item);
      if (!network) return fail(fmt::format("{}: invalid IP address syntax", name));
      out.push_back(*network);
    }
  }
  return out;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Brings a domain to one form for later use: trimmed, without trailing dots, in lower case. "
// Dev.Example. " becomes "dev.example". Text that does not fit the DNS host name form gives
// nullopt.
std::optional<std::string> normalize_domain(std::string_view value) {
  std::string_view d = core::unicode::trim(value);
  while (!d.empty() && d.back() == '.') d.remove_suffix(1);
  std::string out(d);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Tested after the trailing dots are gone, so "..." is refused as empty and a final dot does not
  // count towards the 253 characters.
  if (out.empty() || out.size() > 253) return std::nullopt;
  std::string_view rest = out;
  // Takes one label per round. In "a..b" the second round finds an empty label and refuses the
  // name. Hyphens may stand only inside a label, and characters such as an underscore or an
  // asterisk are refused.
  for (;;) {
    const auto dot = rest.find('.');
    // For the last label dot is npos, and substr then takes all that is left. The label thus
    // passes the same tests before the loop ends.
    const std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    if (!is_alnum(label.front()) || !is_alnum(label.back())) return std::nullopt;
    for (const char c : label) {
      if (!is_alnum(c) && c != '-') return std::nullopt;
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace

// The prefix length is mandatory: a bare address without a slash is refused, not taken as a single
// host.
std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IpAddress::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view digits = text.substr(slash + 1);
  // Three digits at most keep the number at 999 or less, so the sum below cannot overflow. Leading
  // zeros pass: "008" is read as 8.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned prefix = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
  }
  if (prefix > (ip->family == IpAddress::Family::V6 ? 128U : 32U)) return std::nullopt;
  return IpNetwork{*ip, static_cast<std::uint8_t>(prefix)};
}

bool IpNetwork::contains(const IpAddress& ip) const {
  if (ip.family != address.family) return false;
  const unsigned full = prefix / 8;
  for (unsigned i = 0; i < full; ++i) {
    if (ip.bytes[i] != address.bytes[i]) return false;
  }
  const unsigned bits = prefix % 8;
  // Also keeps /32 and /128 from looking at a byte past the end of the address. With prefix 0 the
  // loop does not run and every address of the family matches.
  if (bits == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
  return (ip.bytes[full] & mask) == (address.bytes[full] & mask);
}

// The switch outranks the list. Without it an empty list admits nobody.
bool peer_allowed(const std::vector<IpNetwork>& cidrs, bool allow_any_client, const IpAddress& ip) {
  if (allow_any_client) return true;
  for (const auto& network : cidrs) {
    if (network.contains(ip)) return true;
  }
  return false;
}

std::expected<IngressNodeSecurityMode, std::string> parse_node_security_mode(
    std::string_view text) {
  // Spaces around the word and its case are ignored, so " MTLS " is accepted. A variable set to
  // the empty text is refused and does not mean the default.
  std::string lower(core::unicode::trim(text));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "network") return IngressNodeSecurityMode::Network;
  if (lower == "mtls") return IngressNodeSecurityMode::Mtls;
  // What was read is not repeated: a value in the wrong variable may be a
  // secret.
  return std::unexpected(std::string("expected network or mtls"));
}

namespace {

// One step of reading the configuration: a group of settings and the rule
// that binds them.
using Step = std::expected<void, ConfigError>;

// `variables`: the settings the rule concerns, for a message that does not
// name them.
Step check(bool holds, const char* message, const char* variables) {
  // message says which rule was broken, and variables says where to mend it; both travel in the
  // error.
  if (!holds) return Fail(ConfigError{message, variables});
  return {};
}

// The member a setting fills; its type says how the value is read. A null
// member: the value is read and checked, and nothing keeps it.
using Member =
    std::variant<transport::SocketAddress IngressConfig::*, std::string IngressConfig::*,
                 std::uint16_t IngressConfig::*, std::uint64_t IngressConfig::*,
                 std::chrono::seconds IngressConfig::*, std::chrono::milliseconds IngressConfig::*,
                 IngressNodeSecurityMode IngressConfig::*, std::vector<IpNetwork> IngressConfig::*,
                 bool IngressConfig::*, transport::Secret IngressConfig::*>;

// A variable, its member and the text read when it is unset or not UTF-8
// (text settings read as empty, lists as empty and booleans as false then).
struct Setting {
  const char* name;
  Member member;
  // A view, not a copy: the rows below pass string literals, which outlive any reading.
  std::string_view fallback = {};
};

// Runs the read and assigns only on success, so a failed setting leaves its member as it was. The
// error is passed on unchanged.
template <class T, class Read>
Step store(IngressConfig& c, T IngressConfig::*member, Read read) {
  auto v = read();
  if (!v) return std::unexpected(std::move(v.error()));
  if (member != nullptr) c.*member = std::move(*v);
  return {};
}

// The variant holds a member pointer, and std::visit calls the lambda with its actual type. The if
// constexpr chain is settled at compile time, so each type gets just its own branch and c.*member
// has the right type there.
Step read_setting(IngressConfig& c, const Setting& s) {
  using Seconds = std::chrono::seconds;
  using Millis = std::chrono::milliseconds;
  using Mode = IngressNodeSecurityMode;
  using Address = transport::SocketAddress;
  return std::visit(
      [&](auto member) -> Step {
        using T = std::remove_reference_t<decltype(c.*member)>;
        if constexpr (std::is_same_v<T, Address>) {
          return store(c, member,
                       [&] { return parse_env<Address>(s.name, s.fallback, parse_socket); });
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text cannot fail to be read, so this branch and the one for secrets skip store. They
          // also skip its null test: a row with a null member has to be of a type that goes
          // through store.
          c.*member = plain_text_env(s.name);
          return {};
        } else if constexpr (std::is_same_v<T, transport::Secret>) {
          c.*member = transport::Secret(plain_text_env(s.name));
          return {};
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          return store(c, member, [&] { return port_env(s.name, s.fallback); });
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return store(c, member, [&] { return count_env(s.name, s.fallback); });
        } else if constexpr (std::is_same_v<T, Seconds>) {
          return store(c, member, [&] { return seconds_env(s.name, s.fallback); });
        } else if constexpr (std::is_same_v<T, Millis>) {
          return store(c, member, [&] { return millis_env(s.name, s.fallback); });
        } else if constexpr (std::is_same_v<T, Mode>) {
          return store(c, member, [&] {
            return parse_env<Mode>(s.name, s.fallback, parse_node_security_mode);
          });
        } else if constexpr (std::is_same_v<T, std::vector<IpNetwork>>) {
          return store(c, member, [&] { return parse_cidrs(s.name); });
        } else {
          // A type added to Member without a branch of its own stops the build here instead of
          // being read as a boolean.
          static_assert(std::is_same_v<T, bool>);
          return store(c, member, [&] { return parse_bool_env(s.name); });
        }
      },
      s.member);
}

// The settings in order; the first failure ends the reading.
Step read_settings(IngressConfig& c, std::initializer_list<Setting> settings) {
  // Settings read before the failing one stay in c. That is harmless, because from_env gives up
  // the whole object on an error.
  for (const Setting& s : settings) {
    if (auto r = read_setting(c, s); !r) return r;
  }
  return {};
}

using C = IngressConfig;

// The three addresses have defaults; by default the health listener is on loopback while the other
// two listen on all IPv4 interfaces. The certificate and key have none, so a start without them
// fails. Only their presence is checked here; the files are not opened.
Step read_listeners(C& c) {
  if (auto r = read_settings(
          c, {{"QOR_DATA_PLANE_INGRESS_TLS_BIND", &C::tls_bind, "0.0.0.0:8443"},
              {"QOR_DATA_PLANE_INGRESS_PLAIN_BIND", &C::plain_bind, "0.0.0.0:8080"},
              {"QOR_DATA_PLANE_INGRESS_HEALTH_BIND", &C::health_bind, "127.0.0.1:18080"},
              {"QOR_DATA_PLANE_INGRESS_TLS_CERT", &C::tls_cert},
              {"QOR_DATA_PLANE_INGRESS_TLS_KEY", &C::tls_key}});
      !r) {
    return r;
  }
  return check(!c.tls_cert.empty() && !c.tls_key.empty(),
               "Ingress TLS listener requires a certificate and key",
               "set QOR_DATA_PLANE_INGRESS_TLS_CERT and QOR_DATA_PLANE_INGRESS_TLS_KEY");
}

Step read_control_plane(C& c) {
  c.control_plane_address =
      text_env("QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ADDRESS").value_or("127.0.0.1:8888");
  // The address is not parsed here, only required to hold something. A variable set to spaces does
  // not fall back to the default; it ends the start-up with this error.
  if (core::unicode::is_blank(c.control_plane_address)) {
    return Fail(ConfigError{"Ingress upstream address is required",
                            "QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ADDRESS is blank"});
  }
  const auto routes_text = text_env("QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES");
  // The default table goes through the same parser as a configured one. It is used when the
  // variable is unset or badly encoded, not when it is set to the empty text.
  auto routes = parse_static_routes(routes_text ? std::string_view(*routes_text)
                                                : kDefaultControlPlaneRoutes);
  if (!routes) return fail("QOR_DATA_PLANE_INGRESS_CONTROL_PLANE_ROUTES: " + routes.error());
  c.control_plane_routes = std::move(*routes);
  return {};
}

// Reads the variable raw, because text_env would treat a badly encoded path as unset and the
// routes would be left out without a word. Unset is fine and leaves proxy_routes as it is.
Step read_proxy_routes_file(C& c) {
  const auto raw = raw_env("QOR_DATA_PLANE_INGRESS_PROXY_ROUTES_FILE");
  if (!raw) return {};
  if (!core::unicode::is_valid_utf8(*raw)) return fail("proxy routes file: " + not_unicode(*raw));
  const std::string file =
      "QOR_DATA_PLANE_INGRESS_PROXY_ROUTES_FILE, file " + base::path_shown(*raw);
  auto text = process::read_file(std::string(*raw));
  if (!text) return Fail(ConfigError{"read proxy routes file: " + text.error().display(), file});
  // Checked before parsing, so that a binary file is reported as such and not as a route error.
  if (!core::unicode::is_valid_utf8(*text)) {
    return Fail(ConfigError{"read proxy routes file: stream did not contain valid UTF-8", file});
  }
  auto proxy = parse_proxy_routes(*text);
  if (!proxy) return Fail(ConfigError{std::move(proxy.error()), file});
  c.proxy_routes = std::move(*proxy);
  return {};
}

// No rule binds these values, so the result of the reading is the step's result. The null pointer
// is cast because a bare nullptr would fit every alternative of Member; the cast selects the
// parser for seconds.
Step read_ports(C& c) {
  // The authentication cache's lifetime is checked, though nothing keeps it.
  return read_settings(c, {{"QOR_DATA_PLANE_INGRESS_AUTH_CACHE_TTL_SEC",
                            static_cast<std::chrono::seconds C::*>(nullptr), "30"},
                           {"QOR_DATA_PLANE_INGRESS_DIRECT_PORT", &C::direct_port, "50090"},
                           {"QOR_DATA_PLANE_INGRESS_TUNNEL_PORT", &C::tunnel_port, "8765"}});
}

// Unset leaves the member alone, but a value that is set has to be a domain: empty or badly
// encoded text is an error. The normalized form is what gets stored.
Step read_port_host_domain(C& c) {
  const auto raw = raw_env("QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN");
  if (!raw) return {};
  if (!core::unicode::is_valid_utf8(*raw)) return fail("port host domain: " + not_unicode(*raw));
  auto domain = normalize_domain(*raw);
  if (!domain) return fail("QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN must be a DNS domain");
  c.port_host_domain = std::move(*domain);
  return {};
}

// The TLS settings are read in both modes but required only with mtls. In network mode a partly
// filled set passes.
Step read_node_security(C& c) {
  if (auto r = read_settings(
          c, {{"QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE", &C::node_security_mode, "network"},
              {"QOR_DATA_PLANE_INGRESS_NODE_TLS_CA", &C::node_tls_ca},
              {"QOR_DATA_PLANE_INGRESS_NODE_TLS_SERVER_NAME", &C::node_tls_server_name},
              {"QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_CERT", &C::node_tls_client_cert},
              {"QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_KEY", &C::node_tls_client_key}});
      !r) {
    return r;
  }
  // Reads as "mtls implies all four": the first half is true in network mode, which ends the test
  // there.
  return check(c.node_security_mode != IngressNodeSecurityMode::Mtls ||
                   (!c.node_tls_ca.empty() && !c.node_tls_server_name.empty() &&
                    !c.node_tls_client_cert.empty() && !c.node_tls_client_key.empty()),
               "Ingress mTLS mode requires the Relay CA/server name and Ingress client "
               "certificate/key",
               "with QOR_DATA_PLANE_INGRESS_NODE_SECURITY_MODE mtls set "
               "QOR_DATA_PLANE_INGRESS_NODE_TLS_CA, QOR_DATA_PLANE_INGRESS_NODE_TLS_SERVER_NAME, "
               "QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_CERT and "
               "QOR_DATA_PLANE_INGRESS_NODE_TLS_CLIENT_KEY");
}

Step read_relay_pool(C& c) {
  if (auto r = read_settings(
          c, {{"QOR_DATA_PLANE_INGRESS_H2_CONNECTIONS_PER_NODE", &C::h2_connections_per_node, "2"},
              {"QOR_DATA_PLANE_INGRESS_H2_MAX_CONNECTIONS_PER_NODE",
               &C::h2_max_connections_per_node, "4"}});
      !r) {
    return r;
  }
  // A zero maximum needs no test of its own, since an initial count of at least 1 would exceed it.
  // Raising only the initial count to 8 fails against the default maximum of 4, so the two have to
  // be raised together.
  return check(
      c.h2_connections_per_node != 0 && c.h2_connections_per_node <= c.h2_max_connections_per_node,
      "H2 connection counts must be non-zero and max must be >= initial count",
      "QOR_DATA_PLANE_INGRESS_H2_CONNECTIONS_PER_NODE and "
      "QOR_DATA_PLANE_INGRESS_H2_MAX_CONNECTIONS_PER_NODE");
}

Step read_backend_pool(C& c) {
  if (auto r = read_settings(
          c, {{"QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_CONNECTIONS_PER_ENDPOINT",
               &C::backend_http_max_connections_per_endpoint, "64"},
              {"QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_IDLE_CONNECTIONS",
               &C::backend_http_max_idle_connections, "1024"},
              {"QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_IDLE_CONNECTIONS_PER_ENDPOINT",
               &C::backend_http_max_idle_connections_per_endpoint, "64"}});
      !r) {
    return r;
  }
  // The per-endpoint connection limit is covered indirectly, as it may not be below a non-zero
  // idle limit. Lowering it alone to 32 fails, because the idle limit still defaults to 64. The
  // limits are checked before the timeouts are read, so their error comes first.
  if (auto r = check(c.backend_http_max_idle_connections != 0 &&
                         c.backend_http_max_idle_connections_per_endpoint != 0 &&
                         c.backend_http_max_idle_connections_per_endpoint <=
                             c.backend_http_max_connections_per_endpoint,
                     "backend HTTP pool limits must be non-zero and per-endpoint idle must not "
                     "exceed per-endpoint connections",
                     "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_CONNECTIONS_PER_ENDPOINT, "
                     "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_IDLE_CONNECTIONS and "
                     "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_MAX_IDLE_CONNECTIONS_PER_ENDPOINT");
      !r) {
    return r;
  }
  if (auto r = read_settings(c, {{"QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_IDLE_TIMEOUT_SEC",
                                  &C::backend_http_idle_timeout, "5"},
                                 {"QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_ACQUIRE_TIMEOUT_MS",
                                  &C::backend_http_acquire_timeout, "3000"}});
      !r) {
    return r;
  }
  // Each is tested in its own unit, seconds and milliseconds; only zero is refused.
  return check(
      c.backend_http_idle_timeout.count() != 0 && c.backend_http_acquire_timeout.count() != 0,
      "backend HTTP pool timeouts must be non-zero",
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_IDLE_TIMEOUT_SEC and "
      "QOR_DATA_PLANE_INGRESS_BACKEND_HTTP_ACQUIRE_TIMEOUT_MS");
}

Step read_reverse_proxy(C& c) {
  if (auto r = read_settings(
          c,
          {{"QOR_DATA_PLANE_INGRESS_PROXY_MAX_IDLE_CONNECTIONS", &C::proxy_max_idle_connections,
            "512"},
           {"QOR_DATA_PLANE_INGRESS_PROXY_IDLE_TIMEOUT_SEC", &C::proxy_idle_timeout, "30"},
           {"QOR_DATA_PLANE_INGRESS_PROXY_CONNECT_TIMEOUT_SEC", &C::proxy_connect_timeout, "5"}});
      !r) {
    return r;
  }
  // Only the two timeouts are tested. The number of idle connections may be 0.
  return check(c.proxy_idle_timeout.count() != 0 && c.proxy_connect_timeout.count() != 0,
               "reverse proxy HTTP timeouts must be non-zero",
               "QOR_DATA_PLANE_INGRESS_PROXY_IDLE_TIMEOUT_SEC and "
               "QOR_DATA_PLANE_INGRESS_PROXY_CONNECT_TIMEOUT_SEC");
}

// The drain's bound and the bytes that uploads in flight may hold together
// (at least one largest upload). What one user's uploads hold of them is
// an equal part among the users uploading, not a setting.
Step read_drain_and_upload_budget(C& c) {
  // This is 64 MiB (64 * 1024 * 1024), and the default budget below holds four such uploads. The
  // error text repeats the number, so change both together.
  constexpr std::uint64_t kLargestUpload = 67108864;
  if (auto r = read_settings(
          c,
          {{"QOR_DATA_PLANE_INGRESS_DRAIN_TIMEOUT_SEC", &C::drain_timeout, "30"},
           {"QOR_DATA_PLANE_INGRESS_UPLOAD_MEMORY_BYTES", &C::upload_memory_bytes, "268435456"}});
      !r) {
    return r;
  }
  return check(c.upload_memory_bytes >= kLargestUpload,
               "upload memory must be at least 67108864 bytes (one largest upload)",
               "QOR_DATA_PLANE_INGRESS_UPLOAD_MEMORY_BYTES");
}

// Makes opening the ingress to everyone a deliberate act: with neither a list nor the switch,
// start-up fails. When both are given both are kept, and peer_allowed lets the switch win.
Step read_clients(C& c) {
  if (auto r = read_settings(
          c, {{"QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS", &C::allowed_client_cidrs},
              {"QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT", &C::allow_any_client}});
      !r) {
    return r;
  }
  return check(!c.allowed_client_cidrs.empty() || c.allow_any_client,
               "Ingress requires QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS unless unrestricted "
               "development access is explicitly enabled",
               "set QOR_DATA_PLANE_INGRESS_ALLOWED_CLIENT_CIDRS or "
               "QOR_DATA_PLANE_INGRESS_ALLOW_ANY_CLIENT=true");
}

Step read_command_watch(C& c) {
  if (auto r = read_settings(
          c, {{"QOR_COMMAND_WATCH_MAX_SUBSCRIPTIONS_PER_CONNECTION",
               &C::command_watch_max_subscriptions_per_connection, "4096"},
              {"QOR_COMMAND_WATCH_QUEUE_CAPACITY", &C::command_watch_queue_capacity, "256"},
              {"QOR_COMMAND_WATCH_MAX_FRAME_BYTES", &C::command_watch_max_frame_bytes, "1048576"},
              {"QOR_COMMAND_WATCH_PING_INTERVAL_SECS", &C::command_watch_ping_interval, "20"},
              {"QOR_COMMAND_WATCH_QUEUE_MEMORY_BYTES", &C::command_watch_queue_memory_bytes, "0"}});
      !r) {
    return r;
  }
  // Unset or 0: sized to the memory the process may use.
  if (c.command_watch_queue_memory_bytes == 0) {
    c.command_watch_queue_memory_bytes = command_watch_default_queue_memory();
  }
  return check(c.command_watch_max_subscriptions_per_connection != 0 &&
                   c.command_watch_queue_capacity != 0 && c.command_watch_max_frame_bytes != 0 &&
                   c.command_watch_ping_interval.count() != 0,
               "command watch limits and ping interval must be non-zero",
               "QOR_COMMAND_WATCH_MAX_SUBSCRIPTIONS_PER_CONNECTION, "
               "QOR_COMMAND_WATCH_QUEUE_CAPACITY, QOR_COMMAND_WATCH_MAX_FRAME_BYTES and "
               "QOR_COMMAND_WATCH_PING_INTERVAL_SECS");
}

Step read_etcd(C& c) {
  if (auto r = read_settings(c, {{"QOR_DATA_PLANE_INGRESS_ETCD_TLS_CA", &C::etcd_tls_ca},
                                 {"QOR_DATA_PLANE_INGRESS_ETCD_TLS_CERT", &C::etcd_tls_cert},
                                 {"QOR_DATA_PLANE_INGRESS_ETCD_TLS_KEY", &C::etcd_tls_key},
                                 {"QOR_DATA_PLANE_INGRESS_ETCD_TLS_DOMAIN", &C::etcd_tls_domain},
                                 {"QOR_DATA_PLANE_INGRESS_ETCD_USERNAME", &C::etcd_username},
                                 {"QOR_DATA_PLANE_INGRESS_ETCD_PASSWORD", &C::etcd_password}});
      !r) {
    return r;
  }
  // Comparing the two empty() results accepts both or neither and refuses just one. The CA and the
  // domain are not part of the rule.
  if (auto r =
          check(c.etcd_tls_cert.empty() == c.etcd_tls_key.empty(),
                "etcd TLS client certificate and key must be configured together",
                "QOR_DATA_PLANE_INGRESS_ETCD_TLS_CERT and QOR_DATA_PLANE_INGRESS_ETCD_TLS_KEY");
      !r) {
    return r;
  }
  // The same pairing for the login: a username without a password fails, and so does the reverse.
  return check(c.etcd_username.empty() == c.etcd_password.empty(),
               "etcd username and password must be configured together",
               "QOR_DATA_PLANE_INGRESS_ETCD_USERNAME and QOR_DATA_PLANE_INGRESS_ETCD_PASSWORD");
}

}  // namespace

// One part in 32 of the memory, but at least 16 MiB. For 8 GiB that is 256 MiB; for 256 MiB the
// share would be 8 MiB and is raised to 16. The floor takes over below 512 MiB.
std::uint64_t command_watch_default_queue_memory(std::uint64_t memory) {
  constexpr std::uint64_t kLeast = 16 << 20;
  return std::max(memory / 32, kLeast);
}

// Measures the memory and leaves the arithmetic to the overload above, which gives the same answer
// for the same amount.
std::uint64_t command_watch_default_queue_memory() {
  return command_watch_default_queue_memory(process::resource::memory_available());
}

// The groups in the order their failures are reported.
std::expected<IngressConfig, ConfigError> IngressConfig::from_env() {
  IngressConfig c;
  // The steps share one signature, which lets the braces form a list of function pointers; a new
  // step needs it too. No step reads a member that another fills, so the order decides only which
  // failure is seen first.
  for (const auto step : {read_listeners, read_control_plane, read_proxy_routes_file, read_ports,
                          read_port_host_domain, read_node_security, read_relay_pool,
                          read_backend_pool, read_reverse_proxy, read_drain_and_upload_budget,
                          read_clients, read_command_watch, read_etcd}) {
    if (auto r = step(c); !r) return std::unexpected(std::move(r.error()));
  }
  return c;
}

}  // namespace qor::ingress::config
