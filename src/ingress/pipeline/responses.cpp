/*
 * Builds buffered HTTP answers, mainly for requests that fail on the way to an environment.
 * error_response looks for a resolve error, held directly or inside a Relay error: a resuming
 * environment and a rejected resume get JSON bodies, and other errors get a status with their
 * display text. Open failures from the backend pool take that same path, so they are answered like
 * direct ones. The JSON answers write their bodies through ErrorBody, and the usual header lists
 * are function statics that answers point at without owning.
 */
#include "ingress/pipeline/responses.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace qor::ingress::pipeline {
namespace {

constexpr std::string_view kJson = "application/json";

// The fixed header lines of the usual answers.
const ReplyHeaders::List& json_headers() {
  // ReplyHeaders::fixed keeps just the address of this list, so it has to be static: a plain local
  // would leave the answer pointing at a dead list.
  static const ReplyHeaders::List kList{{"content-type", std::string(kJson)}};
  return kList;
}

const ReplyHeaders::List& resuming_headers() {
  // is_resuming_answer recognises the answer by this x-qor-error-code line, so the value here and
  // the one tested there must change together.
  static const ReplyHeaders::List kList{{"content-type", std::string(kJson)},
                                        {"retry-after", "1"},
                                        {"x-qor-error-code", "ENV_RESUMING"}};
  return kList;
}

const ReplyHeaders::List& text_plain_headers() {
  static const ReplyHeaders::List kList{{"content-type", std::string(kTextPlain)}};
  return kList;
}

// {"error":{...}} with the keys in byte order of their names.
struct ErrorBody {
  // Callers fill these members by position, so reordering them changes what existing calls mean.
  // The views borrow the callers' text, which lasts because write() runs in the same expression
  // that builds the object.
  std::string_view code;
  // Without a value the key is left out; an empty text still counts as a value and is written as
  // "".
  std::optional<std::string_view> instance_id;
  std::string_view message;
  std::string_view outcome;
  bool request_forwarded = false;
  std::optional<std::string_view> request_id;
  std::string_view retry;

  std::string write() const {
    json::TextWriter w;
    w.begin_object().key("error").begin_object();
    w.key("code").string(code);
    if (instance_id) w.key("instanceId").string(*instance_id);
    w.key("message").string(message);
    w.key("outcome").string(outcome);
    // requestForwarded comes before requestId because F sorts before I; a new key has to be put at
    // its own place in the order.
    w.key("requestForwarded").boolean(request_forwarded);
    if (request_id) w.key("requestId").string(*request_id);
    w.key("retry").string(retry);
    w.end_object().end_object();
    return std::move(w).take();
  }
};

// Answers a rejected resume. The two identifiers are left out of the body, and "never" tells the
// client not to repeat the request.
Reply env_unavailable(std::string_view reason) {
  Reply r;
  r.status = 409;
  r.headers = ReplyHeaders::fixed(json_headers());
  r.body = ErrorBody{"ENV_UNAVAILABLE", std::nullopt, reason, "not_started", false,
                     std::nullopt,      "never"}
               .write();
  return r;
}

// error_response has already answered Resuming and ResumeRejected in JSON before it asks for a
// status here.
unsigned resolve_status(const ResolveError& e) {
  switch (e.kind) {
    case ResolveError::Kind::NotReady:
    case ResolveError::Kind::Unavailable:
    case ResolveError::Kind::Resuming:
      return 503;
    case ResolveError::Kind::NotFound:
      return 404;
    case ResolveError::Kind::EnvironmentStatus:
    case ResolveError::Kind::ResumeRejected:
      return 409;
    case ResolveError::Kind::MissingEndpoint:
      return 502;
  }
  return 502;
}

// Judges a Relay error by its own kind, not by an error nested in it: NotConnected around a
// NotFound resolve error gives 503, not 404.
unsigned stream_status(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::PermissionDenied:
      return 403;
    case StreamError::Kind::NotConnected:
      return 503;
    case StreamError::Kind::WouldBlock:
      return 429;
    case StreamError::Kind::InvalidData:
      return 409;
    case StreamError::Kind::TimedOut:
      return 504;
    default:
      return 502;
  }
}

// The resolve error of a Resolve open error, or of the open error carried
// inside a Relay error.
const ResolveError* carried_resolve(const IngressOpenError& error, bool inside_relay) {
  // The result points into `error`, so it must not be used after that object is gone.
  if (!inside_relay) return std::get_if<ResolveError>(&error.error);
  const auto* relay = std::get_if<StreamError>(&error.error);
  // Looks one level deep: a Relay error nested in another Relay error yields null.
  const auto* inner = relay == nullptr ? nullptr : relay->inner.get<IngressOpenError>();
  if (inner == nullptr) return nullptr;
  return std::get_if<ResolveError>(&inner->error);
}

}  // namespace

