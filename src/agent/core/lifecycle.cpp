/*
 * Reads, checks and writes the lifecycle policy of a binding as JSON. Text and tree input both
 * arrive at the same LifecyclePolicy reader, which hands a "pause" value to the PausePolicy reader
 * and that one a "retention" value to the RetentionPolicy reader. Reading settles the shape only;
 * the limits on the numbers are in validate, which no reader calls, so a caller has to run it on
 * what was read. The writers nest in the same way, once for text and once for trees.
 */
#include "agent/core/lifecycle.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "json/schema.hpp"

namespace qor::agent::lifecycle {
namespace {

// Names the expected type in the error for a retention that is neither an object nor an array.
constexpr std::string_view kRetention = "internally tagged enum RetentionPolicy";

// The members of a Ttl retention from the entries other than "kind".
json::Status ttl_from_entries(json::Reader& r, const json::Token& at,
                              const std::vector<std::pair<std::string, nlohmann::json>>& entries,
                              RetentionPolicy& out) {
  // Stays empty until the key is met, so a missing field can be told from an explicit 0. A 0
  // passes here and is refused by validate.
  std::optional<std::uint64_t> seconds;
  for (const auto& [key, value] : entries) {
    if (key != "ttl_seconds") {
      return std::unexpected(
          r.error(fmt::format("unknown field `{}`, expected `ttl_seconds`", key), at));
    }
    auto n = json::from_value<std::uint64_t>(value);
    // The buffered values carry no position of their own, so errors are reported at the object's
    // closing brace.
    if (!n) return std::unexpected(r.error(n.error().message(), at));
    seconds = *n;
  }
  if (!seconds) return std::unexpected(r.error("missing field `ttl_seconds`", at));
  out = RetentionPolicy::ttl(*seconds);
  return {};
}

// The kind decides which fields are allowed but may come last, so nothing is judged before the
// closing brace. For {"ttl_seconds":60,"kind":"ttl"} the 60 waits in `entries`, then
// ttl_from_entries turns it into ttl(60).
json::Status read_retention_object(json::Reader& r, RetentionPolicy& out) {
  (void)r.next();
  // First stage: collect every entry and take out "kind" wherever it stands.
  std::optional<std::string> kind;
  // A "kind" of the wrong type is remembered instead of returned at once, so a syntax error or a
  // duplicate field later in the object is reported in its place.
  std::optional<json::ParseError> kind_type;
  std::vector<std::pair<std::string, nlohmann::json>> entries;
  for (;;) {
    auto t = r.next();
    if (!t) return std::unexpected(std::move(t.error()));
    const json::Token& tok = **t;
    if (tok.kind == json::TokenKind::EndObject) {
      if (kind_type) return std::unexpected(std::move(*kind_type));
      if (!kind) return std::unexpected(r.error("missing field `kind`", tok));
      if (*kind == "ttl") return ttl_from_entries(r, tok, entries, out);
      if (*kind == "forever") {
        // Entries keep document order, so the error names the first surplus field.
        if (!entries.empty()) {
          return std::unexpected(r.error(
              fmt::format("unknown field `{}`, there are no fields", entries.front().first), tok));
        }
        out = RetentionPolicy::forever();
        return {};
      }
      return std::unexpected(r.error("unknown variant, expected `ttl` or `forever`", tok));
    }
    std::string key(r.string(tok));
    // A "kind" that had the wrong type counts as seen too. The check comes before the value is
    // read, so a repeated key fails whatever its value is.
    const bool repeated =
        (key == "kind" && (kind || kind_type)) ||
        std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
    if (repeated) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key), tok));
    if (key == "kind") {
      // Only peeked, because skip below has to start at the value itself when it is not a string.
      auto v = r.peek();
      if (!v) return std::unexpected(std::move(v.error()));
      if ((*v)->kind == json::TokenKind::String) {
        (void)r.next();
        kind = std::string(r.string(**v));
      } else {
        kind_type = r.invalid_type(**v, "string");
        if (auto s = r.skip(); !s) return s;
      }
      continue;
    }
    nlohmann::json value;
    if (auto s = json::read_json(r, value); !s) return s;
    entries.emplace_back(std::move(key), std::move(value));
  }
}

