/*
 * Converts the failure records and the resource triple to JSON text, to JSON values, and back from
 * text. Each text function drives one json::TextWriter and hands over its contents at the end,
 * while the value functions build nlohmann objects and call each other for nested records. Reading
 * goes through static tables that bind keys to struct members, and the read_json overloads expose
 * those tables so that one record can be read inside another. Keys are spelled separately in the
 * table, the text form and the value form, so a renamed or added member has to change in all
 * three.
 */
#include "core/failure_json.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::core {

namespace {

// Indexed by the numeric value of RuntimeFailureReason, so the order here must be that of the
// enum. reason_reader takes its strings from the same array, which keeps writing and reading in
// step.
constexpr std::array<std::string_view, 5> kReasonNames = {
    "OomKilled", "Exited", "Missing", "ProbeFailed", "DeadlineExceeded",
};

// What the failure records' readers expect in place of an enumeration string.
constexpr std::string_view kVariant = "variant identifier";

// The table is a function-local static: it is built once, on the first call, which C++ makes
// thread-safe, and later calls return the same object. The other reader functions work the same
// way.
const json::Enum<probes::ProbeFailureKind>& probe_failure_kind_reader() {
  static const json::Enum<probes::ProbeFailureKind> reader{
      "ProbeFailureKind",
      {{"readiness_timeout", probes::ProbeFailureKind::ReadinessTimeout},
       {"healthcheck_failed", probes::ProbeFailureKind::HealthcheckFailed}},
      kVariant};
  return reader;
}

const json::Enum<RuntimeFailureReason>& reason_reader() {
  // Names and members are paired by hand, so a new reason needs an entry here as well as in
  // kReasonNames.
  static const json::Enum<RuntimeFailureReason> reader{
      "RuntimeFailureReason",
      {{kReasonNames[0], RuntimeFailureReason::OomKilled},
       {kReasonNames[1], RuntimeFailureReason::Exited},
       {kReasonNames[2], RuntimeFailureReason::Missing},
       {kReasonNames[3], RuntimeFailureReason::ProbeFailed},
       {kReasonNames[4], RuntimeFailureReason::DeadlineExceeded}},
      kVariant};
  return reader;
}

const json::Struct<probes::ProbeFailure>& probe_failure_reader() {
  using probes::ProbeFailure;
  // The order of the entries counts, because a record may also arrive as an array with its members
  // by position: kind is element 0 and http_status element 4.
  static const json::Struct<ProbeFailure> reader{
      "ProbeFailure",
      json::UnknownKeys::Refuse,
      {json::required("kind", &ProbeFailure::kind),
       json::required("message", &ProbeFailure::message),
       json::required("consecutive_failures", &ProbeFailure::consecutive_failures),
       json::optional("exit_code", &ProbeFailure::exit_code),
       json::optional("http_status", &ProbeFailure::http_status)}};
  return reader;
}

const json::Struct<RuntimeFailure>& runtime_failure_reader() {
  // Skip applies to this level only. An extra key next to "reason" is passed over, while the same
  // key inside "probe_failure" is refused by that record's own table.
  static const json::Struct<RuntimeFailure> reader{
      "RuntimeFailure",
      json::UnknownKeys::Skip,
      {json::optional("probe_failure", &RuntimeFailure::probe_failure),
       json::required("reason", &RuntimeFailure::reason),
       json::optional("exit_code", &RuntimeFailure::exit_code),
       json::required("message", &RuntimeFailure::message)}};
  return reader;
}

const json::Struct<Resources>& resources_reader() {
  static const json::Struct<Resources> reader{
      "Resources",
      json::UnknownKeys::Skip,
      {json::required("cpu_millis", &Resources::cpu_millis),
       json::required("memory_bytes", &Resources::memory_bytes),
       json::required("disk_bytes", &Resources::disk_bytes)}};
  return reader;
}

const json::Struct<scheduling::SchedulingFailure>& scheduling_failure_reader() {
  using scheduling::SchedulingFailure;
  // The keys are camelCase here, unlike those of the other records. The nested resource triples
  // keep their own snake_case keys, so "maxCapacity" holds "cpu_millis".
  static const json::Struct<SchedulingFailure> reader{
      "SchedulingFailure",
      json::UnknownKeys::Skip,
      {json::required("snapshotRevision", &SchedulingFailure::snapshot_revision),
       json::required("nodeCount", &SchedulingFailure::node_count),
       json::required("eligibleNodes", &SchedulingFailure::eligible_nodes),
       json::required("requested", &SchedulingFailure::requested),
       json::required("maxCapacity", &SchedulingFailure::max_capacity),
       json::required("maxAvailable", &SchedulingFailure::max_available),
       json::required("rejections", &SchedulingFailure::rejections)}};
  return reader;
}

// Writes one complete object at the writer's current position, so it serves both as a whole text
// and as the value after a key. HealthcheckFailed with message "m", 3 failures and only an HTTP
// status of 503 gives
// {"kind":"healthcheck_failed","message":"m","consecutive_failures":3,"http_status":503}.
void write(json::TextWriter& w, const probes::ProbeFailure& f) {
  w.begin_object()
      .key("kind")
      .string(probes::to_string(f.kind))
      .key("message")
      .string(f.message)
      .key("consecutive_failures")
      .number(f.consecutive_failures);
  // Tests presence, not value: an exit code of 0 is still written.
  if (f.exit_code) w.key("exit_code").number(*f.exit_code);
  if (f.http_status) w.key("http_status").number(*f.http_status);
  w.end_object();
}

void write(json::TextWriter& w, const Resources& r) {
  w.begin_object()
      .key("cpu_millis")
      .number(r.cpu_millis)
      .key("memory_bytes")
      .number(r.memory_bytes)
      .key("disk_bytes")
      .number(r.disk_bytes)
      .end_object();
}

}  // namespace

