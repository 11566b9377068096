#pragma once
// The SSH step of the assembly: the file named by QOR_SSH_CONFIG read and
// parsed, the SSH listener bound, and its serving task for the run loop.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "ingress/assembly/error.hpp"
#include "ingress/assembly/service.hpp"

namespace qor::ingress::assembly {

// A read failure is the system's text; a parse failure "invalid SSH
// configuration"; a bind failure the SSH error's display text.
[[nodiscard]] boost::asio::awaitable<std::expected<ListenerTask, IngressError>> build_ssh_listener(
    std::string path, std::shared_ptr<const server::Ingress> ingress,
    std::shared_ptr<const ::qor::ingress::agent::AgentApi> agent_api);

}  // namespace qor::ingress::assembly