// The positional form: ["ttl",60] or ["forever"]. The kind has to come first here, so the seconds
// can be read straight from the stream without buffering.
json::Status read_retention_array(json::Reader& r, RetentionPolicy& out) {
  (void)r.next();
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind == json::TokenKind::EndArray) {
    return std::unexpected(r.error("missing field `kind`", **t));
  }
  if ((*t)->kind != json::TokenKind::String) {
    return std::unexpected(r.invalid_type(**t, "string"));
  }
  const std::string kind(r.string(**t));
  if (kind == "ttl") {
    auto v = r.peek();
    if (!v) return std::unexpected(std::move(v.error()));
    if ((*v)->kind == json::TokenKind::EndArray) {
      return std::unexpected(
          r.invalid_length(0, "struct variant RetentionPolicy::Ttl with 1 element", **v));
    }
    std::uint64_t seconds = 0;
    if (auto s = json::read_json(r, seconds); !s) return s;
    out = RetentionPolicy::ttl(seconds);
  } else if (kind == "forever") {
    out = RetentionPolicy::forever();
  } else {
    return std::unexpected(r.error("unknown variant, expected `ttl` or `forever`", **t));
  }
  // Both kinds end here, with the closing bracket still unread. A surplus element, as in
  // ["forever",1], is refused, with wording that depends on whether the reader is positional.
  auto close = r.peek();
  if (!close) return std::unexpected(std::move(close.error()));
  if ((*close)->kind != json::TokenKind::EndArray) {
    if (r.positional())
      return std::unexpected(r.error("trailing characters", **close, json::At::Start));
    return std::unexpected(r.error("invalid length, expected fewer elements in array", **close));
  }
  (void)r.next();
  return {};
}

}  // namespace

bool is_default(const LifecyclePolicy& policy) {
  return policy.idle_timeout_seconds == 0 && policy.idle_action == IdleAction::Delete &&
         !policy.pause;
}

Check validate(const LifecyclePolicy& policy) {
  const auto idle = policy.idle_timeout_seconds;
  // The signed maximum is cast to unsigned so that both sides compare as unsigned:
  // 9223372036854775807 passes, one more fails.
  if (idle > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("idle timeout exceeds the public Sandbox API range");
  }
  if (policy.idle_action == IdleAction::Pause && idle == 0) {
    return fail("idle pause requires a positive idle timeout");
  }
  // Checked whenever it is present, even if the idle action is Delete.
  const auto& pause = policy.pause;
  if (!pause) return {};
  if (pause->timeout_seconds < 1 || pause->timeout_seconds > 3600) {
    return fail("pause timeout must be between 1 and 3600 seconds");
  }
  // A "forever" retention has no number to check.
  if (const auto* ttl = std::get_if<RetentionPolicy::Ttl>(&pause->retention.value)) {
    if (ttl->seconds == 0) return fail("pause retention TTL must be positive");
  }
  return {};
}

// 90000 seconds are 25 hours. These values have to keep passing validate, since a pause object
// with fields left out is filled from them.
PausePolicy default_pause() {
  return PausePolicy{RetentionPolicy::ttl(90000), 300, CheckpointStorage::Configured};
}

// Peeks only, because the object and array readers each consume their own opening token.
json::Status read_json(json::Reader& r, RetentionPolicy& out) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind == json::TokenKind::BeginObject) return read_retention_object(r, out);
  if ((*t)->kind == json::TokenKind::BeginArray) return read_retention_array(r, out);
  const json::Token& tok = **t;
  (void)r.next();
  return std::unexpected(r.invalid_type(tok, kRetention));
}

json::Status read_json(json::Reader& r, PausePolicy& out) {
  // Named readers: the types are core's, whose namespace holds no reader of
  // this JSON form for argument-dependent lookup to find.
  static const auto retention = [](json::Reader& in, RetentionPolicy& to) {
    return read_json(in, to);
  };
  static const json::Struct<PausePolicy> reader{
      "PausePolicy",
      json::UnknownKeys::Refuse,
      {json::defaulted("retention", &PausePolicy::retention, retention),
       json::defaulted("timeout_seconds", &PausePolicy::timeout_seconds),
       json::defaulted("storage", &PausePolicy::storage)}};
  // Has to come before the read, which leaves absent fields as they are: {"timeout_seconds":60}
  // gives 60 with the TTL of 90000 and the configured storage. Whatever `out` held before is lost.
  out = default_pause();
  return reader.read(r, out);
}

