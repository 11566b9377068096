#pragma once
// How the ingress's file access reaches the environment service: may this
// tenant read this environment's files? It acts for the given tenant, never
// as administrator, and retries nothing. (The embedded activator's access is
// environment_application.hpp.)

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apiserver/environment/environment_service.hpp"
#include "apiserver/clients/status.hpp"

namespace qor::apiserver::environment_files {

// The file access's error; the environment service gives only Identity,
// NotFound and Runtime.
enum class ReadError : std::uint8_t {
  Identity,
  InvalidPath,
  InvalidRange,
  InvalidLimit,
  NotFound,
  Runtime,
  Route,
  Revoked,
  Clock,
  Timeout,
  Protocol,
  TooLarge,
};

// The environment service as the file access's environment directory.
class ServiceDirectory {
 public:
  explicit ServiceDirectory(std::shared_ptr<environment_service::EnvironmentService> service)
      : service_(std::move(service)) {}

  // Success when `tenant_id` owns `environment_id` and it is running, pausing,
  // paused or resuming.
  boost::asio::awaitable<std::expected<void, ReadError>> authorize(std::string tenant_id,
                                                                   std::string environment_id);

 private:
  std::shared_ptr<environment_service::EnvironmentService> service_;
};

}  // namespace qor::apiserver::environment_files
