#pragma once
// Client of qor.control.v1.RouteService: streams the data plane's route table.
// Frames of this directory stream may be up to 64 MiB (other clients: 4 MiB).

#include "control/clients/client.hpp"
#include "control/messages/route.hpp"

namespace qor::control::clients {

class RouteServiceClient : public ServiceClient {
 public:
  explicit RouteServiceClient(grpc::Channel channel,
                              grpc::CallOptions options = directory_stream_options())
      : ServiceClient(std::move(channel), options) {}
  explicit RouteServiceClient(const grpc::Intercepted<grpc::Channel>& pair,
                              grpc::CallOptions options = directory_stream_options())
      : ServiceClient(pair, options) {}

  // Opens the stream: returns once the response headers arrived. The request
  // carries no metadata but the caller identity (no trace context, no timeout).
  [[nodiscard]] StreamResult<RouteFrame> watch_routes(WatchRoutesRequest message);
};

}  // namespace qor::control::clients
