#include "agent/api/managed.hpp"

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/core/identity.hpp"
#include "async/on_strand.hpp"
#include "transport/request.hpp"

namespace qor::agent_api::managed {

namespace asio = boost::asio;
using agent::Error;
using agent::ErrorKind;

// One template version, fetched at most once at a time and kept once filled.
// The gate admits one fetcher; the others wait for it and then read the cell.
// The gate is a channel of capacity one (holding it = one message in it), and
// every use of it runs on the cell's strand, since a channel is not safe
// across threads.
struct ManagedService::Cell {
  using Gate = asio::experimental::channel<void(boost::system::error_code)>;

  explicit Cell(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), gate(strand, 1) {}

  asio::strand<asio::any_io_executor> strand;
  std::mutex mutex;  // guards `value`
  std::optional<agent::TemplateVersion> value;
  Gate gate;

  std::optional<agent::TemplateVersion> get() {
    std::lock_guard lock(mutex);
    return value;
  }
  void fill(const agent::TemplateVersion& tv) {
    std::lock_guard lock(mutex);
    value = tv;
  }
};

namespace {

// Releases the cell's gate when the fetcher leaves, however it leaves.
struct GateHold {
  ManagedService::Cell* cell = nullptr;
  ~GateHold() {
    if (cell) cell->gate.try_receive([](boost::system::error_code) {});
  }
};

Error invalid(std::string message) { return Error(ErrorKind::Invalid, std::move(message)); }

bool valid_template_scope(const std::string& tenant, const std::string& name,
                          const std::string& version) {
  return agent::identifier(tenant, "template scope").has_value() &&
         agent::identifier(name, "template scope").has_value() &&
         agent::identifier(version, "template scope").has_value();
}

}  // namespace

ManagedService::ManagedService(activator::ControlHandle control)
    : control_(std::move(control)), templates_(kTemplateCacheCapacity) {}

ManagedService::~ManagedService() = default;

Result<agent::Scope> ManagedService::binding_scope(const std::string& tenant,
                                                   const target::Target& access) {
  agent::Scope scope;
  scope.tenant = tenant;
  if (const auto* t = std::get_if<target::TemplateTarget>(&access)) {
    scope.template_name = t->template_name;
    scope.version = t->version;
    scope.binding_id = transport::new_uuid_v4();
  } else if (const auto* b = std::get_if<target::BindingTarget>(&access)) {
    scope.template_name = b->template_name;
    scope.version = b->version;
    scope.binding_id = b->binding_id;
  } else {
    return std::unexpected(invalid("managed access requires a template or binding target"));
  }
  if (auto ok = scope.validate(); !ok) return std::unexpected(invalid(std::move(ok.error())));
  return scope;
}

Result<std::uint16_t> ManagedService::select_service(const agent::TemplateVersion& tv,
                                                     agent::Protocol protocol,
                                                     std::optional<std::uint16_t> port) {
  std::optional<std::uint16_t> found;
  std::size_t count = 0;
  for (const auto& service : tv.service) {
    if (service.protocol != protocol || (port && service.port != *port)) continue;
    found = service.port;
    ++count;
  }
  if (count != 1) {
    return std::unexpected(invalid("service must identify exactly one declared protocol/port"));
  }
  return *found;
}

asio::awaitable<Result<agent::TemplateVersion>> ManagedService::template_version(
    RequestContext& context, const std::string& tenant, const std::string& name,
    const std::string& version) {
  if (!valid_template_scope(tenant, name, version)) {
    Result<agent::TemplateVersion> bad = std::unexpected(invalid(
        "template scope must be nonempty, at most 512 bytes and contain no control characters"));
    co_return bad;
  }
  auto bounded = lookup(context, tenant, name, version);
  auto out = co_await context.run(std::move(bounded));
  co_return out;
}

asio::awaitable<Result<agent::TemplateVersion>> ManagedService::lookup(RequestContext& context,
                                                                       std::string tenant,
                                                                       std::string name,
                                                                       std::string version) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(templates_mutex_);
    CacheKey key(tenant, name, version);
    if (const auto* found = templates_.get(key)) {
      cell = *found;
    } else {
      cell = std::make_shared<Cell>(executor);
      templates_.insert(std::move(key), cell);
    }
  }
  if (auto cached = cell->get()) {
    Result<agent::TemplateVersion> hit = std::move(*cached);
    co_return hit;
  }
  auto strand = cell->strand;
  auto gated = fetch(cell, context, std::move(tenant), std::move(name), std::move(version));
  auto out = co_await async::on_strand(strand, std::move(gated));
  co_return out;
}

