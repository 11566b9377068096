// The exec daemons of the simulated environments, reached through the relay.

#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

ExecdFake* DevPlane::execd(const std::string& environment_id) {
  return impl_->execd(environment_id);
}

ExecdFake* DevPlane::Impl::execd(const std::string& environment_id) {
  return relay_ ? &relay_->execd(environment_id) : nullptr;
}

}  // namespace qor::testing
