/*
 * Adapts the upstream to the interface through which file access reaches the exec daemon. Routes
 * are resolved, prepared and compared by the upstream itself, and an opened relay stream is
 * wrapped so that it can be handed out behind a base class pointer. Failures cross this border as
 * display text, so callers see a message and not the upstream's error type. The adapter keeps no
 * state besides a reference to the upstream.
 */
#include "ingress/upstream/file_ingress.hpp"

#include "async/event.hpp"
#include "ingress/files/execd_access.hpp"

namespace qor::ingress::upstream {

namespace asio = boost::asio;
using files::ExecdIngressError;

namespace {

// A registered relay stream; its route cancellation is the session's.
class FileStream final : public files::ExecdStream {
 public:
  // Takes the stream over by move; the wrapper is then its owner, and the reads, writes and
  // closing below go to that one object.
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
  std::optional<asio::any_io_executor> home() const override { return stream_.home(); }
  asio::awaitable<void> route_cancelled() override {
    // Turns the session's cancellation event into an awaitable that finishes when the event is
    // set, which lets a reader race it against a read.
    return async::wait_for(stream_.route_cancelled());
  }
  bool can_carry_more() const override { return stream_.connection_open(); }

 private:
  IngressStream stream_;
};

class UpstreamFiles final : public files::ExecdIngress {
 public:
  explicit UpstreamFiles(const Upstream& upstream) : upstream_(upstream) {}

  std::shared_ptr<const files::ExecdAccess> execd_access() const override {
    return upstream_.execd_access();
  }

  // Strings are taken by value because an Asio awaitable starts when it is awaited, by which time
  // a caller's temporaries could be gone.
  asio::awaitable<std::expected<routing::RouteHandle, ExecdIngressError>> resolve_route(
      std::string request_id, std::string environment_id, std::uint16_t port) const override {
    // Awaitables and results are named: g++ 12 may destroy a temporary
    // inside a co_await or co_return expression twice.
    auto resolving = upstream_.resolve_route(std::move(request_id), std::move(environment_id), port,
                                             config::AccessKind::Direct);
    auto resolved = co_await std::move(resolving);
    // A default-constructed expected holds a value, not an error, so both branches have to assign
    // it before it is returned.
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
    // The handle is given up to the upstream here; what the caller should go on with is the handle
    // that comes back.
    auto preparing = upstream_.prepare_route(std::move(route), std::move(tenant));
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
    return upstream_.subscribe_route_changes();
  }

  bool route_is_current(const routing::RouteHandle& route) const override {
    return upstream_.resolver().route_is_current(route);
  }

  asio::awaitable<std::expected<std::unique_ptr<files::ExecdStream>, ExecdIngressError>>
  open_current_stream(routing::RouteHandle route) const override {
    // Streams opened for file access are registered in the Active activity class.
    auto opening = upstream_.open_current_stream(std::move(route), ActivityClass::Active);
    auto opened = co_await std::move(opening);
    // Starts out as a null stream pointer in the success state, so a branch that forgot to assign
    // would hand out null as success.
    std::expected<std::unique_ptr<files::ExecdStream>, ExecdIngressError> out;
    if (opened) {
      out = std::make_unique<FileStream>(std::move(*opened));
    } else {
      out = std::unexpected(opened.error().display());
    }
    co_return out;
  }

 private:
  const Upstream& upstream_;
};

}  // namespace

std::shared_ptr<const files::ExecdIngress> file_ingress(const Upstream& upstream) {
  return std::make_shared<UpstreamFiles>(upstream);
}

}  // namespace qor::ingress::upstream