json::Status read_json(json::Reader& r, LifecyclePolicy& out) {
  // The lambda picks this namespace's PausePolicy reader, so a pause object starts from
  // default_pause().
  static const json::Struct<LifecyclePolicy> reader{
      "LifecyclePolicy",
      json::UnknownKeys::Refuse,
      {json::defaulted("idle_timeout_seconds", &LifecyclePolicy::idle_timeout_seconds),
       json::defaulted("idle_action", &LifecyclePolicy::idle_action),
       json::member(
           "pause", json::Presence::Defaulted, &LifecyclePolicy::pause,
           json::nullable([](json::Reader& in, PausePolicy& to) { return read_json(in, to); }))}};
  return reader.read(r, out);
}

namespace {
// Named, like the readers above: no lookup by argument finds this form.
json::Status read_policy(json::Reader& r, LifecyclePolicy& out) { return read_json(r, out); }
}  // namespace

// Success does not mean the policy is valid: {"idle_timeout_seconds":0,"idle_action":"pause"} can
// be read, and only validate refuses it.
json::Result<LifecyclePolicy> read_lifecycle(std::string_view text) {
  return json::parse<LifecyclePolicy>(text, read_policy);
}
json::Result<LifecyclePolicy> lifecycle_from_value(const nlohmann::json& value) {
  return json::from_value<LifecyclePolicy>(value, read_policy);
}

// Writes the object form whichever form was read, so ["ttl",60] comes back as
// {"kind":"ttl","ttl_seconds":60}.
void write_json(json::TextWriter& w, const RetentionPolicy& retention) {
  w.begin_object().key("kind");
  if (const auto* ttl = std::get_if<RetentionPolicy::Ttl>(&retention.value)) {
    w.string("ttl").key("ttl_seconds").number(ttl->seconds);
  } else {
    w.string("forever");
  }
  w.end_object();
}

void write_json(json::TextWriter& w, const PausePolicy& pause) {
  w.begin_object().key("retention");
  write_json(w, pause.retention);
  w.key("timeout_seconds").number(pause.timeout_seconds);
  w.key("storage").string(to_string(pause.storage));
  w.end_object();
}

void write_json(json::TextWriter& w, const LifecyclePolicy& policy) {
  w.begin_object();
  w.key("idle_timeout_seconds").number(policy.idle_timeout_seconds);
  w.key("idle_action").string(to_string(policy.idle_action));
  // An absent pause policy leaves the key out instead of writing null; the two idle fields are
  // written even at their defaults.
  if (policy.pause) {
    w.key("pause");
    write_json(w, *policy.pause);
  }
  w.end_object();
}

std::string to_text(const LifecyclePolicy& policy) {
  json::TextWriter w;
  write_json(w, policy);
  return std::move(w).take();
}

nlohmann::json to_value(CheckpointStorage storage) { return std::string(to_string(storage)); }

nlohmann::json to_value(const RetentionPolicy& retention) {
  if (const auto* ttl = std::get_if<RetentionPolicy::Ttl>(&retention.value)) {
    return nlohmann::json{{"kind", "ttl"}, {"ttl_seconds", ttl->seconds}};
  }
  // nlohmann turns a braced list of pairs that start with a string into an object, so this single
  // pair gives {"kind":"forever"} and not an array.
  return nlohmann::json{{"kind", "forever"}};
}

nlohmann::json to_value(const PausePolicy& pause) {
  return nlohmann::json{{"retention", to_value(pause.retention)},
                        {"timeout_seconds", pause.timeout_seconds},
                        {"storage", to_value(pause.storage)}};
}

// nlohmann::json sorts its keys, so a dump of this tree puts "idle_action" before
// "idle_timeout_seconds", unlike to_text. Compare trees or texts, not one with the other.
nlohmann::json to_value(const LifecyclePolicy& policy) {
  nlohmann::json out = nlohmann::json::object();
  out["idle_timeout_seconds"] = policy.idle_timeout_seconds;
  out["idle_action"] = std::string(to_string(policy.idle_action));
  if (policy.pause) out["pause"] = to_value(*policy.pause);
  return out;
}

}  // namespace qor::agent::lifecycle
