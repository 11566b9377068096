#include "control/convert/runtime_profile.hpp"

#include <utility>

namespace qor::control::convert::runtime_profile {

control::RuntimeProfile to_wire(core::runtime_profile::RuntimeProfile domain) {
  control::RuntimeProfile out;
  auto& rootfs = out.rootfs.emplace();
  rootfs.runtime_class = std::move(domain.rootfs.runtime_class);
  rootfs.type = std::move(domain.rootfs.type);
  rootfs.path = std::move(domain.rootfs.path);
  rootfs.readonly = domain.rootfs.readonly;
  rootfs.image = std::move(domain.rootfs.image);
  auto& bootstrap = out.bootstrap.emplace();
  bootstrap.type = std::move(domain.bootstrap.type);
  bootstrap.root = std::move(domain.bootstrap.root);
  bootstrap.target = std::move(domain.bootstrap.target);
  bootstrap.entrypoint = std::move(domain.bootstrap.entrypoint);
  bootstrap.image = std::move(domain.bootstrap.image);
  bootstrap.image_process_config = std::move(domain.bootstrap.image_process_config);
  // Both maps are std::map<std::string, std::string>: the whole tree moves.
  out.env = std::move(domain.env);
  return out;
}

}  // namespace qor::control::convert::runtime_profile
