/*
 * Turns agent errors into display text and JSON, and reads them back from JSON text. The first
 * token selects the object or the array form; each gathers a kind and a message, and both end in
 * `finish`, which decides whether the two fit together. Because a message may come before its
 * kind, its value is recorded along with the errors it could cause and judged only later. The name
 * tables and the enum share one index order, on which both directions rely.
 */
#include "agent/core/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "json/schema.hpp"
#include "json/writer.hpp"

namespace qor::agent::error {
namespace {

// An inclusive span of code points; a single character has `first` equal to `last`.
struct Range {
  char32_t first;
  char32_t last;
};

// Must be sorted by `first` and free of overlaps, since the lookup is a binary search that tests a
// single range.
constexpr Range kEscaped[] = {
#include "agent/core/escape_table.inc"
};

// Finds the first range starting after `c` and steps back one, to the last range starting at or
// before it. With ranges 10-20 and 30-40, c = 25 finds 30-40, steps back to 10-20 and gives false
// because 25 > 20. When `c` lies below the first range there is nothing to step back to.
bool escaped(char32_t c) {
  auto it = std::upper_bound(std::begin(kEscaped), std::end(kEscaped), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  if (it == std::begin(kEscaped)) return false;
  --it;
  return c <= it->last;
}

// Indexed by the numeric value of `Kind`, like the JSON names below; adding or moving a kind means
// changing the enum and both tables together.
constexpr std::array<std::string_view, 7> kNames = {
    "Invalid", "Unsupported", "NotFound", "NotReady", "Conflict", "Unavailable", "OutcomeUnknown"};
constexpr std::array<std::string_view, 7> kJsonNames = {
    "invalid",  "unsupported", "not_found",      "not_ready",
    "conflict", "unavailable", "outcome_unknown"};

// The position of the name is cast straight to `Kind`: "not_ready" is at index 3, which is
// `NotReady`. The match is exact, so "Not_Ready" gives nothing.
std::optional<Kind> kind_from_json(std::string_view name) {
  for (std::size_t i = 0; i < kJsonNames.size(); ++i) {
    if (kJsonNames[i] == name) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

// The text read is not repeated, as in every reader message.
std::string unknown_kind() {
  return "unknown variant, expected " + json::one_of({kJsonNames.begin(), kJsonNames.end()});
}

// What a `message` value was, remembered until the kind is known.
struct Message {
  // `Absent` is the starting state and stays when no `message` member turns up, which keeps that
  // case apart from an explicit null.
  enum class State : std::uint8_t { Absent, Null, Text, Other } state = State::Absent;
  std::string text;
  std::optional<json::ParseError> wrong_type;  // for Other, and for Text/Null where refused
  std::optional<json::ParseError> not_unit;    // a Text value where only null is allowed
};

// Consumes one value of whatever type. A wrong type is recorded, not returned as a failure,
// because whether text or null is right depends on a kind that may not have been read yet.
json::Status read_message(json::Reader& r, Message& out) {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  // The token is still used after `next()` has moved on, so this code relies on tokens staying in
  // place.
  const json::Token& tok = **t;
  switch (tok.kind) {
    case json::TokenKind::String:
      (void)r.next();
      out.state = Message::State::Text;
      out.text = std::string(r.string(tok));
      // Text is wrong only for `NotFound`; the refusal is prepared now, while the token it refers
      // to is at hand.
      out.not_unit = r.invalid_type(tok, "unit");
      return {};
    case json::TokenKind::Null:
      (void)r.next();
      out.state = Message::State::Null;
      out.wrong_type = r.invalid_type(tok, "a string");
      return {};
    default: {
      const bool container =
          tok.kind == json::TokenKind::BeginObject || tok.kind == json::TokenKind::BeginArray;
      out.state = Message::State::Other;
      if (container) {
        out.wrong_type =
            r.error(fmt::format("invalid type: {}, expected a string or unit",
                                tok.kind == json::TokenKind::BeginObject ? "map" : "sequence"),
                    tok, json::At::Before);
      } else {
        out.wrong_type = r.invalid_type(tok, "a string or unit");
      }
      // The value was only peeked at, so it is passed over here, nested content included, and
      // reading can go on with what follows it.
      return r.skip();
    }
  }
}

// Combines a kind with its message once both are known.
json::Result<Error> finish(Kind kind, Message message, const json::ParseError& missing) {
  using State = Message::State;
  // `NotFound` accepts an absent or null message and refuses everything else. The other kinds need
  // text, and an empty string counts as text.
  if (kind == Kind::NotFound) {
    if (message.state == State::Absent || message.state == State::Null) return Error::not_found();
    if (message.state == State::Text) return std::unexpected(std::move(*message.not_unit));
    return std::unexpected(std::move(*message.wrong_type));
  }
  switch (message.state) {
    case State::Text:
      return Error(kind, std::move(message.text));
    case State::Absent:
      return std::unexpected(missing);
    // Null and other types arrive here; `read_message` fills `wrong_type` for both, so the
    // dereference has a value.
    default:
      return std::unexpected(std::move(*message.wrong_type));
  }
}

// A kind name: a string, or in the object form also {"name": null}.
json::Status read_kind(json::Reader& r, Kind& out, bool allow_object) {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  const json::Token& tok = **t;
  auto lookup = [&](const json::Token& name_token) -> json::Status {
    const auto name = r.string(name_token);
    auto kind = kind_from_json(name);
    if (!kind) return std::unexpected(r.error(unknown_kind(), name_token));
    out = *kind;
    return {};
  };
  if (tok.kind == json::TokenKind::String) return lookup(tok);
  // The array form passes `allow_object` as false, so there a kind can only be a plain string.
  if (!allow_object || tok.kind != json::TokenKind::BeginObject) {
    return std::unexpected(r.invalid_type(tok, "variant identifier"));
  }
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if ((*key)->kind != json::TokenKind::Key) {
    return std::unexpected(r.invalid_value(tok, "map with a single key"));
  }
  if (auto s = lookup(**key); !s) return s;
  auto unit = r.next();
  if (!unit) return std::unexpected(std::move(unit.error()));
  if ((*unit)->kind != json::TokenKind::Null)
    return std::unexpected(r.invalid_type(**unit, "unit"));
  auto close = r.next();
  if (!close) return std::unexpected(std::move(close.error()));
  // A second key would show up here in place of the closing brace:
  // {"conflict":null,"invalid":null} is refused at "invalid".
  if ((*close)->kind != json::TokenKind::EndObject) {
    return std::unexpected(
        r.error("invalid value: map, expected map with a single key", **close, json::At::Start));
  }
  return {};
}

json::Result<Error> read_object(json::Reader& r) {
  (void)r.next();
  std::optional<Kind> kind;
  Message message;
  bool message_seen = false;
  for (;;) {
    auto t = r.next();
    if (!t) return std::unexpected(std::move(t.error()));
    const json::Token& tok = **t;
    if (tok.kind == json::TokenKind::EndObject) {
      // Missing members can be known only at the closing brace. A missing kind is reported before
      // a missing message, since without the kind it is unclear whether a message is needed.
      if (!kind) return std::unexpected(r.error("missing field `kind`", tok));
      // The missing-message error is built every time, but `finish` uses it only when no message
      // was seen and the kind requires one.
      return finish(*kind, std::move(message), r.error("missing field `message`", tok));
    }
    const auto key = r.string(tok);
    if (key == "kind") {
      if (kind) return std::unexpected(r.error("duplicate field `kind`", tok));
      Kind k{};
      if (auto s = read_kind(r, k, true); !s) return std::unexpected(std::move(s.error()));
      kind = k;
    } else if (key == "message") {
      if (message_seen) return std::unexpected(r.error("duplicate field `message`", tok));
      message_seen = true;
      if (auto s = read_message(r, message); !s) return std::unexpected(std::move(s.error()));
    } else {
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
    }
  }
}

// Reads the kind first, then the message. An array that ends early is refused with its actual
// length, so even `NotFound` needs its second element: ["not_found",null] is accepted, while
// ["not_found"] fails with length 1.
json::Result<Error> read_array(json::Reader& r) {
  constexpr std::string_view kExpected = "tuple variant Error with 2 elements";
  (void)r.next();
  auto first = r.peek();
  if (!first) return std::unexpected(std::move(first.error()));
  if ((*first)->kind == json::TokenKind::EndArray) {
    return std::unexpected(r.invalid_length(0, kExpected, **first));
  }
  Kind kind{};
  if (auto s = read_kind(r, kind, false); !s) return std::unexpected(std::move(s.error()));
  auto second = r.peek();
  if (!second) return std::unexpected(std::move(second.error()));
  if ((*second)->kind == json::TokenKind::EndArray) {
    return std::unexpected(r.invalid_length(1, kExpected, **second));
  }
  Message message;
  if (auto s = read_message(r, message); !s) return std::unexpected(std::move(s.error()));
  auto close = r.next();
  if (!close) return std::unexpected(std::move(close.error()));
  if ((*close)->kind != json::TokenKind::EndArray) {
    return std::unexpected(r.error("trailing characters", **close, json::At::Start));
  }
  // The message element is present, so "missing" cannot arise here.
  return finish(kind, std::move(message), r.error("missing field `message`", **close));
}

}  // namespace

// Dropping the text here also keeps the defaulted comparison right: two `NotFound` errors are
// equal whatever text was passed in.
Error::Error(Kind kind, std::string message)
    : kind_(kind), message_(kind == Kind::NotFound ? std::string() : std::move(message)) {}

std::string_view kind_name(Kind kind) { return kNames[static_cast<std::size_t>(kind)]; }
std::string_view kind_json_name(Kind kind) { return kJsonNames[static_cast<std::size_t>(kind)]; }

std::string quote(std::string_view message) {
  std::string out;
  json::append_quoted_debug(out, message, escaped, json::IllFormed::Replace);
  return out;
}

std::string Error::display() const {
  std::string out(kind_name(kind_));
  if (has_message()) {
    out += '(';
    out += quote(message_);
    out += ')';
  }
  return out;
}

nlohmann::json Error::to_value() const {
  nlohmann::json out = nlohmann::json::object();
  out["kind"] = std::string(kind_json_name(kind_));
  if (has_message()) out["message"] = message_;
  return out;
}

json::Result<Error> read_error(std::string_view text) {
  const auto tape = json::Tape::from_text(text);
  json::Reader r(tape);
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  // A placeholder failure, as an `Error` has no default value; both branches that leave the switch
  // overwrite it.
  json::Result<Error> out = std::unexpected(json::ParseError(""));
  switch ((*t)->kind) {
    case json::TokenKind::BeginObject:
      out = read_object(r);
      break;
    case json::TokenKind::BeginArray:
      out = read_array(r);
      break;
    default: {
      const json::Token& tok = **t;
      (void)r.next();
      return std::unexpected(r.invalid_type(tok, "struct Error"));
    }
  }
  if (!out) return out;
  // Runs only after a complete value; a failure here discards an error that was itself read
  // correctly.
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return out;
}

}  // namespace qor::agent::error
