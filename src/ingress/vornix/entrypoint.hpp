#pragma once
// The agent-session entry point: the one handler of the seven agent-session
// paths. It admits a request by its Host and Origin headers, serves the two
// logins and the logout without a business session, authenticates a session
// for everything else, answers the quota request, derives the caller's agent
// scope and hands the request to the file paths or to the WebSocket upgrade.
// Every failure of its own is the small JSON answer {"code":C,"error":C}.
//
// Built once at start-up and installed as the ingress's agent-session family
// handler (`install`); shared by every request, it only reads itself.
//
//   auto api = VornixApi::make(std::move(config), managed, accounts);
//   if (!api) stop(api.error().display());
//   ingress->with_upload_memory((*api)->upload_memory());   // for the metrics page
//   install(ingress->setup(), *api);              // before the ingress is shared

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "agent/api/managed.hpp"
#include "async/byte_budget.hpp"
#include "async/task_group.hpp"
#include "ingress/accounts/business_auth.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/setup.hpp"
#include "ingress/services/streams.hpp"
#include "ingress/transfer/upload.hpp"
#include "ingress/vornix/config.hpp"

namespace qor::ingress::files {
class ExecdIngress;
}  // namespace qor::ingress::files

namespace qor::ingress::vornix {

using pipeline::Reply;
using ::qor::agent_api::managed::ManagedService;

inline constexpr std::string_view kBrixelLoginPath = "/api/v1/auth/brixel/login";
inline constexpr std::string_view kOkwLoginPath = "/api/v1/auth/okw/login";
inline constexpr std::string_view kLogoutPath = "/api/v1/auth/logout";
inline constexpr std::string_view kQuotaPath = "/api/v1/auth/quota";
inline constexpr std::string_view kUploadPath = "/file-api/upload";
inline constexpr std::string_view kDownloadPath = "/file-api/download";
inline constexpr std::string_view kWebSocketPath = "/ws";

// The largest login body read.
inline constexpr std::uint64_t kMaxLoginBody = 16384;

// The fixed bounds of the account calls. Only tests shorten them.
struct AccountTimeouts {
  std::chrono::milliseconds authenticate{15'000};  // authenticate and logout
  std::chrono::milliseconds login_body{10'000};
  std::chrono::milliseconds login{45'000};  // both logins
  std::chrono::milliseconds quota{30'000};
};

// The JSON error answer: `status`, content type application/json, cache
// control no-store, body {"code":C,"error":C}.
Reply error(unsigned status, std::string_view code);
// The answer to an accounts error, by kind (Invalid 400 INVALID_LOGIN_REQUEST,
// Unauthorized 401, ..., Unavailable and Configuration 503 AUTH_UNAVAILABLE).
Reply auth_error(accounts::Error error);
// The answer to an agent error, by kind; its message is dropped.
Reply agent_error(const AgentError& error);

// What the entry point uses of the ingress: streams to its agent servers,
// and environment file access for the two file paths.
struct EntryIngress {
  std::shared_ptr<const services::EnvironmentStreams> streams;
  std::shared_ptr<const files::ExecdIngress> files;
};

class VornixApi {
 public:
  // Validates the configuration; its error unchanged on failure.
  // `upload_memory`: what the bodies of all uploads in flight may hold
  // together.
  [[nodiscard]] static AgentResult<std::shared_ptr<VornixApi>> make(
      VornixConfig config, std::shared_ptr<ManagedService> managed,
      std::shared_ptr<accounts::BusinessAuth> accounts, AccountTimeouts timeouts = {},
      std::uint64_t upload_memory = transfer::kDefaultUploadMemoryBytes);

  VornixApi(VornixConfig config, std::shared_ptr<ManagedService> managed,
            std::shared_ptr<accounts::BusinessAuth> accounts, AccountTimeouts timeouts,
            std::uint64_t upload_memory = transfer::kDefaultUploadMemoryBytes);

  // One request of an agent-session path; always one answer. A WebSocket
  // that is taken over answers itself (the reply then has `answered` set).
  boost::asio::awaitable<Reply> handle(const EntryIngress& ingress,
                                       services::RequestCall& call) const;

  const VornixConfig& config() const { return config_; }
  ManagedService& managed() const { return *managed_; }
  const std::shared_ptr<accounts::BusinessAuth>& accounts() const { return accounts_; }
  const AccountTimeouts& timeouts() const { return timeouts_; }
  // The bridges of the WebSockets taken over; cancelled and joined by the
  // ingress drain, cancelled when the entry point goes.
  async::TaskGroup& bridges() const { return bridges_; }
  // The memory budget its uploads share.
  const std::shared_ptr<async::ByteBudget>& upload_memory() const { return upload_memory_; }

  // The two file paths, with the caller's session and scope. Served in
  // file_paths.cpp.
  boost::asio::awaitable<Reply> download(const EntryIngress& ingress, services::RequestCall& call,
                                         const accounts::Principal& principal,
                                         const ::qor::agent::Scope& scope) const;
  boost::asio::awaitable<Reply> upload(const EntryIngress& ingress, services::RequestCall& call,
                                       const accounts::Principal& principal,
                                       const ::qor::agent::Scope& scope) const;

 private:
  boost::asio::awaitable<Reply> auth_request(services::RequestCall& call,
                                             std::string_view path) const;
  boost::asio::awaitable<Reply> login(services::RequestCall& call, std::string_view path) const;
  boost::asio::awaitable<Reply> logout(services::RequestCall& call) const;
  boost::asio::awaitable<Reply> quota(services::RequestCall& call,
                                      const accounts::Principal& principal) const;

  VornixConfig config_;
  std::shared_ptr<ManagedService> managed_;
  std::shared_ptr<accounts::BusinessAuth> accounts_;
  AccountTimeouts timeouts_;
  mutable async::TaskGroup bridges_{"data_plane_gateway::ingress::vornix::entrypoint"};
  // Shared by every upload of this entry point.
  std::shared_ptr<async::ByteBudget> upload_memory_;
};

// Installs the entry point as the handler of the agent-session paths: from
// then on they are classified as agent-session requests.
void install(const services::Setup& setup, std::shared_ptr<const VornixApi> api);

}  // namespace qor::ingress::vornix
