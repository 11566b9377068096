/*
 * Moves a readiness probe between JSON and its struct, and checks its rules. Reading, from text or
 * from a tree, settles the shape of the members; the rules on values and on the number of actions
 * sit in validate(), which no reader here calls, so a probe just read is not yet checked. Output
 * takes two parallel paths, write_json for text and to_value for a tree. They carry the same
 * members and have to be changed together.
 */
#include "agent/core/probes.hpp"

#include <nlohmann/json.hpp>

#include "core/probes.hpp"
#include "json/schema.hpp"

namespace qor::agent::probes {

// The count comes first so that the last return can dereference exec without a test: with a count
// of 1 and neither http_get nor tcp_socket set, only exec is left. The result holds a view of the
// path or a pointer to the command, so it must not outlive the probe or a change to these members.
std::expected<ReadinessAction, std::string> ReadinessProbe::action() const {
  const int count = int(http_get.has_value()) + int(tcp_socket.has_value()) + int(exec.has_value());
  if (count != 1)
    return std::unexpected(std::string("readiness probe requires exactly one action"));
  if (http_get) return HttpGetAction{http_get->port, http_get->path};
  if (tcp_socket) return TcpSocketAction{tcp_socket->port};
  return ExecAction{&exec->command};
}

Check ReadinessProbe::validate() const {
  namespace limits = core::probes;
  // The values are unsigned, so a delay of 0 passes while a period or timeout of 0 is refused.
  // Timing is checked before the action: a probe wrong in both reports the timing.
  if (initial_delay_seconds > limits::kMaxInitialDelaySeconds || period_seconds < 1 ||
      period_seconds > limits::kMaxPeriodSeconds || timeout_seconds < 1 ||
      timeout_seconds > limits::kMaxProbeTimeoutSeconds) {
    return fail("readiness probe timing is out of range");
  }
  auto act = action();
  if (!act) return fail(std::move(act.error()));
  if (const auto* http = std::get_if<HttpGetAction>(&*act)) {
    if (http->port == 0 || !core::probes::valid_http_path(http->path)) {
      return fail("HTTP readiness probe requires a port and an origin-form path");
    }
  } else if (const auto* tcp = std::get_if<TcpSocketAction>(&*act)) {
    if (tcp->port == 0) return fail("readiness probe port must be positive");
  } else if (!core::probes::valid_exec_argv(*std::get<ExecAction>(*act).command)) {
    return fail("exec readiness probe requires a bounded nonempty argv without NUL");
  }
  return {};
}

json::Status read_json(json::Reader& r, HttpGetProbe& out) {
  static const json::Struct<HttpGetProbe> reader{
      "HttpGetProbe",
      json::UnknownKeys::Refuse,
      {json::required("port", &HttpGetProbe::port), json::defaulted("path", &HttpGetProbe::path)}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, TcpSocketProbe& out) {
  static const json::Struct<TcpSocketProbe> reader{
      "TcpSocketProbe", json::UnknownKeys::Refuse, {json::required("port", &TcpSocketProbe::port)}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, ExecProbe& out) {
  static const json::Struct<ExecProbe> reader{
      "ExecProbe", json::UnknownKeys::Refuse, {json::required("command", &ExecProbe::command)}};
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, ReadinessProbe& out) {
  using P = ReadinessProbe;
  // The number of actions is not checked while reading: an object that sets none or all three gets
  // as far as action(), which refuses it.
  static const json::Struct<P> reader{
      "ReadinessProbe",
      json::UnknownKeys::Refuse,
      {json::member("http_get", json::Presence::Defaulted, &P::http_get, json::nullable()),
       json::member("tcp_socket", json::Presence::Defaulted, &P::tcp_socket, json::nullable()),
       json::member("exec", json::Presence::Defaulted, &P::exec, json::nullable()),
       json::defaulted("initial_delay_seconds", &P::initial_delay_seconds),
       json::defaulted("period_seconds", &P::period_seconds),
       json::defaulted("timeout_seconds", &P::timeout_seconds)}};
  return reader.read(r, out);
}

json::Result<ReadinessProbe> read_probe(std::string_view text) {
  return json::parse<ReadinessProbe>(text);
}
json::Result<ReadinessProbe> probe_from_value(const nlohmann::json& value) {
  return json::from_value<ReadinessProbe>(value);
}

// An absent action is left out, not written as null; the timings are written even at their
// defaults. Nothing here calls action(), so a probe that holds two actions is written with both.
void write_json(json::TextWriter& w, const ReadinessProbe& probe) {
  w.begin_object();
  if (probe.http_get) {
    w.key("http_get").begin_object();
    w.key("port").number(probe.http_get->port).key("path").string(probe.http_get->path);
    w.end_object();
  }
  if (probe.tcp_socket) {
    w.key("tcp_socket").begin_object().key("port").number(probe.tcp_socket->port).end_object();
  }
  if (probe.exec) {
    w.key("exec").begin_object().key("command").begin_array();
    for (const auto& arg : probe.exec->command) w.string(arg);
    w.end_array().end_object();
  }
  w.key("initial_delay_seconds").number(probe.initial_delay_seconds);
  w.key("period_seconds").number(probe.period_seconds);
  w.key("timeout_seconds").number(probe.timeout_seconds);
  w.end_object();
}

std::string to_text(const ReadinessProbe& probe) {
  json::TextWriter w;
  write_json(w, probe);
  return std::move(w).take();
}

// nlohmann::json sorts object keys, so a dump of this tree puts exec before http_get, while
// to_text keeps the order of the calls in write_json. Compare the two forms as values, not as
// text.
nlohmann::json to_value(const ReadinessProbe& probe) {
  nlohmann::json out = nlohmann::json::object();
  if (probe.http_get) {
    out["http_get"] =
        nlohmann::json{{"port", probe.http_get->port}, {"path", probe.http_get->path}};
  }
  if (probe.tcp_socket) out["tcp_socket"] = nlohmann::json{{"port", probe.tcp_socket->port}};
  if (probe.exec) {
    out["exec"] = nlohmann::json::object();
    out["exec"]["command"] = probe.exec->command;
  }
  out["initial_delay_seconds"] = probe.initial_delay_seconds;
  out["period_seconds"] = probe.period_seconds;
  out["timeout_seconds"] = probe.timeout_seconds;
  return out;
}

}  // namespace qor::agent::probes