std::string_view to_string(RuntimeFailureReason reason) {
  // The index is not checked, so the value must be one of the declared members. DeadlineExceeded
  // is 4 and selects the last name.
  return kReasonNames[static_cast<std::size_t>(reason)];
}

// --- text form ----------------------------------------------------------------

std::string to_json_text(const probes::ProbeFailure& failure) {
  json::TextWriter w;
  write(w, failure);
  return std::move(w).take();
}

std::string to_json_text(const RuntimeFailure& failure) {
  json::TextWriter w;
  w.begin_object();
  if (failure.probe_failure) {
    w.key("probe_failure");
    write(w, *failure.probe_failure);
  }
  // The key is written before the branch, so each arm must add exactly one value. OomKilled with
  // exit code 137, message "m" and no probe failure gives
  // {"reason":"OomKilled","exit_code":137,"message":"m"}.
  w.key("reason").string(to_string(failure.reason)).key("exit_code");
  if (failure.exit_code) {
    w.number(*failure.exit_code);
  } else {
    w.null();
  }
  w.key("message").string(failure.message).end_object();
  return std::move(w).take();
}

std::string to_json_text(const Resources& resources) {
  json::TextWriter w;
  write(w, resources);
  return std::move(w).take();
}

std::string to_json_text(const scheduling::SchedulingFailure& failure) {
  json::TextWriter w;
  w.begin_object()
      .key("snapshotRevision")
      .number(failure.snapshot_revision)
      .key("nodeCount")
      .number(failure.node_count)
      .key("eligibleNodes")
      .number(failure.eligible_nodes);
  w.key("requested");
  write(w, failure.requested);
  w.key("maxCapacity");
  write(w, failure.max_capacity);
  w.key("maxAvailable");
  write(w, failure.max_available);
  w.key("rejections").begin_object();
  // Reasons come out in the container's iteration order. With no rejections the member is still
  // written, as {}.
  for (const auto& [reason, count] : failure.rejections) w.key(reason).number(count);
  // The first call closes "rejections", the second the record itself.
  w.end_object().end_object();
  return std::move(w).take();
}

