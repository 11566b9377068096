/*
 * Turns the SSH listener's JSON text into an SshConfig, and lists of key grants into lookup maps
 * from fingerprint to tenant. Parsing checks only the JSON's shape and the bind address; tenant
 * ids and public keys stay plain strings until Grants::load examines them. A caller therefore runs
 * parse_config first, then load once per grant list, and looks keys up with find. Both steps stop
 * at the first failure and return no partial result.
 */
#include "ingress/ssh/config.hpp"

#include "agent/core/identity.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"
#include "transport/socket_address.hpp"

namespace qor::ingress::ssh {

namespace {

// A configuration file is a few kilobytes; a larger text is not one.
constexpr std::size_t kMaxConfigText = 1024 * 1024;
// Keys, lists of keys and grants are at most three levels deep.
constexpr std::size_t kMaxConfigDepth = 8;

json::Status read_bind(json::Reader& r, std::string& out) {
  auto token = r.peek();
  if (!token) return std::unexpected(std::move(token.error()));
  const json::Token& at = **token;
  if (auto s = json::read_json(r, out); !s) return s;
  // The text is only checked here; the string is kept as written, so whoever binds the socket has
  // to parse it again.
  if (!transport::SocketAddress::parse(out)) {
    return std::unexpected(r.invalid_value(at, "socket address"));
  }
  return {};
}

const json::Struct<KeyGrant>& grant_reader() {
  static const json::Struct<KeyGrant> reader{"KeyGrant",
                                             json::UnknownKeys::Refuse,
                                             {json::required("public_key", &KeyGrant::public_key),
                                              json::required("tenant_id", &KeyGrant::tenant_id)}};
  return reader;
}

json::Status read_grants(json::Reader& r, std::vector<KeyGrant>& out) {
  if (auto s = json::detail::begin(r, json::TokenKind::BeginArray, "a sequence"); !s) return s;
  // Entries are appended one by one below, so whatever the vector held before must go first. An
  // empty array is valid and leaves it empty.
  out.clear();
  for (;;) {
    auto done = json::detail::at_end(r, json::TokenKind::EndArray);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return {};
    KeyGrant grant;
    if (auto s = grant_reader().read(r, grant); !s) return s;
    out.push_back(std::move(grant));
  }
}

const json::Struct<SshConfig>& config_reader() {
  // Built once, on first use, and shared by later calls. Field order matters: it is also the order
  // of values when the configuration is given as an array, so a new field belongs at the end.
  static const json::Struct<SshConfig> reader{
      "SshConfig",
      json::UnknownKeys::Refuse,
      {json::required("bind", &SshConfig::bind, read_bind),
       json::required("host_key", &SshConfig::host_key),
       json::required("backend_key", &SshConfig::backend_key),
       json::required("backend_user", &SshConfig::backend_user),
       json::required("backend_host_keys", &SshConfig::backend_host_keys),
       json::defaulted("inline_authorized_keys", &SshConfig::inline_authorized_keys, read_grants),
       json::defaulted("agent_authorized_keys", &SshConfig::agent_authorized_keys, read_grants),
       json::defaulted("connect_timeout_seconds", &SshConfig::connect_timeout_seconds),
       json::defaulted("auth_timeout_seconds", &SshConfig::auth_timeout_seconds),
       json::defaulted("max_connections", &SshConfig::max_connections)}};
  return reader;
}

}  // namespace

std::expected<SshConfig, std::string> parse_config(std::string_view text) {
  // Checked before the reader touches the text; exactly 1 MiB still passes.
  if (text.size() > kMaxConfigText) return std::unexpected(std::string(kInvalidConfig));
  json::Options options;
  options.max_depth = kMaxConfigDepth;
  auto parsed = json::parse<SshConfig>(
      text, [](json::Reader& r, SshConfig& out) { return config_reader().read(r, out); }, options);
  if (!parsed) return std::unexpected(std::string(kInvalidConfig));
  return std::move(*parsed);
}

std::expected<Grants, Error> Grants::load(const std::vector<KeyGrant>& grants) {
  Grants out;
  for (const auto& grant : grants) {
    if (auto ok = ::qor::agent::identifier(grant.tenant_id, "SSH tenant"); !ok) {
      return std::unexpected(Error::invalid(ok.error()));
    }
    auto key = Key::parse_public_line(grant.public_key);
    if (!key) return std::unexpected(Error::invalid("invalid authorized public key"));
    // emplace never overwrites, so a repeated key is refused even when both entries name the same
    // tenant. Two lines that differ only in their trailing comment share a fingerprint and count
    // as duplicates.
    auto [it, inserted] = out.map_.emplace(key->fingerprint(), grant.tenant_id);
    if (!inserted) return std::unexpected(Error::invalid("duplicate authorized public key"));
  }
  return out;
}

const std::string* Grants::find(const std::string& fingerprint) const {
  const auto it = map_.find(fingerprint);
  // The pointer refers into the map, so it must not outlive this Grants.
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace qor::ingress::ssh
