#include "ingress/assembly/session_step.hpp"

#include "base/ascii.hpp"
#include "ingress/assembly/service.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::assembly {

namespace asio = boost::asio;

namespace {

std::expected<SessionParts, IngressError> failed(std::string_view text) {
  return std::unexpected(IngressError(std::string(text)));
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
  auto text = process::read_file(path);
  if (!text) co_return failed(text.error().display());
  auto config = read_vornix_config(*text);
  if (!config) co_return failed(kInvalidSessionConfig);
  if (auto hosts = check_session_hosts(config->allowed_hosts, port_host_domain); !hosts) {
    co_return std::unexpected(hosts.error());
  }
  if (!has_agent_api) co_return failed(kSessionNeedsAgentApi);
  if (!has_file_access) co_return failed(kSessionNeedsFileAccess);

  auto account_path = side_config_path(kAccountConfigVar);
  if (!account_path) co_return failed(kSessionNeedsAccounts);
  auto account_text = process::read_file(*account_path);
  if (!account_text) co_return failed(account_text.error().display());
  auto account_config = accounts::read_account_config(*account_text);
  if (!account_config) co_return failed(kInvalidAccountConfig);
  if (account_config->tenant != config->tenant) co_return failed(kTenantMismatch);

  auto service = co_await accounts::AccountService::connect(std::move(*account_config));
  if (!service) co_return failed(accounts::display(service.error()));
  SessionParts parts{std::move(*config), std::move(*service)};
  co_return parts;
}

}  // namespace qor::ingress::assembly
