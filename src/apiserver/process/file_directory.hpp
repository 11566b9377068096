#pragma once
// The environment service as the embedded ingress's environment directory:
// may this tenant touch the files of this environment? Answered from the
// service's owner lookup for the tenant (never as administrator): the
// environment directory first, then the Coordinator's environment read. The
// environment must be the tenant's own and running, pausing, paused or
// resuming. Holds no state or cache of its own.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "apiserver/environment/environment_service.hpp"
#include "ingress/files/directory.hpp"

namespace qor::apiserver::process {

class ServiceFileDirectory final : public ingress::files::EnvironmentDirectory {
 public:
  explicit ServiceFileDirectory(std::shared_ptr<environment::EnvironmentService> service)
      : service_(std::move(service)) {}

  // Identity for a blank id (nothing is looked up); NotFound for an unknown
  // environment or another tenant's; Runtime when the lookup fails or the
  // environment is in no usable state.
  boost::asio::awaitable<ingress::files::AuthorizeResult> authorize(
      std::string tenant_id, std::string environment_id) const override;

 private:
  std::shared_ptr<environment::EnvironmentService> service_;
};

}  // namespace qor::apiserver::process
