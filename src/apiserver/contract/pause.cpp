/*
 * Reads the retention object and the two pause bodies, and settles which retention a pause
 * operation uses. Retention has an object and an array form, so read_retention first loads the
 * value as a JSON tree and retention_of then inspects its shape. The tables plug these readers
 * into their members. pause_retention adds the range checks that reading leaves out.
 */
#include "apiserver/contract/pause.hpp"

#include <nlohmann/json.hpp>

#include "apiserver/contract/values.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::contract {

namespace {

using core::lifecycle::RetentionPolicy;

// The retention a parsed value names, or nothing when it is not a Retention.
std::optional<RetentionPolicy> retention_of(const nlohmann::json& value) {
  // "forever" returns before the member count is tested, which is why extra members do no harm
  // there. A ttl must have exactly two: {"kind": "ttl", "ttlSeconds": 60, "x": 1} has three and is
  // refused.
  if (value.is_object()) {
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return std::nullopt;
    if (*kind == "forever") return RetentionPolicy::forever();
    if (*kind != "ttl" || value.size() != 2) return std::nullopt;
    const auto seconds = value.find("ttlSeconds");
    if (seconds == value.end()) return std::nullopt;
    if (auto ttl = values::whole_unsigned(*seconds)) return RetentionPolicy::ttl(*ttl);
    return std::nullopt;
  }
  if (value.is_array()) {
    // The emptiness test must come first, because indexing a const JSON array past its end is
    // undefined.
    if (value.empty() || !value[0].is_string()) return std::nullopt;
    if (value[0] == "forever" && value.size() == 1) return RetentionPolicy::forever();
    if (value[0] != "ttl" || value.size() != 2) return std::nullopt;
    if (auto ttl = values::whole_unsigned(value[1])) return RetentionPolicy::ttl(*ttl);
  }
  return std::nullopt;
}

// null: not given.
json::Status read_optional_retention(json::Reader& r, std::optional<RetentionPolicy>& out) {
  // Peeking leaves the token in place, so a value other than null is still whole when
  // read_retention reads it.
  auto first = r.peek();
  if (!first) return std::unexpected(std::move(first.error()));
  if ((*first)->kind == json::TokenKind::Null) {
    (void)r.next();
    out.reset();
    return {};
  }
  // Just a starting value for read_retention to overwrite; on failure `out` is left as it was.
  RetentionPolicy retention = RetentionPolicy::forever();
  if (auto s = read_retention(r, retention); !s) return s;
  out = std::move(retention);
  return {};
}

// Retention uses the strict reader here, so a written null is refused, whereas PauseRequest below
// takes null as not given.
const json::Struct<Pause> kPause{
    "Pause",
    json::UnknownKeys::Refuse,
    {
        json::defaulted("retention", &Pause::retention, read_retention),
        json::defaulted("timeoutSeconds", &Pause::timeout_seconds),
        json::defaulted("storage", &Pause::storage, values::read_checkpoint_storage),
    }};

const json::Struct<PauseRequest> kPauseRequest{
    "PauseRequest",
    json::UnknownKeys::Refuse,
    {
        json::defaulted("retention", &PauseRequest::retention, read_optional_retention),
        json::defaulted("timeoutSeconds", &PauseRequest::timeout_seconds, json::nullable()),
    }};

}  // namespace

// `out` is assigned only after the shape is accepted. A ttl of 0 is read without complaint, so
// range checks are up to the caller.
json::Status read_retention(json::Reader& r, RetentionPolicy& out) {
  auto first = r.peek();
  if (!first) return std::unexpected(std::move(first.error()));
  const json::Token& token = **first;
  nlohmann::json value;
  if (auto s = json::read_json(r, value); !s) return s;
  auto retention = retention_of(value);
  if (!retention) return std::unexpected(r.invalid_value(token, "enum Retention"));
  out = std::move(*retention);
  return {};
}

json::Status read_json(json::Reader& r, Pause& out) { return kPause.read(r, out); }
json::Status read_json(json::Reader& r, PauseRequest& out) { return kPauseRequest.read(r, out); }

StatusOr<RetentionPolicy> pause_retention(const nlohmann::json& body,
                                          const RetentionPolicy& fallback) {
  auto request = json::from_value<PauseRequest>(body);
  if (!request) return std::unexpected(invalid("invalid pause request"));
  // 1 and 3600 pass, 0 and 3601 are refused, and an absent timeout skips the test. The timeout is
  // checked but not returned.
  if (request->timeout_seconds &&
      (*request->timeout_seconds == 0 || *request->timeout_seconds > 3600)) {
    return std::unexpected(invalid("pause timeout must be from 1 through 3600 seconds"));
  }
  RetentionPolicy retention = request->retention.value_or(fallback);
  // Runs after the fallback is chosen, so an invalid fallback is refused just like an invalid
  // request.
  if (auto valid = retention.validate(); !valid) return std::unexpected(refused(valid.error()));
  return retention;
}

}  // namespace qor::apiserver::contract
