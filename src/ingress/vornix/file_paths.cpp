// The two file paths of the entry point: an upload into the caller's
// workspace and a download under a signed token. What the head can tell is
// checked first; then one request context of download_timeout_seconds
// bounds the template and binding lookups and the whole transfer, which
// ends when the caller's business session does.

#include <chrono>
#include <memory>
#include <string>

#include "agent/api/request.hpp"
#include "ingress/accounts/guard.hpp"
#include "ingress/transfer/download_config.hpp"
#include "ingress/transfer/download_runtime.hpp"
#include "ingress/transfer/file_entry.hpp"
#include "ingress/transfer/upload.hpp"
#include "ingress/vornix/entrypoint.hpp"
#include "net/http1/server.hpp"
#include "observability/log.hpp"

namespace qor::ingress::vornix {

namespace asio = boost::asio;
using ::qor::agent::BindingPhase;

namespace {

constexpr std::string_view kFilesLogTarget = "data_plane_gateway::ingress::vornix::files";

// The request context of a file path.
std::shared_ptr<agent_api::RequestContext> file_context(const VornixConfig& config) {
  // The clock starts at this call, so each path calls it once, after the head checks, and reuses
  // the result. With download_timeout_seconds at 60, lookups that take 5 seconds leave 55 for the
  // transfer.
  return std::make_shared<agent_api::RequestContext>(
      std::chrono::seconds(config.download_timeout_seconds));
}

// A template that breaks a rule of the file paths (a short download secret, a
// workspace that is not an absolute directory) fails every user's request
// alike, and the answer drops the reason: the operator reads it here.
void warn_template_refused(const ::qor::agent::Scope& scope, std::string_view path,
                           const AgentError& error) {
  // Names the template and its version, which is what an operator needs to find the bad one; the
  // caller gets only the code chosen by agent_error.
  QOR_WARN(kFilesLogTarget, "agent-session template refused", {"path", path},
           {"template", scope.template_name}, {"version", scope.version},
           {"error", error.message()});
}

}  // namespace

// Runs from cheap to costly: head, scope, template, binding, then the transfer. Each step returns
// its own answer on failure, so `respond` runs only once a download configuration, a binding that
// is not being deleted and an exchange are all in hand.
asio::awaitable<Reply> VornixApi::download(const EntryIngress& ingress, services::RequestCall& call,
                                           const accounts::Principal& principal,
                                           const ::qor::agent::Scope& scope) const {
  // On failure the error is already a finished Reply and goes out as it is; on success the result
  // carries the token and the inline display choice used below.
  auto query = transfer::check_download_head(call.head, principal.user_id);
  if (!query) co_return std::move(query.error());
  auto context = file_context(config_);
  // A failed validation gives no AgentError of its own, so it is wrapped as Invalid for
  // agent_error to map.
  if (auto valid = scope.validate(); !valid) {
    co_return agent_error(AgentError(::qor::agent::ErrorKind::Invalid, std::move(valid.error())));
  }
  auto version = co_await managed_->template_version(*context, scope.tenant, scope.template_name,
                                                     scope.version);
  if (!version) co_return agent_error(version.error());
  auto download_config = transfer::DownloadConfig::from_template(*version);
  if (!download_config) {
    warn_template_refused(scope, "/file-api/download", download_config.error());
    co_return agent_error(download_config.error());
  }
  // The binding is only looked up here. A caller without one gets the lookup's error, whereas the
  // WebSocket path prepares a binding on first use.
  auto binding = co_await context->run(managed_->binding(*context, scope));
  if (!binding) co_return agent_error(binding.error());
  if (binding->phase == BindingPhase::Deleting) co_return error(409, "BINDING_DELETING");
  // The exchange is dereferenced below, so a call without one has to end here.
  if (call.exchange == nullptr) co_return error(502, "INTERNAL_ERROR");

  // Only the token is moved out of `query`; `inline_display` is still read from it below. The
  // deadline is the one the lookups ran under, not a fresh one.
  const transfer::Download download{.config = std::move(*download_config),
                                    .tenant = scope.tenant,
                                    .environment_id = binding->environment_id,
                                    .token = std::move(query->token),
                                    .session = std::nullopt,
                                    .ingress = ingress.files,
                                    .deadline = context->deadline()};
  // Passed by address, so it must outlive the transfer; as a local of this coroutine it stays
  // alive across the co_await.
  const accounts::SessionGuard guard{accounts_, principal};
  const auto ranges = transfer::range_values(call.head);
  const std::string method(call.head.method_string());
  Reply sent =
      co_await download.respond(method, ranges, query->inline_display, *call.exchange, &guard);
  co_return sent;
}

// Follows the same order as the download, but takes the destination from the template's workspace
// and the user from the session's principal, not from the request.
asio::awaitable<Reply> VornixApi::upload(const EntryIngress& ingress, services::RequestCall& call,
                                         const accounts::Principal& principal,
                                         const ::qor::agent::Scope& scope) const {
  // Success yields the content type, kept until the transfer takes it over at the end.
  auto content_type = transfer::check_upload_head(call.head, principal.user_id);
  if (!content_type) co_return std::move(content_type.error());
  auto context = file_context(config_);
  auto version = co_await managed_->template_version(*context, scope.tenant, scope.template_name,
                                                     scope.version);
  if (!version) co_return agent_error(version.error());
  auto workspace = transfer::template_workspace(*version);
  if (!workspace) {
    warn_template_refused(scope, "/file-api/upload", workspace.error());
    co_return agent_error(workspace.error());
  }
  auto binding = co_await context->run(managed_->binding(*context, scope));
  if (!binding) co_return agent_error(binding.error());
  if (binding->phase == BindingPhase::Deleting) co_return error(409, "BINDING_DELETING");
  if (call.exchange == nullptr) co_return error(502, "INTERNAL_ERROR");

  // `workspace` is copied, not moved: members are initialised in the order written, and
  // `.secret_file` still reads it further down. `.memory` is the budget shared by every upload of
  // this entry point, so one large body leaves less for the others.
  const transfer::Upload upload{.tenant = scope.tenant,
                                .environment_id = binding->environment_id,
                                .workspace = *workspace,
                                .user_id = principal.user_id,
                                .agent_type = config_.agent_type,
                                .ingress = ingress.files,
                                .deadline = context->deadline(),
                                .declared_length = transfer::declared_length(call.head),
                                .memory = upload_memory_,
                                .secret_file = transfer::template_secret_file(*version, *workspace),
                                .asset_root = transfer::template_asset_root(*version)};
  const accounts::SessionGuard guard{accounts_, principal};
  Reply reply = co_await transfer::upload_while_signed_in(upload, *call.exchange,
                                                          std::move(*content_type), guard);
  co_return reply;
}

}  // namespace qor::ingress::vornix
