#pragma once
// The dispatch probe of the agent side: recognises managed requests (whether
// or not an agent API is configured) and agent API paths, and holds the
// agent API for the handlers that need it.

#include <memory>

#include "ingress/agent/agent_api.hpp"
#include "ingress/services/family.hpp"

namespace qor::ingress::agent {

class AgentProbe final : public services::DispatchProbe {
 public:
  explicit AgentProbe(std::shared_ptr<const AgentApi> api) : api_(std::move(api)) {}
  void probe(const pipeline::RequestHead& head, const pipeline::RequestView& view,
             pipeline::DispatchInputs& inputs) const override;
  const std::shared_ptr<const AgentApi>& api() const { return api_; }

 private:
  std::shared_ptr<const AgentApi> api_;
};

}  // namespace qor::ingress::agent
