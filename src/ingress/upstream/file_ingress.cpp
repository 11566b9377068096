#include "ingress/upstream/file_ingress.hpp"

#include "ingress/files/execd_access.hpp"
#include "ingress/relay/session_cancel.hpp"

namespace qor::ingress::upstream {

namespace asio = boost::asio;
using files::ExecdIngressError;

namespace {

// A registered relay stream; its route cancellation is the session's.
class FileStream final : public files::ExecdStream {
 public:
  explicit FileStream(IngressStream stream) : stream_(std::move(stream)) {}

  asio::awaitable<net::stream::StreamResult<std::size_t>> read_some(
      std::span<char> buffer) override {
    return stream_.read_some(buffer);
  }
  asio::awaitable<net::stream::StreamResult<void>> write_all(std::span<const char> data) override {
    return stream_.write_all(data);
  }
  asio::awaitable<net::stream::StreamResult<void>> shutdown_write() override {
    return stream_.shutdown_write();
  }
  void close() override { stream_.close(); }
  asio::awaitable<void> route_cancelled() override {
    return relay::wait_for_route_cancellation(stream_.route_cancelled());
  }

 private:
  IngressStream stream_;
};

class UpstreamFiles final : public files::ExecdIngress {
 public:
  explicit UpstreamFiles(const Upstream& upstream) : upstream_(upstream) {}

  std::shared_ptr<const files::ExecdAccess> execd_access() const override {
    return upstream_.execd_access();
  }

  asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>> resolve_route(
      std::string request_id, std::string environment_id, std::uint16_t port) const override {
    auto resolved = co_await upstream_.resolve_route(
        std::move(request_id), std::move(environment_id), port, config::AccessKind::Direct);
    if (!resolved) co_return std::unexpected(resolved.error().display());
    co_return std::move(*resolved);
  }

  asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>> prepare_route(
      routing::RouteHandle route, std::string tenant) const override {
    auto prepared = co_await upstream_.prepare_route(std::move(route), std::move(tenant));
    if (!prepared) co_return std::unexpected(prepared.error().display());
    co_return std::move(*prepared);
  }

  routing::RouteChanges subscribe_route_changes() const override {
    return upstream_.subscribe_route_changes();
  }

  bool route_is_current(const routing::RouteHandle& route) const override {
    return upstream_.resolver().route_is_current(route);
  }

  asio::awaitable<std::expected<std::unique_ptr<files::ExecdStream>, ExecdIngressError>>
  open_current_stream(routing::RouteHandle route) const override {
    auto opened = co_await upstream_.open_current_stream(std::move(route), ActivityClass::Active);
    if (!opened) co_return std::unexpected(opened.error().display());
    std::unique_ptr<files::ExecdStream> stream = std::make_unique<FileStream>(std::move(*opened));
    co_return stream;
  }

 private:
  const Upstream& upstream_;
};

}  // namespace

std::shared_ptr<const files::ExecdIngress> file_ingress(const Upstream& upstream) {
  return std::make_shared<UpstreamFiles>(upstream);
}

}  // namespace qor::ingress::upstream
