#include "ingress/watch/protocol.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "json/reader.hpp"
#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::ingress::watch {

namespace {

json::Status read_ref(json::Reader& r, WatchCommandRef& out) {
  static const json::Struct<WatchCommandRef> kRef{
      "WatchCommandRef",
      json::UnknownKeys::Skip,
      {json::required("environmentId", &WatchCommandRef::environment_id),
       json::required("commandId", &WatchCommandRef::command_id)}};
  return kRef.read(r, out);
}

struct RefList {
  json::Status operator()(json::Reader& r, std::vector<WatchCommandRef>& out) const {
    if (auto s = json::detail::begin(r, json::TokenKind::BeginArray, "a sequence"); !s) return s;
    out.clear();
    for (;;) {
      auto done = json::detail::at_end(r, json::TokenKind::EndArray);
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return {};
      WatchCommandRef ref;
      if (auto s = read_ref(r, ref); !s) return s;
      out.push_back(std::move(ref));
    }
  }
};

const json::Struct<ExternalWatchRequest>& request_reader() {
  static const json::Struct<ExternalWatchRequest> kRequest{
      "ExternalWatchRequest",
      json::UnknownKeys::Skip,
      {json::optional("protocolVersion", &ExternalWatchRequest::protocol_version),
       json::required("op", &ExternalWatchRequest::op),
       json::defaulted("commands", &ExternalWatchRequest::commands, RefList{})}};
  return kRequest;
}

}  // namespace

std::expected<ExternalWatchRequest, std::string> read_client_frame(std::string_view text) {
  auto parsed = json::parse<ExternalWatchRequest>(text, request_reader());
  if (!parsed) return std::unexpected(parsed.error().display());
  return std::move(*parsed);
}

WatchState WatchState::rejected(WatchCommandRef reference, std::string error) {
  WatchState s;
  s.environment_id = std::move(reference.environment_id);
  s.command_id = std::move(reference.command_id);
  s.status = std::string(kRejected);
  s.error = std::move(error);
  return s;
}

bool retryable(const pipeline::IngressOpenError& error) {
  using pipeline::IngressOpenError;
  using pipeline::StreamError;
  using routing::ResolveError;
  struct Visitor {
    bool operator()(const ResolveError& e) const {
      return e.kind == ResolveError::Kind::NotReady || e.kind == ResolveError::Kind::Unavailable ||
             e.kind == ResolveError::Kind::Resuming;
    }
    bool operator()(const auth::AuthError&) const { return false; }
    bool operator()(const IngressOpenError::TenantNotAuthorized&) const { return false; }
    bool operator()(const IngressOpenError::Draining&) const { return true; }
    bool operator()(const IngressOpenError::RouteChanged&) const { return true; }
    bool operator()(const StreamError& e) const {
      return e.kind != StreamError::Kind::PermissionDenied &&
             e.kind != StreamError::Kind::InvalidData;
    }
  };
  return std::visit(Visitor{}, error.error);
}

WatchState WatchState::subscription_failure(WatchCommandRef reference,
                                            pipeline::IngressOpenError error) {
  WatchState s = rejected(std::move(reference), error.display());
  if (retryable(error)) s.status = std::string(kReconnect);
  return s;
}

WatchState WatchState::with_environment(WatchState state, std::string environment_id) {
  state.environment_id = std::move(environment_id);
  return state;
}

WatchState WatchState::reconnect(std::string environment_id, std::string command_id) {
  WatchState s;
  s.environment_id = std::move(environment_id);
  s.command_id = std::move(command_id);
  s.status = std::string(kReconnect);
  return s;
}

std::string encode_state(const WatchState& state) {
  std::string out = R"({"op":"state")";
  if (!state.environment_id.empty()) {
    out += R"(,"environmentId":)";
    json::append_string(out, state.environment_id);
  }
  out += R"(,"commandId":)";
  json::append_string(out, state.command_id);
  out += R"(,"status":)";
  json::append_string(out, state.status);
  out += R"(,"stateVersion":)";
  out += std::to_string(state.state_version);
  if (state.error) {
    out += R"(,"error":)";
    json::append_string(out, *state.error);
  }
  out += '}';
  return out;
}

std::string ready_frame() {
  return R"({"capabilities":["multiplexed-command-watch","environment-downstream-aggregation"],)"
         R"("op":"ready","protocolVersion":1})";
}

std::string upstream_request(std::string_view op, std::string_view command_id) {
  std::string out = R"({"commandIds":[)";
  json::append_string(out, command_id);
  out += R"(],"op":)";
  json::append_string(out, op);
  out += '}';
  return out;
}

std::optional<WatchState> read_upstream_state(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json value = std::move(*parsed);
  WatchState s;
  s.status = std::string(kNotFound);
  if (value.is_object()) {
    if (auto it = value.find("commandId"); it != value.end() && it->is_string()) {
      s.command_id = it->get<std::string>();
    }
    if (auto it = value.find("status"); it != value.end() && it->is_string()) {
      s.status = it->get<std::string>();
    }
    // Only a JSON integer counts: fractions, negatives and strings give 0.
    if (auto it = value.find("stateVersion"); it != value.end() && it->is_number_unsigned()) {
      s.state_version = it->get<std::uint64_t>();
    }
  }
  return s;
}

}  // namespace qor::ingress::watch
