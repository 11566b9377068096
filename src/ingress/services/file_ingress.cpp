#include "ingress/services/file_ingress.hpp"

#include "ingress/files/execd_access.hpp"

namespace qor::ingress::services {

namespace asio = boost::asio;
using files::ExecdIngressError;
using relay::ActivityClass;

namespace {

class ServiceFiles final : public files::ExecdIngress {
 public:
  ServiceFiles(std::shared_ptr<const EnvironmentStreams> streams,
               std::shared_ptr<const IngressSettings> settings)
      : streams_(std::move(streams)), settings_(std::move(settings)) {}

  std::shared_ptr<const files::ExecdAccess> execd_access() const override {
    return settings_->execd_access();
  }

  asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>> resolve_route(
      std::string request_id, std::string environment_id, std::uint16_t port) const override {
    auto resolving = streams_->resolve_route(std::move(request_id), std::move(environment_id), port,
                                             config::AccessKind::Direct);
    auto resolved = co_await std::move(resolving);
    std::expected<routing::RouteHandle, ExecdIngressError> out;
    if (resolved) {
      out = std::move(*resolved);
    } else {
      out = std::unexpected(resolved.error().display());
    }
    co_return out;
  }

  asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>> prepare_route(
      routing::RouteHandle route, std::string tenant) const override {
    auto preparing = streams_->prepare_route(std::move(route), std::move(tenant));
    auto prepared = co_await std::move(preparing);
    std::expected<routing::RouteHandle, ExecdIngressError> out;
    if (prepared) {
      out = std::move(*prepared);
    } else {
      out = std::unexpected(prepared.error().display());
    }
    co_return out;
  }

  routing::RouteChanges subscribe_route_changes() const override {
    return streams_->subscribe_route_changes();
  }

  bool route_is_current(const routing::RouteHandle& route) const override {
    return streams_->resolver().route_is_current(route);
  }

  asio::awaitable<std::expected<std::unique_ptr<net::stream::ByteStream>, ExecdIngressError>>
  open_current_stream(routing::RouteHandle route) const override {
    auto opening = streams_->open_current_stream(std::move(route), ActivityClass::Active);
    auto opened = co_await std::move(opening);
    std::expected<std::unique_ptr<net::stream::ByteStream>, ExecdIngressError> out;
    if (opened) {
      out = std::make_unique<IngressStream>(std::move(*opened));
    } else {
      out = std::unexpected(opened.error().display());
    }
    co_return out;
  }

 private:
  std::shared_ptr<const EnvironmentStreams> streams_;
  std::shared_ptr<const IngressSettings> settings_;
};

}  // namespace

std::shared_ptr<const files::ExecdIngress> file_ingress(
    std::shared_ptr<const EnvironmentStreams> streams,
    std::shared_ptr<const IngressSettings> settings) {
  return std::make_shared<ServiceFiles>(std::move(streams), std::move(settings));
}

}  // namespace qor::ingress::services
