/*
 * Turns the configuration file into a Config in two separate stages. Static reader tables describe
 * the keys, and read_config_from uses them to parse the file named on the command line.
 * Config::validate then checks rules that span several keys. Reading does not trigger validation,
 * so whoever loads a configuration has to call validate() before relying on those rules.
 */
#include "apiserver/process/config.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "base/web_url.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::process {
namespace {

// Built on the first call and shared afterwards; C++ makes this initialisation thread-safe. Being
// a function, it can also be called while config_reader() builds its own table, with no dependence
// on the order in which globals are initialised.
const json::Enum<CreateMode>& create_mode_reader() {
  static const json::Enum<CreateMode> reader{
      "CreateMode", {{"central", CreateMode::Central}, {"local_first", CreateMode::LocalFirst}}};
  return reader;
}

const json::Enum<IngressMode>& ingress_mode_reader() {
  static const json::Enum<IngressMode> reader{
      "IngressMode",
      {{"embedded", IngressMode::Embedded}, {"standalone", IngressMode::Standalone}}};
  return reader;
}

const json::Enum<transport::SecurityMode>& security_mode_reader() {
  static const json::Enum<transport::SecurityMode> reader{
      "SecurityMode",
      {{"mtls", transport::SecurityMode::Mtls}, {"network", transport::SecurityMode::Network}}};
  return reader;
}

struct ReadSocketAddress {
  json::Status operator()(json::Reader& r, SocketAddress& out) const {
    auto token = r.peek();
    if (!token) return std::unexpected(std::move(token.error()));
    // The token is copied before the string is read, because reading moves the reader on and the
    // error below must point at the address value.
    const json::Token at = **token;
    std::string text;
    // A value that is not a readable string fails here with the reader's own error, before any
    // address parsing.
    if (auto s = json::read_json(r, text); !s) return s;
    auto parsed = SocketAddress::parse(text);
    // Placed like every other complaint of the reader, and named by its key:
    // the address itself is not repeated.
    if (!parsed) return std::unexpected(r.error("key listen: invalid socket address syntax", at));
    out = *parsed;
    return {};
  }
};

struct ReadUsize {
  json::Status operator()(json::Reader& r, std::uint64_t& out) const {
    return json::read_usize(r, out);
  }
};

const json::Struct<Discovery>& discovery_reader() {
  static const json::Struct<Discovery> reader{
      "Discovery",
      json::UnknownKeys::Refuse,
      {json::required("redis_url", &Discovery::redis_url),
       json::required("namespace", &Discovery::namespace_),
       json::defaulted("poll_seconds", &Discovery::poll_seconds)}};
  return reader;
}

// Entry order matters as well as the key names: in the array form values are matched by position,
// so inserting or moving an entry changes what existing array files mean.
const json::Struct<Config>& config_reader() {
  static const json::Struct<Config> reader{
      "Config",
      json::UnknownKeys::Refuse,
      {json::defaulted("runtime_profile", &Config::runtime_profile, json::nullable()),
       json::required("listen", &Config::listen, ReadSocketAddress{}),
       json::defaulted("create_mode", &Config::create_mode, create_mode_reader()),
       json::defaulted("loopback_http", &Config::loopback_http),
       json::defaulted("coordinator_address", &Config::coordinator_address),
       json::optional("discovery", &Config::discovery),
       json::defaulted("internal_security", &Config::internal_security, security_mode_reader()),
       json::defaulted("ca", &Config::ca), json::defaulted("certificate", &Config::certificate),
       json::defaulted("private_key", &Config::private_key),
       json::defaulted("server_name", &Config::server_name),
       json::required("rpc_timeout_seconds", &Config::rpc_timeout_seconds),
       json::required("cache_entries", &Config::cache_entries, ReadUsize{}),
       json::defaulted("create_unknown_retention_seconds",
                       &Config::create_unknown_retention_seconds),
       json::required("auth_cache_ttl_seconds", &Config::auth_cache_ttl_seconds),
       json::defaulted("agent_address", &Config::agent_address),
       json::defaulted("ingress_mode", &Config::ingress_mode, ingress_mode_reader()),
       json::defaulted("ingress_control", &Config::ingress_control, json::nullable())}};
  return reader;
}

}  // namespace

// Anything but Central prints as "local_first", so a new mode needs a branch here as well as an
// entry in create_mode_reader(), whose spellings these repeat.
std::string_view to_string(CreateMode mode) {
  return mode == CreateMode::Central ? "central" : "local_first";
}

std::string_view to_string(IngressMode mode) {
  return mode == IngressMode::Embedded ? "embedded" : "standalone";
}

