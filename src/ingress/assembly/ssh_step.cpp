#include "ingress/assembly/ssh_step.hpp"

#include "base/detailed_error.hpp"
#include "ingress/ssh/config.hpp"
#include "ingress/ssh/listener.hpp"
#include "process/io_error.hpp"

namespace qor::ingress::assembly {

boost::asio::awaitable<std::expected<ListenerTask, IngressError>> build_ssh_listener(
    std::string path, std::shared_ptr<const server::Ingress> ingress,
    std::shared_ptr<const ::qor::ingress::agent::AgentApi> agent_api) {
  using Out = std::expected<ListenerTask, IngressError>;
  auto text = process::read_file(path);
  if (!text) co_return Out(std::unexpect, IngressError(text.error().display()));
  auto config = ssh::parse_config(*text);
  if (!config) co_return Out(std::unexpect, IngressError(config.error()));
  // What the bind may refuse, by the key that names it.
  const std::string bind = "key bind, address " + config->bind;
  const std::string host_key = "key host_key, file " + base::path_shown(config->host_key);
  const std::string backend_key = "key backend_key, file " + base::path_shown(config->backend_key);
  auto bound =
      co_await ssh::SshListener::bind(std::move(*config), std::move(ingress), std::move(agent_api));
  if (!bound) {
    const std::string text = bound.error().display();
    std::string detail;
    if (bound.error().kind() == ssh::Error::Kind::Io) {
      detail = bind;
    } else if (text.find("SSH host private key") != std::string::npos) {
      detail = host_key;
    } else if (text.find("backend SSH private key") != std::string::npos) {
      detail = backend_key;
    }
    Out failed(std::unexpect, IngressError(text, std::move(detail)));
    co_return failed;
  }
  auto listener = std::make_shared<ssh::SshListener>(std::move(*bound));
  ListenerTask task = [listener](async::WatchReceiver<bool> stop)
      -> boost::asio::awaitable<std::expected<void, IngressError>> {
    auto served = co_await ssh::SshListener::serve(std::move(*listener), std::move(stop));
    if (!served) co_return std::unexpected(send_error(served.error()));
    co_return std::expected<void, IngressError>();
  };
  co_return Out(std::move(task));
}

}  // namespace qor::ingress::assembly
