#include "ingress/vornix/config.hpp"

#include <openssl/sha.h>

#include <array>

#include "base/ascii.hpp"
#include "base/hex.hpp"
#include "base/uri.hpp"
#include "base/web_url.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::ingress::vornix {

namespace {

using ::qor::agent::error::Kind;

// Built on the first call and shared afterwards; the language makes the initialisation of a static
// local safe across threads. Keep the order of the entries: the array form goes by position, and
// its first six values are the four strings, service_port and allowed_hosts.
const json::Struct<VornixConfig>& vornix_reader() {
  static const json::Struct<VornixConfig> reader{
      "VornixConfig",
      json::UnknownKeys::Refuse,
      {json::required("tenant", &VornixConfig::tenant),
       json::required("agent_type", &VornixConfig::agent_type),
       json::required("template", &VornixConfig::template_name),
       json::required("version", &VornixConfig::version),
       json::optional("service_port", &VornixConfig::service_port),
       json::required("allowed_hosts", &VornixConfig::allowed_hosts),
       json::defaulted("allowed_origins", &VornixConfig::allowed_origins),
       json::defaulted("queue_capacity", &VornixConfig::queue_capacity),
       json::defaulted("request_timeout_seconds", &VornixConfig::request_timeout_seconds),
       json::defaulted("download_timeout_seconds", &VornixConfig::download_timeout_seconds),
       json::defaulted("write_timeout_seconds", &VornixConfig::write_timeout_seconds),
       json::defaulted("output_queue_timeout_seconds", &VornixConfig::output_queue_timeout_seconds),
       json::defaulted("idle_timeout_seconds", &VornixConfig::idle_timeout_seconds),
       json::defaulted("ping_interval_seconds", &VornixConfig::ping_interval_seconds)}};
  return reader;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return base::hex(digest);
}

// The compact JSON array of three strings, as the identities hash it.
std::string json_triple(std::string_view a, std::string_view b, std::string_view c) {
  // Quoting keeps the borders between the parts: ("a", "bc", "d") and ("ab", "c", "d") would both
  // join to "abcd", but give different arrays. The hashes are taken over these exact bytes, so a
  // change in spacing or order would give existing users new identities.
  std::string out = "[";
  json::append_string(out, a);
  out += ',';
  json::append_string(out, b);
  out += ',';
  json::append_string(out, c);
  out += ']';
  return out;
}

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

// A host as written in a configuration: a URI authority that is its host
// part alone (no user-info, no port), not empty.
bool bare_host(std::string_view entry) {
  if (entry.empty() || entry.find('@') != std::string_view::npos) return false;
  auto authority = base::parse_authority(entry);
  if (!authority || authority->port || authority->userinfo) return false;
  // Comparing with the whole entry refuses whatever the parser left out of the host, such as a
  // colon without port digits.
  return authority->host == entry;
}

// An origin exactly as a browser serialises it: http or https, the host as
// the URL parser normalises it, a non-default port only.
bool canonical_origin(std::string_view entry) {
  auto url = base::parse_web_url(entry);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return false;
  // Rebuilt from scheme, host and port alone, so an entry with a path, a trailing slash or
  // upper-case letters no longer equals its rebuilt form and is refused.
  std::string origin = url->scheme + "://" + *url->host;
  if (url->port) origin += ":" + std::to_string(*url->port);
  return origin == entry;
}

}  // namespace

json::Result<VornixConfig> read_vornix_config(std::string_view bytes) {
  return json::parse<VornixConfig>(
      bytes, [](json::Reader& r, VornixConfig& out) { return vornix_reader().read(r, out); });
}

AgentError invalid() { return AgentError(Kind::Invalid, std::string(kInvalidConfig)); }

