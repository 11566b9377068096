#include "apiserver/environment/service_access.hpp"

#include <algorithm>
#include <cctype>

namespace qor::apiserver::activator {

using net::grpc::StatusCode;
using Kind = EnvironmentError::Kind;

namespace {
constexpr const char* kWriteUnknown =
    "Environment write result is unknown; inspect the original ID";
}

EnvironmentError map_status(Status status, bool write) {
  switch (status.code) {
    case StatusCode::InvalidArgument:
      return {Kind::Invalid, "API Server rejected request"};
    case StatusCode::NotFound:
      return write ? EnvironmentError{Kind::OutcomeUnknown, kWriteUnknown}
                   : EnvironmentError{Kind::NotFound, {}};
    case StatusCode::AlreadyExists:
    case StatusCode::FailedPrecondition:
    case StatusCode::Aborted:
      return {Kind::Conflict, "Environment identity/specification conflict"};
    case StatusCode::PermissionDenied:
      return write ? EnvironmentError{Kind::Unavailable, "API Server permission denied"}
                   : EnvironmentError{Kind::NotFound, {}};
    case StatusCode::Unimplemented:
      return {Kind::Unsupported, "Environment capability unavailable"};
    default:
      return write ? EnvironmentError{Kind::OutcomeUnknown, kWriteUnknown}
                   : EnvironmentError{Kind::Unavailable, "Environment read is unavailable"};
  }
}

boost::asio::awaitable<EnvironmentResult<nlohmann::json>> ServiceApplication::create_request(
    std::string tenant_id, nlohmann::json request, std::string request_id) {
  control::CallerContext caller;
  caller.tenant_id = std::move(tenant_id);
  // The in-process caller (the embedded activator) serves no client request
  // of this process: the create's calls start traces of their own.
  RequestContext context;
  context.request_id = request_id;
  auto answer = co_await service_->create_request(std::move(context), std::move(request),
                                                  std::move(request_id), std::move(caller));
  if (!answer) co_return std::unexpected(map_status(std::move(answer.error()), true));
  nlohmann::json created = std::move(*answer);
  co_return created;
}

boost::asio::awaitable<EnvironmentResult<std::optional<nlohmann::json>>>
ServiceApplication::instance(std::string tenant_id, std::string environment_id) {
  using Out = EnvironmentResult<std::optional<nlohmann::json>>;
  auto owner = co_await service_->inspect(std::move(tenant_id), std::move(environment_id));
  if (!owner) co_return std::unexpected(map_status(std::move(owner.error()), false));
  Out none = std::optional<nlohmann::json>{};
  if (!*owner) co_return none;
  auto view = service_->instance_view(**owner);
  if (!view) {
    if (view.error().code == StatusCode::NotFound) co_return none;
    co_return std::unexpected(map_status(std::move(view.error()), false));
  }
  Out found = std::optional<nlohmann::json>(std::move(*view));
  co_return found;
}

boost::asio::awaitable<EnvironmentResult<void>> ServiceApplication::delete_request(
    std::string tenant_id, std::string environment_id, nlohmann::json arguments,
    std::string request_id) {
  control::CallerContext caller;
  caller.tenant_id = std::move(tenant_id);
  auto result = co_await service_->execute(std::move(caller), std::move(environment_id),
                                           std::move(request_id), control::OperationKind::Delete,
                                           std::move(arguments));
  if (result) co_return EnvironmentResult<void>{};
  if (result.error().code == StatusCode::NotFound) {
    EnvironmentError missing{Kind::NotFound, {}};
    co_return std::unexpected(std::move(missing));
  }
  co_return std::unexpected(map_status(std::move(result.error()), true));
}

}  // namespace qor::apiserver::activator

namespace qor::apiserver::environment_files {

using net::grpc::StatusCode;

namespace {
bool blank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}
}  // namespace

boost::asio::awaitable<std::expected<void, ReadError>> ServiceDirectory::authorize(
    std::string tenant_id, std::string environment_id) {
  if (blank(tenant_id) || blank(environment_id)) co_return std::unexpected(ReadError::Identity);
  std::string tenant = tenant_id;
  std::string environment = environment_id;
  auto owner = co_await service_->inspect(std::move(tenant), std::move(environment));
  if (!owner) {
    const auto code = owner.error().code;
    co_return std::unexpected(code == StatusCode::NotFound || code == StatusCode::PermissionDenied
                                  ? ReadError::NotFound
                                  : ReadError::Runtime);
  }
  if (!*owner) co_return std::unexpected(ReadError::NotFound);
  const auto& response = **owner;
  if (!response.record || !response.record->spec) co_return std::unexpected(ReadError::Runtime);
  const auto& record = *response.record;
  if (record.spec->tenant_id != tenant_id || record.spec->id != environment_id) {
    co_return std::unexpected(ReadError::NotFound);
  }
  switch (record.state) {
    case control::EnvironmentState::Running:
    case control::EnvironmentState::Pausing:
    case control::EnvironmentState::Paused:
    case control::EnvironmentState::Resuming:
      co_return std::expected<void, ReadError>{};
    default:
      co_return std::unexpected(ReadError::Runtime);
  }
}

}  // namespace qor::apiserver::environment_files
