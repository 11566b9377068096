#include "apiserver/embedded_ingress.hpp"

#include "apiserver/log.hpp"
#include "process/resource.hpp"

namespace qor::apiserver::ingress {

std::expected<std::uint64_t, std::string> configure_fd_limit() {
  auto limit = process::resource::raise_nofile_soft_limit_from_env();
  if (!limit) return std::unexpected(limit.error().display());
  log::event(log::Level::Info, "qor_apiserver::ingress", "embedded Ingress FD limit configured",
             {log::number("nofile_soft_limit", *limit)});
  return *limit;
}

std::expected<void, std::string> start(const config::ControlConfig&, bool) {
  if (auto limit = configure_fd_limit(); !limit) return std::unexpected(limit.error());
  // INTEGRATION: read the ingress configuration from the environment, bind the
  // ingress (with the environment service and the adapter when there is an
  // adapter), and spawn its serve task with a one-shot shutdown channel.
  return std::unexpected(std::string(kNotBuilt));
}

}  // namespace qor::apiserver::ingress