asio::awaitable<Result<agent::TemplateVersion>> ManagedService::fetch(std::shared_ptr<Cell> cell,
                                                                      RequestContext& context,
                                                                      std::string tenant,
                                                                      std::string name,
                                                                      std::string version) {
  const boost::system::error_code none;
  co_await cell->gate.async_send(none, asio::use_awaitable);
  GateHold hold{cell.get()};
  if (auto cached = cell->get()) {
    Result<agent::TemplateVersion> filled = std::move(*cached);
    co_return filled;
  }
  auto fetched = co_await control_->template_version(context, tenant, name, version);
  if (!fetched) co_return fetched;
  if (fetched->name != name || fetched->version != version) {
    Result<agent::TemplateVersion> mismatch =
        std::unexpected(Error(ErrorKind::Unavailable, "template identity mismatch"));
    co_return mismatch;
  }
  if (auto ok = fetched->validate(); !ok) {
    Result<agent::TemplateVersion> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  cell->fill(*fetched);
  co_return fetched;
}

asio::awaitable<Result<Resolved>> ManagedService::resolve_generation(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, agent::Protocol protocol,
    std::optional<std::uint16_t> port, bool bypass_cache) {
  if (auto ok = scope.validate(); !ok) {
    Result<Resolved> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  auto tv = co_await template_version(context, scope.tenant, scope.template_name, scope.version);
  if (!tv) {
    Result<Resolved> failed = std::unexpected(std::move(tv.error()));
    co_return failed;
  }
  auto selected = select_service(*tv, protocol, port);
  if (!selected) {
    Result<Resolved> failed = std::unexpected(std::move(selected.error()));
    co_return failed;
  }
  auto activated =
      co_await control_->activate_with_cache(context, scope, expected_generation, bypass_cache);
  if (!activated) {
    Result<Resolved> failed = std::unexpected(std::move(activated.error()));
    co_return failed;
  }
  const auto& binding = activated->binding;
  const bool same =
      binding.scope == scope && !binding.generation.empty() && !binding.environment_id.empty() &&
      binding.phase == agent::BindingPhase::Active && activated->service == tv->service;
  if (!same) {
    Result<Resolved> mismatch = std::unexpected(
        Error(ErrorKind::Unavailable, "Activator target identity or service mismatch"));
    co_return mismatch;
  }
  Result<Resolved> out = Resolved{std::move(*activated), *selected};
  co_return out;
}

asio::awaitable<Result<Resolved>> ManagedService::resolve(RequestContext& context,
                                                          const agent::Scope& scope,
                                                          agent::Protocol protocol,
                                                          std::optional<std::uint16_t> port) {
  const std::optional<std::string> none;
  co_return co_await resolve_generation(context, scope, none, protocol, port, false);
}

asio::awaitable<Result<Resolved>> ManagedService::resolve_with_cache(
    RequestContext& context, const agent::Scope& scope, agent::Protocol protocol,
    std::optional<std::uint16_t> port, bool bypass_cache) {
  const std::optional<std::string> none;
  co_return co_await resolve_generation(context, scope, none, protocol, port, bypass_cache);
}

asio::awaitable<Result<Resolved>> ManagedService::retry_resolve(
    RequestContext& context, const agent::Scope& scope,
    const std::optional<std::string>& expected_generation, agent::Protocol protocol,
    std::uint16_t port) {
  const std::optional<std::uint16_t> selected = port;
  co_return co_await resolve_generation(context, scope, expected_generation, protocol, selected,
                                        true);
}

asio::awaitable<Result<agent::AgentBinding>> ManagedService::prepare_binding(
    RequestContext& context, const agent::Scope& scope, const agent::launch::LaunchConfig& launch,
    const activator::Parameters& parameters) {
  if (auto ok = scope.validate(); !ok) {
    Result<agent::AgentBinding> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  auto binding = co_await control_->prepare_binding(context, scope, launch, parameters);
  if (!binding) co_return binding;
  if (binding->scope != scope || binding->phase != agent::BindingPhase::Active ||
      binding->parameters != parameters) {
    Result<agent::AgentBinding> mismatch =
        std::unexpected(Error(ErrorKind::Unavailable, "prepared binding identity mismatch"));
    co_return mismatch;
  }
  co_return binding;
}

asio::awaitable<Result<agent::AgentBinding>> ManagedService::binding(RequestContext& context,
                                                                     const agent::Scope& scope) {
  co_return co_await control_->binding(context, scope);
}

asio::awaitable<Status> ManagedService::publish(RequestContext& context, const std::string& tenant,
                                                const agent::TemplateVersion& template_version) {
  co_return co_await control_->publish(context, tenant, template_version);
}

asio::awaitable<Result<activator::BindingPage>> ManagedService::list_bindings(
    RequestContext& context, const activator::BindingList& list) {
  if (auto ok = list.validate(); !ok) {
    Result<activator::BindingPage> bad = std::unexpected(invalid(std::move(ok.error())));
    co_return bad;
  }
  co_return co_await control_->list_bindings(context, list);
}

asio::awaitable<Status> ManagedService::delete_binding(RequestContext& context,
                                                       const agent::Scope& scope) {
  co_return co_await control_->delete_binding(context, scope);
}

}  // namespace qor::agent_api::managed