AgentResult<void> validate(const VornixConfig& config) {
  // No user exists at this point, so a fixed id takes the place of one. It lets an unusable
  // tenant, agent type, template or version fail now and not at a user's first request.
  auto scope = vornix_scope(config, "validation");
  if (!scope) return std::unexpected(std::move(scope.error()));
  if (auto checked = scope->validate(); !checked) {
    return std::unexpected(AgentError(Kind::Invalid, std::move(checked.error())));
  }
  if (config.allowed_hosts.empty()) return std::unexpected(invalid());
  if (config.service_port && *config.service_port == 0) return std::unexpected(invalid());
  if (!in_range(config.queue_capacity, 1, 1024)) return std::unexpected(invalid());
  // Equal values fail too, so a ping falls due before the idle limit; the defaults are 20 and 90.
  if (config.ping_interval_seconds >= config.idle_timeout_seconds) {
    return std::unexpected(invalid());
  }
  for (const std::uint64_t timeout :
       {config.request_timeout_seconds, config.ping_interval_seconds, config.idle_timeout_seconds,
        config.output_queue_timeout_seconds, config.write_timeout_seconds,
        config.download_timeout_seconds}) {
    // Zero is refused along with anything above one day. An idle timeout of 1 with a ping interval
    // of 0 passes the comparison above but fails here, which makes 2 the smallest usable idle
    // timeout.
    if (!in_range(timeout, 1, 86400)) return std::unexpected(invalid());
  }
  for (const auto& host : config.allowed_hosts) {
    if (!bare_host(host)) return std::unexpected(invalid());
  }
  for (const auto& origin : config.allowed_origins) {
    if (!canonical_origin(origin)) return std::unexpected(invalid());
  }
  return {};
}

AgentResult<::qor::agent::Scope> vornix_scope(const VornixConfig& config,
                                              std::string_view user_id) {
  for (const std::string_view value :
       {std::string_view(config.tenant), user_id, std::string_view(config.agent_type),
        std::string_view(config.template_name), std::string_view(config.version)}) {
    if (auto checked = ::qor::agent::identifier(value, kIdentityLabel); !checked) {
      return std::unexpected(AgentError(Kind::Invalid, std::move(checked.error())));
    }
  }
  // Comes after the identifier checks, so a long id that is also malformed gets the identifier's
  // message.
  if (user_id.size() > kMaxUserId) return std::unexpected(invalid());
  ::qor::agent::Scope scope;
  scope.tenant = config.tenant;
  scope.template_name = config.template_name;
  scope.version = config.version;
  // The result is 71 characters long whatever the user id, 7 for the prefix and 64 for the digest.
  // Template and version are not hashed, so a new version leaves a user's binding id as it was.
  scope.binding_id = "vornix-" + sha256_hex(json_triple(config.tenant, user_id, config.agent_type));
  return scope;
}

AgentResult<std::map<std::string, std::string>> vornix_parameters(const VornixConfig& config,
                                                                  std::string_view user_id) {
  // Called for its checks; the scope itself is dropped.
  if (auto scope = vornix_scope(config, user_id); !scope) {
    return std::unexpected(std::move(scope.error()));
  }
  std::map<std::string, std::string> parameters;
  // Hashes the template in place of the agent type, so changing the agent type gives a new binding
  // id but the same workspace.
  parameters.emplace("workspace",
                     "w-" + sha256_hex(json_triple(config.tenant, config.template_name, user_id)));
  return parameters;
}

bool admitted(const VornixConfig& config, const boost::beast::http::fields& headers) {
  // Has to come first: the lookup below dereferences its iterator without a test, and a missing
  // Host would make that the end iterator.
  if (headers.count(boost::beast::http::field::host) != 1) return false;
  if (headers.count(boost::beast::http::field::origin) > 1) return false;
  const auto host_value = headers.find(boost::beast::http::field::host)->value();
  const std::string_view host_text(host_value.data(), host_value.size());
  if (!base::visible_ascii(host_text)) return false;
  auto authority = base::parse_authority(host_text);
  if (!authority) return false;
  const std::string_view host_part = authority->host;
  bool allowed = false;
  for (const auto& entry : config.allowed_hosts) {
    if (base::ascii_iequals(host_part, entry)) {
      allowed = true;
      break;
    }
  }
  if (!allowed) return false;
  const auto origin = headers.find(boost::beast::http::field::origin);
  // A request without Origin is admitted on its Host alone. One that carries an Origin needs a
  // match below, so an empty origin list refuses it.
  if (origin == headers.end()) return true;
  const std::string_view origin_text(origin->value().data(), origin->value().size());
  if (!base::visible_ascii(origin_text)) return false;
  for (const auto& entry : config.allowed_origins) {
    if (origin_text == entry) return true;
  }
  return false;
}

}  // namespace qor::ingress::vornix
