#pragma once
// Installs the agent API and managed access into an ingress before it is
// shared: the dispatch probe (managed requests are recognised, and malformed
// ones answered, whether or not an agent API is configured), the AgentApi and
// ManagedError family handlers, and a ManagedGate handler that prepares the
// request and hands it to the installed Direct family handler, unless a
// ManagedGate handler is installed already. Direct proxying may install its
// own ManagedGate handler before or after; it reaches the agent API through
// `agent_api_of` (access.hpp).
//
//   install(ingress->setup(), api);   // api may be null: no agent API configured

#include <memory>

#include "ingress/agent/agent_api.hpp"
#include "ingress/services/setup.hpp"

namespace qor::ingress::agent {

void install(const services::Setup& setup, std::shared_ptr<const AgentApi> api);

}  // namespace qor::ingress::agent
