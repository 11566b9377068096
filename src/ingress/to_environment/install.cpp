/*
 * Registers the environment-forwarding handlers in the family table of `setup`, all built on its
 * streams and settings, with the direct and managed ones also holding the same backend pool.
 */
#include "ingress/to_environment/install.hpp"

#include "ingress/to_environment/connect.hpp"
#include "ingress/to_environment/direct.hpp"
#include "ingress/to_environment/managed.hpp"
#include "ingress/to_upstream/backend_pool.hpp"

namespace qor::ingress::to_environment {

void install(const services::Setup& setup, std::shared_ptr<to_upstream::BackendHttpPool> pool) {
  const Forwarding via{setup.streams, setup.settings, std::move(pool)};
  // Both direct families get this one object, so nothing set at its construction can tell it which
  // of the two a call came through.
  auto direct = std::make_shared<const DirectProxy>(via);
  setup.families.with_handler(pipeline::Family::Direct, direct);
  setup.families.with_handler(pipeline::Family::PortHostDirect, direct);
  setup.families.with_handler(pipeline::Family::Connect,
                              std::make_shared<const ConnectTunnel>(setup.streams, setup.settings));
  // Managed access answers "disabled" until the agent API is installed
  // (agent::install, before or after this).
  setup.families.with_handler(pipeline::Family::ManagedGate,
                              std::make_shared<const ManagedProxy>(setup.families, via));
}

}  // namespace qor::ingress::to_environment
