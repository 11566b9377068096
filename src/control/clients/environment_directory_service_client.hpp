#pragma once
// Client of qor.control.v1.EnvironmentDirectoryService: streams the environment directory.
// Frames of this directory stream may be up to 64 MiB (other clients: 4 MiB).

#include "control/clients/client.hpp"
#include "control/messages/environment_directory.hpp"

namespace qor::control::clients {

class EnvironmentDirectoryServiceClient : public ServiceClient {
 public:
  explicit EnvironmentDirectoryServiceClient(grpc::Channel channel,
                                             grpc::CallOptions options = directory_stream_options())
      : ServiceClient(std::move(channel), options) {}
  explicit EnvironmentDirectoryServiceClient(const grpc::Intercepted<grpc::Channel>& pair,
                                             grpc::CallOptions options = directory_stream_options())
      : ServiceClient(pair, options) {}

  // Opens the stream: returns once the response headers arrived. The request
  // carries no metadata but the caller identity (no trace context, no timeout).
  [[nodiscard]] StreamResult<EnvironmentDirectoryFrame> watch_environments(
      WatchEnvironmentsRequest message);
};

}  // namespace qor::control::clients