// --- value form ---------------------------------------------------------------

nlohmann::json to_json_value(const probes::ProbeFailure& failure) {
  // nlohmann::json keeps object members sorted by key, so the order of these assignments does not
  // show: "consecutive_failures" comes before "kind", unlike in the text form.
  nlohmann::json v = nlohmann::json::object();
  v["kind"] = probes::to_string(failure.kind);
  v["message"] = failure.message;
  v["consecutive_failures"] = failure.consecutive_failures;
  if (failure.exit_code) v["exit_code"] = *failure.exit_code;
  if (failure.http_status) v["http_status"] = *failure.http_status;
  return v;
}

nlohmann::json to_json_value(const RuntimeFailure& failure) {
  nlohmann::json v = nlohmann::json::object();
  if (failure.probe_failure) v["probe_failure"] = to_json_value(*failure.probe_failure);
  v["reason"] = to_string(failure.reason);
  // A default-constructed nlohmann::json is null, which keeps the key present when there is no
  // exit code.
  v["exit_code"] = failure.exit_code ? nlohmann::json(*failure.exit_code) : nlohmann::json();
  v["message"] = failure.message;
  return v;
}

nlohmann::json to_json_value(const Resources& resources) {
  nlohmann::json v = nlohmann::json::object();
  v["cpu_millis"] = resources.cpu_millis;
  v["memory_bytes"] = resources.memory_bytes;
  v["disk_bytes"] = resources.disk_bytes;
  return v;
}

nlohmann::json to_json_value(const scheduling::SchedulingFailure& failure) {
  nlohmann::json v = nlohmann::json::object();
  v["snapshotRevision"] = failure.snapshot_revision;
  v["nodeCount"] = failure.node_count;
  v["eligibleNodes"] = failure.eligible_nodes;
  v["requested"] = to_json_value(failure.requested);
  v["maxCapacity"] = to_json_value(failure.max_capacity);
  v["maxAvailable"] = to_json_value(failure.max_available);
  // Starts as an explicit object because a default json value is null: with no rejections the loop
  // adds nothing, and the member would be null instead of {}.
  nlohmann::json rejections = nlohmann::json::object();
  for (const auto& [reason, count] : failure.rejections) rejections[reason] = count;
  v["rejections"] = std::move(rejections);
  return v;
}

// --- readers ------------------------------------------------------------------

json::Status read_json(json::Reader& r, Resources& out) { return resources_reader().read(r, out); }
json::Status read_json(json::Reader& r, RuntimeFailureReason& out) {
  return reason_reader().read(r, out);
}
json::Status read_json(json::Reader& r, RuntimeFailure& out) {
  return runtime_failure_reader().read(r, out);
}

namespace probes {
// Has to stay in namespace probes: argument-dependent lookup searches the namespace that declares
// ProbeFailureKind, not the enclosing qor::core.
json::Status read_json(json::Reader& r, ProbeFailureKind& out) {
  return probe_failure_kind_reader().read(r, out);
}
json::Status read_json(json::Reader& r, ProbeFailure& out) {
  return probe_failure_reader().read(r, out);
}
}  // namespace probes

namespace scheduling {
json::Status read_json(json::Reader& r, SchedulingFailure& out) {
  return scheduling_failure_reader().read(r, out);
}
}  // namespace scheduling

json::Result<probes::ProbeFailure> probe_failure_from_json(std::string_view text) {
  return json::parse<probes::ProbeFailure>(text);
}
json::Result<RuntimeFailure> runtime_failure_from_json(std::string_view text) {
  return json::parse<RuntimeFailure>(text);
}
json::Result<Resources> resources_from_json(std::string_view text) {
  return json::parse<Resources>(text);
}
json::Result<scheduling::SchedulingFailure> scheduling_failure_from_json(std::string_view text) {
  return json::parse<scheduling::SchedulingFailure>(text);
}

}  // namespace qor::core