std::string IngressOpenError::display() const {
  struct Visitor {
    std::string operator()(const ResolveError& e) const { return e.display(); }
    std::string operator()(const auth::AuthError& e) const { return e.display(); }
    std::string operator()(const TenantNotAuthorized&) const {
      return "tenant is not authorized for this workload";
    }
    std::string operator()(const Draining&) const { return "Ingress is draining"; }
    std::string operator()(const RouteChanged&) const {
      return "route changed while opening the stream";
    }
    std::string operator()(const StreamError& e) const {
      return "Relay connection failed: " + e.display();
    }
  };
  // This text reaches the client, since error_response uses it as the plain body.
  return std::visit(Visitor{}, error);
}

std::optional<std::string_view> Reply::header(std::string_view name) const {
  // Binding by reference matters: the returned view points at the stored value, so use it only
  // while the headers stay unchanged.
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

Reply plain(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  // A caller may still add headers: the first change copies the shared list, so other answers
  // don't see it.
  r.headers = ReplyHeaders::fixed(text_plain_headers());
  r.body = std::move(text);
  return r;
}

Reply response_text(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

Reply empty(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

Reply tls_required() { return plain(426, "this route requires the Ingress TLS listener"); }

Reply resuming_response(std::string_view request_id, std::string_view instance_id) {
  Reply r;
  r.status = 503;
  r.headers = ReplyHeaders::fixed(resuming_headers());
  r.body =
      ErrorBody{
          "ENV_RESUMING",  instance_id, "Environment readiness is pending; retry the same request",
          "not_started",   false,       request_id,
          "same_operation"}
          .write();
  return r;
}

bool is_resuming_answer(const Reply& answer) {
  // An answer already on the connection can't be replaced, whatever its headers say.
  if (answer.answered) return false;
  const auto code = answer.header("x-qor-error-code");
  return code && *code == "ENV_RESUMING";
}

Reply processing_timeout_response(const ProcessingDeadline& deadline, std::string_view request_id,
                                  std::string_view instance_id) {
  // The state is read once, so that status, outcome, forwarding flag and retry advice all describe
  // the same moment.
  const auto state = deadline.state();
  if (state == ProcessingDeadline::State::WaitingResume) {
    return resuming_response(request_id, instance_id);
  }
  // Once forwarded, the request may have taken effect, so the outcome is "unknown" and retry is
  // "never". Otherwise nothing was started and the same operation may be retried.
  const bool forwarded = state == ProcessingDeadline::State::Forwarded;
  Reply r;
  r.status = 504;
  r.headers = ReplyHeaders::fixed(json_headers());
  r.body = ErrorBody{"PROCESSING_DEADLINE_EXCEEDED",
                     instance_id,
                     "Request processing deadline exceeded",
                     forwarded ? "unknown" : "not_started",
                     forwarded,
                     request_id,
                     forwarded ? "never" : "same_operation"}
               .write();
  return r;
}

Reply error_response(IngressOpenError error) {
  // An error holds a single alternative, so at most one of the two passes finds a resolve error.
  for (const bool inside_relay : {false, true}) {
    const ResolveError* resolve = carried_resolve(error, inside_relay);
    if (resolve == nullptr) continue;
    // The identifiers aren't known here, so they go out as empty strings; is_resuming_answer lets
    // the caller notice this answer and build one with the real ones.
    if (resolve->kind == ResolveError::Kind::Resuming) return resuming_response("", "");
  }
  for (const bool inside_relay : {false, true}) {
    const ResolveError* resolve = carried_resolve(error, inside_relay);
    if (resolve == nullptr) continue;
    // The text is a view into `error`, which this function owns until it returns.
    if (resolve->kind == ResolveError::Kind::ResumeRejected) return env_unavailable(resolve->text);
  }
  struct Status {
    unsigned operator()(const ResolveError& e) const { return resolve_status(e); }
    unsigned operator()(const auth::AuthError& e) const { return e.http_status(); }
    unsigned operator()(const IngressOpenError::TenantNotAuthorized&) const { return 403; }
    unsigned operator()(const IngressOpenError::Draining&) const { return 503; }
    unsigned operator()(const IngressOpenError::RouteChanged&) const { return 503; }
    unsigned operator()(const StreamError& e) const { return stream_status(e); }
  };
  const unsigned status = std::visit(Status{}, error.error);
  return plain(status, error.display());
}

Reply backend_pool_error_response(BackendPoolError error) {
  switch (error.kind) {
    case BackendPoolError::Kind::Saturated:
      return plain(429, "environment HTTP pool is saturated");
    case BackendPoolError::Kind::Open:
      // Wrapping the stream error as an open error lets a resume nested in it come out as the 503
      // JSON answer instead of a plain Relay failure.
      return error_response(IngressOpenError{std::move(error.open)});
    case BackendPoolError::Kind::Http:
      return plain(502, std::move(error.http));
  }
  return plain(502, std::move(error.http));
}

Reply auth_error_response(const auth::AuthError& error) {
  return plain(error.http_status(), error.display());
}

}  // namespace qor::ingress::pipeline
