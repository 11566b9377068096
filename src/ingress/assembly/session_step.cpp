#include "ingress/assembly/session_step.hpp"

#include "base/ascii.hpp"
#include "base/detailed_error.hpp"
#include "ingress/assembly/certificates.hpp"
#include "ingress/assembly/service.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;

namespace {

std::expected<SessionParts, IngressError> failed(std::string_view text, std::string detail) {
  return std::unexpected(IngressError(std::string(text), std::move(detail)));
}

}  // namespace

std::expected<void, IngressError> check_session_hosts(const std::vector<std::string>& allowed_hosts,
                                                      const std::optional<std::string>& domain) {
  if (!domain) return {};
  for (const auto& host : allowed_hosts) {
    // Host names are matched without regard to letter case everywhere else,
    // so "App.D" would be served as "app.D" beside the direct-port hosts.
    if (host.size() > domain->size() && host[host.size() - domain->size() - 1] == '.' &&
        base::ascii_iequals(std::string_view(host).substr(host.size() - domain->size()), *domain)) {
      return std::unexpected(IngressError(std::string(kSessionHostsUnderPortDomain)));
    }
  }
  return {};
}

asio::awaitable<std::expected<SessionParts, IngressError>> build_session_parts(
    std::string path, std::optional<std::string> port_host_domain, bool has_agent_api,
    bool has_file_access) {
  const std::string file = std::string(kSessionConfigVar) + ", file " + base::path_shown(path);
  auto text = process::read_file(path);
  if (!text) {
    auto out = failed(text.error().display(), file);
    co_return out;
  }
  auto config = read_vornix_config(*text);
  if (!config) {
    auto out = failed(kInvalidSessionConfig, file);
    co_return out;
  }
  if (auto hosts = check_session_hosts(config->allowed_hosts, port_host_domain); !hosts) {
    auto out = failed(hosts.error().display(),
                      file + ": key allowed_hosts, beside QOR_DATA_PLANE_INGRESS_PORT_HOST_DOMAIN");
    co_return out;
  }
  if (!has_agent_api) {
    auto out = failed(kSessionNeedsAgentApi, {});
    co_return out;
  }
  if (!has_file_access) {
    auto out = failed(kSessionNeedsFileAccess, {});
    co_return out;
  }

  auto account_path = side_config_path(kAccountConfigVar);
  if (!account_path) {
    auto out = failed(kSessionNeedsAccounts, {});
    co_return out;
  }
  const std::string account_file =
      std::string(kAccountConfigVar) + ", file " + base::path_shown(*account_path);
  auto account_text = process::read_file(*account_path);
  if (!account_text) {
    auto out = failed(account_text.error().display(), account_file);
    co_return out;
  }
  auto account_config = accounts::read_account_config(*account_text);
  if (!account_config) {
    auto out = failed(kInvalidAccountConfig, account_file);
    co_return out;
  }
  if (account_config->tenant != config->tenant) {
    auto out = failed(kTenantMismatch, "key tenant of " + file + " and of " + account_file);
    co_return out;
  }

  const auto database_ca_file = account_config->database_ca_file;
  auto service = co_await accounts::AccountService::connect(std::move(*account_config));
  if (!service) {
    auto out = failed(service.error().text, service.error().detail);
    co_return out;
  }
  if (database_ca_file) {
    warn_outside_validity("database_ca_file of QOR_ACCOUNT_CONFIG", *database_ca_file);
  }
  SessionParts parts{std::move(*config), std::move(*service)};
  co_return parts;
}

}  // namespace qor::ingress::assembly
