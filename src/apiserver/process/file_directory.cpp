#include "apiserver/process/file_directory.hpp"

#include "core/unicode.hpp"

namespace qor::apiserver::process {

namespace {

using ingress::files::AuthorizeResult;
using ingress::files::ReadError;

bool usable(control::EnvironmentState state) {
  using control::EnvironmentState;
  return state == EnvironmentState::Running || state == EnvironmentState::Pausing ||
         state == EnvironmentState::Paused || state == EnvironmentState::Resuming;
}

}  // namespace

boost::asio::awaitable<AuthorizeResult> ServiceFileDirectory::authorize(
    std::string tenant_id, std::string environment_id) const {
  if (core::unicode::is_blank(tenant_id) || core::unicode::is_blank(environment_id)) {
    co_return std::unexpected(ReadError::Identity);
  }
  auto looking = service_->look_up_owner(tenant_id, environment_id);
  auto found = co_await std::move(looking);
  if (!found) {
    const auto code = found.error().code;
    if (code == StatusCode::NotFound || code == StatusCode::PermissionDenied) {
      co_return std::unexpected(ReadError::NotFound);
    }
    co_return std::unexpected(ReadError::Runtime);
  }
  if (!*found) co_return std::unexpected(ReadError::NotFound);
  const auto& owner = **found;
  if (!owner.record || !owner.record->spec) co_return std::unexpected(ReadError::Runtime);
  const auto& record = *owner.record;
  if (record.spec->tenant_id != tenant_id || record.spec->id != environment_id) {
    co_return std::unexpected(ReadError::NotFound);
  }
  if (!usable(record.state)) co_return std::unexpected(ReadError::Runtime);
  AuthorizeResult allowed;
  co_return allowed;
}

}  // namespace qor::apiserver::process
