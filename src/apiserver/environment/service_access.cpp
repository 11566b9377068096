/*
 * Asks the environment service for one environment and reduces its answer to success or a
 * ReadError. Blank ids are turned away before the call. After it, the returned record must carry
 * the same tenant and environment ids, and only then does its state decide.
 */
#include "apiserver/environment/service_access.hpp"

#include <algorithm>

#include "core/unicode.hpp"

namespace qor::apiserver::environment_files {

using net::grpc::StatusCode;

boost::asio::awaitable<std::expected<void, ReadError>> ServiceDirectory::authorize(
    std::string tenant_id, std::string environment_id) {
  if (core::unicode::is_blank(tenant_id) || core::unicode::is_blank(environment_id)) co_return std::unexpected(ReadError::Identity);
  // Copies go into the call because the original ids are compared with the returned spec further
  // down.
  std::string tenant = tenant_id;
  std::string environment = environment_id;
  auto owner = co_await service_->inspect(std::move(tenant), std::move(environment));
  if (!owner) {
    // A refused tenant gets the same NotFound as a missing environment, so the answer does not
    // reveal that another tenant's environment exists.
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
