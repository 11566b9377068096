#pragma once
// Managed agent access: a request under "/agent/http" or "/agent/ws" names a
// template version (a new binding is made for it) or a binding in its
// "target" query parameter; it is turned into an activated binding and one of
// its declared services, rewritten into a direct environment path of the
// binding's environment and handed to direct proxying. Every answer of such a
// request carries the binding id and URN, so a client that named a template
// learns the binding made for it.
//
// How direct proxying uses this (the ManagedGate family handler):
//
//   auto gate = co_await prepare_managed(families, authenticator, call.head, call.tls);
//   if (!gate) co_return std::move(gate.error());   // binding headers already on it
//   ManagedAccess& access = *gate;
//   // call.head's target is now "/{environment}/{port}{path}?{query}"; the
//   // caller's identity is access.identity (pass it as the attached one).
//   ... forward; after a failed attempt that may be worth a re-selection:
//   auto again = co_await access.reselect();        // true once, then false
//   if (again && *again) call.head.target(access.forwarding_uri().value());
//   ... for an upgrade: co_await access.connect_service(streams, false);
//   access.notice.apply(reply);                     // on the final answer

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/api/target.hpp"
#include "agent/core/identity.hpp"
#include "ingress/agent/agent_api.hpp"
#include "ingress/auth/authenticator.hpp"
#include "ingress/pipeline/headers.hpp"
#include "ingress/pipeline/responses.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/streams.hpp"

namespace qor::ingress::agent {

inline constexpr std::string_view kBindingIdHeader = "x-qor-binding-id";
inline constexpr std::string_view kBindingUrnHeader = "x-qor-binding-urn";

// A parsed managed request.
struct AccessRequest {
  agent_api::target::Target target;  // a template or binding, never an instance
  // The path after the form's prefix ("/" when nothing follows), then "?" and
  // the query parameters other than target, port and instance, each exactly
  // as the client wrote it, when any remain.
  std::string path_and_query;
  std::optional<std::uint16_t> port;  // never 0
  bool websocket = false;             // the "/agent/ws" form

  // nullopt: not a managed request (later routing rules decide). Otherwise the
  // request or its Invalid error. Reads the path, query, method and headers.
  [[nodiscard]] static std::optional<AgentResult<AccessRequest>> parse(
      const pipeline::RequestHead& head);
};

// The two binding headers of one managed access, checked as header values.
class BindingNotice {
 public:
  [[nodiscard]] static AgentResult<BindingNotice> make(const qor::agent::Scope& scope);

  const std::string& binding_id() const { return binding_id_; }
  // Sets both headers, replacing earlier values of these names.
  void apply(pipeline::Reply& reply) const;
  void apply(pipeline::Fields& fields) const;

 private:
  std::string binding_id_;
  std::string urn_;
};

// The service chosen for one managed request.
struct ServiceSelection {
  qor::agent::Scope scope;
  std::string environment_id;  // where the binding runs
  std::string generation;      // the binding generation selected
  // Deadline and write progress of the whole managed access, shared by every
  // later step (re-selection, stream opening).
  std::shared_ptr<RequestContext> context;
  std::uint16_t port = 0;  // the selected service port inside the environment
  bool retried = false;    // a re-selection was attempted
  bool websocket = false;  // the request asked for the WebSocket protocol

  // "/{environment_id}/{port}{path_and_query}"; Unavailable "invalid resolved
  // forwarding path" when that is not an origin-form URI.
  [[nodiscard]] AgentResult<std::string> forwarding_uri(std::string_view path_and_query) const;
  // The port of a WebSocket selection; Invalid "selected service is not
  // WebSocket" otherwise.
  [[nodiscard]] AgentResult<std::uint16_t> websocket_port() const;
};

// What direct proxying needs to re-select: the selection and the forwarded
// path and query to build a new forwarding URI on.
struct SelectionRetry {
  ServiceSelection selection;
  std::string uri;
};

// A failure to open a stream to the selected service.
struct ServiceAccessError {
  std::variant<pipeline::IngressOpenError, AgentError> error;
  std::string display() const;
};

// The selection, re-selection and stream opening of managed access. Each
// agent step runs under the selection's context (its deadline rules).
namespace access {

// Resolves the scope into its activated binding and the service for the
// protocol (WebSocket when `websocket`) and `port`.
boost::asio::awaitable<AgentResult<ServiceSelection>> select(
    ManagedService& managed, qor::agent::Scope scope, std::shared_ptr<RequestContext> context,
    std::optional<std::uint16_t> port, bool websocket);

// At most once per selection: re-resolves the binding with its generation
// expected and the activation cache bypassed, then takes the new environment
// and port. false when a re-selection was already attempted (nothing is
// asked then); an error leaves `retried` set.
boost::asio::awaitable<AgentResult<bool>> retry(ManagedService& managed,
                                                ServiceSelection& selection);

// A stream to the selected service, for the scope's tenant. With
// `wait_for_listener`, a service that refuses connections is tried again
// every 250 ms until the deadline. Open failures that a new selection may
// cure lead to one re-selection.
boost::asio::awaitable<std::expected<services::IngressStream, ServiceAccessError>>
connect_service_inner(ManagedService& managed, const services::EnvironmentStreams& streams,
                      ServiceSelection& selection, bool wait_for_listener);

}  // namespace access

// The agent steps of preparing a managed request for the tenant: binding
// scope, notice, context, selection, forwarding URI (which replaces the
// request's target). The notice is set as soon as it exists, also when a
// later step fails.
struct Prepared {
  std::optional<BindingNotice> notice;
  AgentResult<SelectionRetry> outcome = std::unexpected(AgentError::not_found());
};
boost::asio::awaitable<Prepared> prepare_data(const AgentApi& api, pipeline::RequestHead& head,
                                              std::string tenant, const AccessRequest& request);

// One managed request that passed the gate: what direct proxying needs.
struct ManagedAccess {
  std::shared_ptr<const AgentApi> api;
  auth::AuthenticatedIdentity identity;  // the caller; attach it to later authentication
  BindingNotice notice;
  SelectionRetry retry;

  // One re-selection of this request (false when already attempted).
  boost::asio::awaitable<AgentResult<bool>> reselect();
  // The current selection's forwarding URI.
  [[nodiscard]] AgentResult<std::string> forwarding_uri() const;
  // A stream to the current selection (see access::connect_service_inner).
  boost::asio::awaitable<std::expected<services::IngressStream, ServiceAccessError>>
  connect_service(const services::EnvironmentStreams& streams, bool wait_for_listener);
};

// The agent API installed in the family table (install.hpp), or null.
std::shared_ptr<const AgentApi> agent_api_of(const services::FamilyTable& families);

// The managed gate of a managed request, in order: plaintext listener 426;
// no agent API 404 "managed access is disabled"; authentication (its status
// and text); an empty tenant 401 "tenant authentication required"; the parse
// (agent JSON error); prepare_data (agent JSON error, with the binding
// headers once the notice exists). On success `head`'s target is the
// forwarding URI. The agent API is the one installed in `families`.
boost::asio::awaitable<std::expected<ManagedAccess, pipeline::Reply>> prepare_managed(
    const services::FamilyTable& families, const auth::IngressAuthenticator& authenticator,
    pipeline::RequestHead& head, bool tls);

}  // namespace qor::ingress::agent
