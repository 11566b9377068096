// The exec daemons of the simulated environments, reached through the relay.

#include "testing/devplane/plane_impl.hpp"

namespace qor::testing {

ExecdFake* DevPlane::execd(const std::string& environment_id) {
  return impl_->execd(environment_id);
}

std::vector<std::pair<std::int32_t, std::uint32_t>> DevPlane::relay_resets() const {
  return impl_->relay_resets();
}

std::vector<std::pair<std::int32_t, std::uint32_t>> DevPlane::Impl::relay_resets() const {
  if (!relay_) return {};
  return relay_->client_resets();
}

std::uint64_t DevPlane::relay_goaways() const { return impl_->relay_goaways(); }

std::uint64_t DevPlane::Impl::relay_goaways() const { return relay_ ? relay_->goaways_sent() : 0; }

void DevPlane::hang_relay_connects(const std::string& environment_id, bool hang) {
  impl_->hang_relay_connects(environment_id, hang);
}

void DevPlane::Impl::hang_relay_connects(const std::string& environment_id, bool hang) {
  if (relay_) relay_->hang_connects(environment_id, hang);
}

ExecdFake* DevPlane::Impl::execd(const std::string& environment_id) {
  return relay_ ? &relay_->execd(environment_id) : nullptr;
}

}  // namespace qor::testing
