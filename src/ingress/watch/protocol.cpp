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

namespace {

// A daemon state read straight from its text: the whole text must be one
// JSON value (nlohmann's own grammar, as json::parse_value reads it, and no
// deeper than its depth limit), but only three members of a top-level object
// are kept, each by its last occurrence; no document is built. Every state
// of every environment passes through here, on its link's reader.
class UpstreamStateReader {
 public:
  using Json = nlohmann::json;

  UpstreamStateReader() { state_.status = std::string(kNotFound); }

  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  bool number_integer(Json::number_integer_t) { return scalar(); }  // negative: 0
  bool number_unsigned(Json::number_unsigned_t v) {
    if (member() == Member::Version) state_.state_version = v;
    return scalar();
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(); }
  bool string(Json::string_t& v) {
    if (member() == Member::Command) state_.command_id = std::move(v);
    if (member() == Member::Status) state_.status = std::move(v);
    return scalar();
  }
  bool binary(Json::binary_t&) { return false; }  // never produced by JSON text
  bool start_object(std::size_t) {
    if (depth_ == 0) root_object_ = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    member_ = Member::None;
    if (depth_ != 1 || !root_object_) return true;
    // A repeated member counts by its last value: its earlier one goes.
    if (k == "commandId") {
      member_ = Member::Command;
      state_.command_id.clear();
    } else if (k == "status") {
      member_ = Member::Status;
      state_.status = std::string(kNotFound);
    } else if (k == "stateVersion") {
      member_ = Member::Version;
      state_.state_version = 0;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<WatchState> read(std::string_view text) && {
    const bool ok = Json::sax_parse(text.begin(), text.end(), this, Json::input_format_t::json,
                                    /*strict=*/true);
    if (!ok) return std::nullopt;
    return std::move(state_);
  }

 private:
  enum class Member : std::uint8_t { None, Command, Status, Version };

  Member member() const { return depth_ == 1 && root_object_ ? member_ : Member::None; }
  bool scalar() {
    member_ = Member::None;
    return true;
  }
  bool open() {
    member_ = Member::None;  // a container is not a value of the three
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  static constexpr std::size_t kMaxDepth = qor::json::Options{}.max_depth;
  WatchState state_;
  std::size_t depth_ = 0;
  bool root_object_ = false;
  Member member_ = Member::None;
};

}  // namespace

std::optional<WatchState> read_upstream_state(std::string_view text) {
  return UpstreamStateReader().read(text);
}

}  // namespace qor::ingress::watch