std::expected<void, base::DetailedError> Config::validate() const {
  using Refused = std::unexpected<base::DetailedError>;
  // The keys that break the rule, which the error's text may not name.
  std::string detail;
  auto explain = [&detail](std::string text) { detail = std::move(text); };
  if (runtime_profile) {
    if (auto checked = runtime_profile->validate(); !checked) {
      explain("key runtime_profile");
      return Refused(base::DetailedError(checked.error().display(), detail));
    }
  }

  // True when exactly one source is given. An empty address with discovery compares true == true,
  // and an address without discovery compares false == false; both or neither compare unequal.
  const bool one_source = coordinator_address.empty() == discovery.has_value();
  // A server name is demanded for every security mode except Network.
  const bool named = !server_name.empty() || internal_security == transport::SecurityMode::Network;
  const bool bounded = rpc_timeout_seconds > 0 && auth_cache_ttl_seconds > 0 && cache_entries > 0 &&
                       create_unknown_retention_seconds > 0 &&
                       (!discovery || discovery->poll_seconds > 0);
  // The three rules share one error text, so all their violations are gathered into the detail
  // instead of stopping at the first.
  if (!one_source || !named || !bounded) {
    std::vector<std::string> broken;
    if (!one_source) broken.emplace_back("give exactly one of coordinator_address and discovery");
    if (!named) broken.emplace_back("server_name is required unless internal_security is network");
    // Without a discovery section the last pair carries 1, so it is never reported. These pairs
    // repeat the terms of `bounded`; a bound added to only one of the two places would be refused
    // without being named, or never refused on its own.
    for (auto [key, value] :
         {std::pair{"rpc_timeout_seconds", rpc_timeout_seconds},
          std::pair{"auth_cache_ttl_seconds", auth_cache_ttl_seconds},
          std::pair{"cache_entries", cache_entries},
          std::pair{"create_unknown_retention_seconds", create_unknown_retention_seconds},
          std::pair{"discovery.poll_seconds", discovery ? discovery->poll_seconds : 1}}) {
      if (value == 0) broken.push_back(std::string(key) + " must be above 0");
    }
    std::string text;
    // Joins the entries with "; " between them. With no source and a zero cache_entries the detail
    // reads "give exactly one of coordinator_address and discovery; cache_entries must be above
    // 0".
    for (const auto& b : broken) text += (text.empty() ? "" : "; ") + b;
    explain(std::move(text));
    return Refused(base::DetailedError(
        "positive RPC/cache bounds, TLS name and exactly one Coordinator discovery source "
        "required",
        detail));
  }

  if (loopback_http && !listen.is_loopback()) {
    explain("key listen (" + listen.to_string() + ") is not a loopback address");
    return Refused(
        base::DetailedError("loopback_http requires literal loopback listen address", detail));
  }

  // Together with the next check this ensures that, past this point, ingress_control is present
  // exactly when the mode is Embedded. `detail` is still empty here; the message itself names the
  // key.
  if (ingress_mode == IngressMode::Standalone && ingress_control) {
    return Refused(
        base::DetailedError("standalone Ingress must not configure ingress_control", detail));
  }
  if (ingress_mode == IngressMode::Embedded && !ingress_control) {
    explain("key ingress_mode is \"embedded\" (the default)");
    return Refused(base::DetailedError("embedded Ingress requires ingress_control", detail));
  }

  // The agent endpoint is optional, and an empty one ends validation successfully. A new rule
  // placed below this line would be skipped for configurations without an agent.
  if (agent_address.empty()) return {};
  // Not its value: a refused URL may carry a password.
  explain("key agent_address (an http:// or https:// URL with a host and no user)");
  // Text that cannot be parsed as a URL reports the parser's error; a URL that parses but has the
  // wrong scheme, no host or any credentials gets the fixed message below.
  auto url = base::parse_web_url(agent_address);
  if (!url) return Refused(base::DetailedError(url.error(), detail));
  const bool http = url->scheme == "http" || url->scheme == "https";
  if (!http || !url->host || url->host->empty() || !url->username.empty() || url->password) {
    return Refused(base::DetailedError("invalid Agent endpoint", detail));
  }
  return {};
}

// Both overloads check the form of the JSON only; neither calls validate().
json::Status read_json(json::Reader& r, Discovery& out) { return discovery_reader().read(r, out); }
json::Status read_json(json::Reader& r, Config& out) { return config_reader().read(r, out); }

// Each stage has its own kind of ConfigError: args for the command line, io for an unreadable
// file, invalid for its content. The returned Config has not been validated.
std::expected<Config, ::qor::process::ConfigError> read_config_from(
    const std::vector<std::string>& args) {
  auto parsed = ::qor::process::parse_service_args(args);
  if (!parsed) return std::unexpected(::qor::process::ConfigError::args(std::move(parsed.error())));
  auto bytes = ::qor::process::read_file(parsed->config);
  if (!bytes)
    return std::unexpected(::qor::process::ConfigError::io(bytes.error(), parsed->config));
  // Read from the text, not from a parsed value: the text reader sees number
  // forms as written ("-0" is not an unsigned integer) and repeated keys.
  auto config = json::parse<Config>(*bytes);
  if (!config) {
    return std::unexpected(
        ::qor::process::ConfigError::invalid(parsed->config, config.error().display()));
  }
  // The function's error type differs from that of `config`, so the value is moved out explicitly
  // to avoid a copy.
  return std::move(*config);
}

}  // namespace qor::apiserver::process
