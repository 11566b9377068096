/*
 * Serves the read views, the node switches and key administration by turning each request into
 * calls on the shared clients and each result into JSON. add_view_routes fills the handler map;
 * most entries are small lambdas that start one of the coroutines here with a shared pointer to
 * the clients. A coroutine gathers what it needs, such as a channel, checked query values or a
 * directory page, then makes its call and builds a body from the outcome. The first step that
 * fails ends the request, its status moved into an error response. Agent and capabilities requests
 * go to handlers made by other components.
 */
#include "apiserver/api/view_routes.hpp"

#include <nlohmann/json.hpp>

#include "apiserver/api/agent_proxy.hpp"
#include "apiserver/api/capabilities.hpp"
#include "apiserver/api/envelopes.hpp"
#include "apiserver/api/keys.hpp"
#include "apiserver/api/views.hpp"
#include "apiserver/contract/instance.hpp"
#include "control/clients/coordinator_service_client.hpp"
#include "control/clients/credential_service_client.hpp"
#include "core/unicode.hpp"

namespace qor::apiserver::api {

namespace {

namespace asio = boost::asio;
using control::clients::CoordinatorServiceClient;
using control::clients::CredentialServiceClient;
using net::http1::Response;
using nlohmann::json;
using ClientsPtr = std::shared_ptr<clients::Clients>;

// Carries over the tenant and the administrator flag alone. For instances the same pair is also
// written into the page token, so a token issued to one caller is refused when another tenant or
// role sends it back.
control::CallerContext caller_context(const Caller& caller) {
  control::CallerContext out;
  out.tenant_id = caller.tenant_id;
  out.administrator = caller.admin;
  return out;
}

// The request's span is the parent of each control-plane call's span.
CallContext context_of(const RouteRequest& r) { return r.context; }

// The two empty optionals are details these callers do not supply; the second is the place where
// instances passes the environment id. `write` is true for requests that change state, so a new
// handler must set it by what its request does.
Response failure(Status status, const RouteRequest& r, bool write) {
  return error_response(std::move(status), r.request_id, std::nullopt, std::nullopt, write);
}

// Key answers must never be kept by a cache: one of them carries a secret.
Response no_store(std::uint16_t code, const json& value) {
  auto out = plain(code, value);
  out.set("cache-control", "no-store");
  return out;
}

// ---- key administration -------------------------------------------------------

asio::awaitable<Response> keys(ClientsPtr clients, RouteRequest& r) {
  const std::string method(r.exchange.head().method_string());
  // Anything but GET counts as a write, even a method that ends at the NotFound answer below.
  const bool write = method != "GET";
  // The channel comes before the method and input are looked at, so a failure to get it wins over
  // a bad page size, a bad body or an unknown endpoint.
  auto channel = co_await clients->coordinator();
  if (!channel) co_return failure(std::move(channel.error()), r, write);
  // An empty name means the key collection, which takes GET and POST; a name selects one key,
  // which takes DELETE. Other pairs, such as GET with a name or DELETE without one, match no
  // branch and reach the NotFound at the end.
  const bool collection = r.match.name.empty();
  const auto caller = caller_context(r.caller);

  if (method == "GET" && collection) {
    auto size = page_size(r.query);
    if (!size) co_return failure(std::move(size.error()), r, write);
    control::ListTenantKeysRequest request;
    request.caller = caller;
    // Both parameters are optional: when one is absent, its request field keeps its default. The
    // page token is passed on unread, unlike the instance token, which is decoded in this process.
    if (auto it = r.query.find("tenantId"); it != r.query.end()) request.tenant_id = it->second;
    if (auto it = r.query.find("pageToken"); it != r.query.end()) request.page_token = it->second;
    request.page_size = *size;
    // Copied before the request is moved into the call, because check_key_page needs it once the
    // reply is in.
    const std::string filter = request.tenant_id;
    control::clients::Request<control::ListTenantKeysRequest> unary{std::move(request), {}};
    auto call =
        clients->rpc(context_of(r), "apiserver.list_keys", CredentialServiceClient(*channel),
                     &CredentialServiceClient::list_tenant_keys, std::move(unary));
    auto reply = co_await std::move(call);
    if (!reply) co_return failure(std::move(reply.error()), r, write);
    // The whole page is checked before any item is built, so a reply that fails becomes an error
    // answer and never a partial list.
    auto sound = check_key_page(*reply, filter);
    if (!sound) co_return failure(std::move(sound.error()), r, write);
    json items = json::array();
    for (const auto& key : reply->keys) items.push_back(key_value(key));
    json body = json::object();
    body["items"] = std::move(items);
    body["nextPageToken"] = reply->next_page_token;
    co_return no_store(200, body);
  }

  if (method == "POST" && collection) {
    auto input = key_input(r.body_text);
    if (!input) co_return failure(std::move(input.error()), r, write);
    control::CreateTenantKeyRequest request;
    request.caller = caller;
    // Copied, not moved: the tenant id is needed again to check the reply.
    request.tenant_id = input->tenant_id;
    request.expires_at_unix_seconds = input->expires_at_unix_seconds;
    control::clients::Request<control::CreateTenantKeyRequest> unary{std::move(request), {}};
    auto call =
        clients->rpc(context_of(r), "apiserver.create_key", CredentialServiceClient(*channel),
                     &CredentialServiceClient::create_tenant_key, std::move(unary));
    auto reply = co_await std::move(call);
    if (!reply) co_return failure(std::move(reply.error()), r, write);
    // Must stay ahead of the body, which dereferences reply->key and hands out the key text.
    auto sound = check_created_key(*reply, input->tenant_id);
    if (!sound) co_return failure(std::move(sound.error()), r, write);
    json body = json::object();
    body["key"] = key_value(*reply->key);
    // Only this branch copies api_key into an answer; the list is built from key_value alone.
    body["apiKey"] = reply->api_key;
    co_return no_store(201, body);
  }

  if (method == "DELETE" && !collection) {
    control::RevokeTenantKeyRequest request;
    request.caller = caller;
    request.key_id = r.match.name;
    control::clients::Request<control::RevokeTenantKeyRequest> unary{std::move(request), {}};
    auto call =
        clients->rpc(context_of(r), "apiserver.revoke_key", CredentialServiceClient(*channel),
                     &CredentialServiceClient::revoke_tenant_key, std::move(unary));
    auto reply = co_await std::move(call);
    if (!reply) co_return failure(std::move(reply.error()), r, write);
    // Success alone decides the 204; nothing from the reply is used, hence the null JSON value.
    co_return no_store(204, json());
  }

  co_return failure(make_status(StatusCode::NotFound, "unknown key endpoint"), r, write);
}

// ---- instances -------------------------------------------------------------------

asio::awaitable<Response> instances(ClientsPtr clients, RouteRequest& r) {
  const auto caller = caller_context(r.caller);
  // A non-blank instance_id turns the listing into a lookup with a different body: a bare array of
  // one view, not an object with items and nextPageToken. A missing or blank value falls through
  // to the listing.
  if (auto it = r.query.find("instance_id");
      it != r.query.end() && !core::unicode::is_blank(it->second)) {
    const std::string id = it->second;
    auto found = co_await clients->owner(context_of(r), id, caller, false);
    if (!found) {
      co_return error_response(std::move(found.error()), r.request_id, std::nullopt, id, false);
    }
    auto view = contract::instance_view(std::move(*found));
    // Every view error ends the lookup, NotFound included, whereas the listing below skips an
    // entry for that reason.
    if (!view) {
      co_return error_response(std::move(view.error()), r.request_id, std::nullopt, id, false);
    }
    json items = json::array();
    items.push_back(std::move(*view));
    co_return plain(200, items);
  }

  auto size = instance_page_size(r.query);
  if (!size) co_return failure(std::move(size.error()), r, false);
  std::optional<std::string> token;
  // Absent and empty differ: without the parameter the token stays nullopt and the listing starts
  // at the beginning, while an empty one is refused by instance_page_after.
  if (auto it = r.query.find("pageToken"); it != r.query.end()) token = it->second;
  auto after = instance_page_after(token, caller);
  if (!after) co_return failure(std::move(after.error()), r, false);

  // Declared outside the block so that the page outlives the directory handle. The handle is
  // destroyed at the end of the block, so the lock is not held while the views and the token are
  // built.
  StatusOr<clients::environment_directory::Page> page;
  {
    auto directory = co_await clients->lock_environment_directory();
    page = directory->page(*after, *size, caller);
  }
  if (!page) co_return failure(std::move(page.error()), r, false);

  json items = json::array();
  for (auto& entry : page->entries) {
    auto view = contract::instance_view(std::move(entry));
    if (!view) {
      // A deleted environment still listed is simply not shown.
      if (view.error().code == StatusCode::NotFound) continue;
      // Any other error fails the whole page, so an entry is not dropped without a reason the
      // caller can see.
      co_return failure(std::move(view.error()), r, false);
    }
    items.push_back(std::move(*view));
  }
  // Stays empty on the last page. The token comes from the directory's page, not from the items
  // shown, so a page with skipped entries can be short or even empty and still lead to more.
  // Clients must go on until the token is empty.
  std::string next;
  if (page->next) {
    auto made = instance_page_token(*page->next, caller);
    if (!made) co_return failure(std::move(made.error()), r, false);
    next = std::move(*made);
  }
  json body = json::object();
  body["items"] = std::move(items);
  body["nextPageToken"] = std::move(next);
  co_return plain(200, body);
}

// ---- nodes and scheduling ------------------------------------------------------------

asio::awaitable<Response> resources(ClientsPtr clients, RouteRequest& r, bool legacy) {
  auto nodes = co_await clients->nodes();
  if (!nodes) co_return failure(std::move(nodes.error()), r, false);
  // The nodes are moved in because both builders take them by value and blank the figures of
  // closed nodes in place.
  json view = legacy ? legacy_resource_view(std::move(*nodes), r.request_id)
                     : resource_view(std::move(*nodes));
  co_return plain(200, view);
}

asio::awaitable<Response> scheduling_queue(ClientsPtr clients, RouteRequest& r) {
  auto channel = co_await clients->coordinator();
  if (!channel) co_return failure(std::move(channel.error()), r, false);
  control::clients::Request<control::GetSchedulingQueueRequest> unary{};
  auto call = clients->rpc(context_of(r), "apiserver.get_scheduling_queue",
                           CoordinatorServiceClient(*channel),
                           &CoordinatorServiceClient::get_scheduling_queue, std::move(unary));
  auto reply = co_await std::move(call);
  if (!reply) co_return failure(std::move(reply.error()), r, false);
  json view = scheduling_queue_view(reply->environments);
  co_return plain(200, view);
}

asio::awaitable<Response> node_scheduling(ClientsPtr clients, RouteRequest& r) {
  // The method is the switch: POST stops allocations, and any other method that gets here allows
  // them again.
  const bool drain = r.exchange.head().method_string() == "POST";
  auto it = r.query.find("node_id");
  if (it == r.query.end() || core::unicode::is_blank(it->second)) {
    co_return failure(make_status(StatusCode::InvalidArgument, "node_id required"), r, true);
  }
  auto channel = co_await clients->coordinator();
  if (!channel) co_return failure(std::move(channel.error()), r, true);
  control::SetNodeSchedulingRequest request;
  request.node_id = it->second;
  // For POST, drain is true, so the node is told false and the answer says "evicting"; otherwise
  // it is told true and the answer says "normal".
  request.accepting_allocations = !drain;
  control::clients::Request<control::SetNodeSchedulingRequest> unary{std::move(request), {}};
  auto call = clients->rpc(context_of(r), "apiserver.set_node_scheduling",
                           CoordinatorServiceClient(*channel),
                           &CoordinatorServiceClient::set_node_scheduling, std::move(unary));
  auto reply = co_await std::move(call);
  if (!reply) co_return failure(std::move(reply.error()), r, true);
  json body = json::object();
  body["message"] = "success";
  // Derived from the request, not from the reply, so it names the state asked for.
  body["status"] = drain ? "evicting" : "normal";
  co_return plain(200, body);
}

}  // namespace

std::expected<void, std::string> add_view_routes(std::map<Route, RouteHandler>& handlers,
                                                 ViewRoutesSettings settings) {
  // Built before the map is touched, so a failure returns with the existing handlers intact.
  auto proxy = AgentProxy::make(
      AgentProxySettings{std::move(settings.agent_address), std::move(settings.agent_client)},
      std::move(settings.agent_client_options));
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  auto clients = settings.clients;
  // The shared pointer is passed by value, so the coroutine holds its own copy while suspended,
  // even if this map entry is replaced. The RouteRequest is passed by reference and must outlive
  // the coroutine.
  handlers[Route::KeyAdministration] = [clients](RouteRequest& r) { return keys(clients, r); };
  handlers[Route::Instances] = [clients](RouteRequest& r) { return instances(clients, r); };
  handlers[Route::LegacyResources] = [clients](RouteRequest& r) {
    return resources(clients, r, true);
  };
  handlers[Route::Resources] = [clients](RouteRequest& r) { return resources(clients, r, false); };
  handlers[Route::Capabilities] = capabilities_handler();
  handlers[Route::SchedulingQueue] = [clients](RouteRequest& r) {
    return scheduling_queue(clients, r);
  };
  handlers[Route::NodeSchedulingStatus] = [clients](RouteRequest& r) {
    return node_scheduling(clients, r);
  };
  // The proxy moves into the handler, which keeps it for as long as the entry exists.
  handlers[Route::Agent] = [proxy = std::move(*proxy)](RouteRequest& r) { return proxy->serve(r); };
  return {};
}

}  // namespace qor::apiserver::api
