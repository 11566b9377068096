#pragma once
// How the in-process users reach the environment service: the activator's
// local environment (create, read and delete the environments of agent
// bindings) and the ingress's file access (may this tenant read this
// environment's files?). Every operation acts for the given tenant, never as
// administrator, and retries nothing.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "apiserver/environment/environment_service.hpp"
#include "apiserver/clients/status.hpp"

namespace qor::apiserver::activator {

// The activator's environment error.
struct EnvironmentError {
  enum class Kind : std::uint8_t {
    NotFound,
    Invalid,
    Unsupported,
    Conflict,
    Unavailable,
    OutcomeUnknown
  };
  Kind kind = Kind::NotFound;
  std::string message;  // empty for NotFound
  bool operator==(const EnvironmentError&) const = default;
};

// A service status as the activator's error; `write` for creates and deletes.
// The status's own message and details are dropped.
EnvironmentError map_status(Status status, bool write);

template <class T>
using EnvironmentResult = std::expected<T, EnvironmentError>;

// The environment service as the activator's environment application.
class ServiceApplication {
 public:
  explicit ServiceApplication(std::shared_ptr<environment_service::EnvironmentService> service)
      : service_(std::move(service)) {}

  boost::asio::awaitable<EnvironmentResult<nlohmann::json>> create_request(std::string tenant_id,
                                                                           nlohmann::json request,
                                                                           std::string request_id);
  // The instance object, or nothing for an unknown, deleted or foreign one.
  boost::asio::awaitable<EnvironmentResult<std::optional<nlohmann::json>>> instance(
      std::string tenant_id, std::string environment_id);
  boost::asio::awaitable<EnvironmentResult<void>> delete_request(std::string tenant_id,
                                                                 std::string environment_id,
                                                                 nlohmann::json arguments,
                                                                 std::string request_id);

 private:
  std::shared_ptr<environment_service::EnvironmentService> service_;
};

}  // namespace qor::apiserver::activator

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
