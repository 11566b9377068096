#include "ingress/files/execd_access.hpp"

#include <boost/beast/http/field.hpp>

namespace qor::ingress::files {

bool is_header_token(std::string_view value) {
  if (value.empty() || value.size() > kMaxTokenBytes) return false;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return false;
  }
  return true;
}

std::expected<ExecdAccess, ReadError> ExecdAccess::make(
    std::shared_ptr<const EnvironmentDirectory> directory, std::uint16_t port, std::string token) {
  transport::Secret secret(std::move(token));
  if (port == 0 || !directory || !is_header_token(secret.expose())) {
    return std::unexpected(ReadError::Runtime);
  }
  return ExecdAccess(std::move(directory), port, std::move(secret));
}

boost::asio::awaitable<AuthorizeResult> ExecdAccess::apply(
    std::string tenant_id, std::string environment_id, boost::beast::http::fields& headers) const {
  auto allowed = co_await directory_->authorize(std::move(tenant_id), std::move(environment_id));
  if (!allowed) co_return allowed;
  headers.set(kTokenHeader, token_.expose());
  co_return allowed;
}

}  // namespace qor::ingress::files
