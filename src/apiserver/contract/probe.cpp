/*
 * Reads the probe object of a create request and encodes it as the domain probe. The schema tables
 * settle key names, types and required members; RawProbe::encode then applies the rules that span
 * members, fills in timings by probe kind and has the result validated.
 */
#include "apiserver/contract/probe.hpp"

#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

const json::Struct<HttpProbe> kHttpProbe{
    "HttpProbe",
    json::UnknownKeys::Refuse,
    {json::required("port", &HttpProbe::port), json::defaulted("path", &HttpProbe::path)}};

const json::Struct<TcpProbe> kTcpProbe{
    "TcpProbe", json::UnknownKeys::Refuse, {json::required("port", &TcpProbe::port)}};

const json::Struct<ExecProbe> kExecProbe{
    "ExecProbe", json::UnknownKeys::Refuse, {json::required("command", &ExecProbe::command)}};

// Every member is Optional: absent keys keep their defaults in the object form,
// while the array form needs all seven elements.
const json::Struct<RawProbe> kRawProbe{
    "RawProbe",
    json::UnknownKeys::Refuse,
    {
        json::optional("httpGet", &RawProbe::http_get, kHttpProbe),
        json::optional("tcpSocket", &RawProbe::tcp_socket, kTcpProbe),
        json::optional("exec", &RawProbe::exec, kExecProbe),
        json::member("initialDelaySeconds", json::Presence::Optional,
                     &RawProbe::initial_delay_seconds),
        json::optional("periodSeconds", &RawProbe::period_seconds),
        json::optional("timeoutSeconds", &RawProbe::timeout_seconds),
        json::optional("failureThreshold", &RawProbe::failure_threshold),
    }};

// One message serves two refusals: a wrong number of actions, and a failure threshold on a
// readiness probe.
constexpr const char* kOneAction =
    "probe requires exactly one action; readiness uses the initialization deadline";

}  // namespace

json::Status read_json(json::Reader& r, RawProbe& out) { return kRawProbe.read(r, out); }

// Actions are counted rather than taken at first match; otherwise a probe with both httpGet and
// exec would silently lose one.
StatusOr<core::probes::ProbeSpec> RawProbe::encode(bool readiness) const {
  namespace cp = core::probes;
  std::optional<cp::ProbeAction> action;
  int actions = 0;
  if (http_get) {
    ++actions;
    action = cp::HttpGet{http_get->path, http_get->port};
  }
  if (tcp_socket) {
    ++actions;
    action = cp::TcpSocket{tcp_socket->port};
  }
  if (exec) {
    ++actions;
    action = cp::Exec{exec->command};
  }
  // Exactly one action also guarantees that `action` holds a value when it is dereferenced below.
  // A readiness threshold is refused by its presence, even when it is 1.
  if (actions != 1 || (readiness && failure_threshold)) return std::unexpected(invalid(kOneAction));

  // Defaults replace absent members only: a written period of 0 stays 0 and goes to validate. A
  // health check with just tcpSocket gets period 10, timeout 2 and threshold 3.
  cp::ProbeSpec spec{
      .action = std::move(*action),
      .initial_delay_seconds = initial_delay_seconds,
      .period_seconds = period_seconds.value_or(readiness ? 2 : 10),
      .timeout_seconds = timeout_seconds.value_or(readiness ? 1 : 2),
      .failure_threshold = readiness ? 1U : failure_threshold.value_or(3),
  };
  if (auto valid = spec.validate(); !valid) return std::unexpected(refused(valid.error()));
  return spec;
}

}  // namespace qor::apiserver::contract
