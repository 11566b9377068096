/*
 * Matches the token stream of a `Reader` against a fixed table of names, for records and for
 * enumerations, without knowing the C++ types being filled. A record read peeks at the first
 * token, takes the object or the array path, and hands each value back to the caller's callback by
 * member index. An enumeration read yields only an index, which the caller maps to its own value.
 * The message texts are built once in the constructors, and reading changes nothing in a layout.
 */
#include "json/schema.hpp"

#include <fmt/format.h>

namespace qor::json {

// An empty list gives an empty string, so both layouts word the case of no names themselves
// instead of ending a message with "expected" and nothing after it.
std::string one_of(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0:
      return {};
    case 1:
      return fmt::format("`{}`", names[0]);
    case 2:
      return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

namespace detail {

// The message texts are built from the member `keys_`, not from the parameter `keys`, which has
// been moved from by then. This relies on `keys_` being declared before them in the class. Only
// views of the keys are stored, so their characters must outlive the layout.
StructLayout::StructLayout(std::string_view name, UnknownKeys unknown,
                           std::vector<std::string_view> keys, std::vector<Presence> presence)
    : unknown_(unknown),
      keys_(std::move(keys)),
      presence_(std::move(presence)),
      expecting_(fmt::format("struct {}", name)),
      expecting_array_(fmt::format("struct {} with {} element{}", name, keys_.size(),
                                   keys_.size() == 1 ? "" : "s")),
      one_of_(one_of(keys_)) {}

// Linear search in declaration order. The number of keys serves as "not found", which no real
// index can equal.
std::size_t StructLayout::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (keys_[i] == key) return i;
  }
  return keys_.size();
}

// The first token is only peeked at, so read_object and read_array each consume their own opening
// token.
Status StructLayout::read(Reader& r, MemberReader read_member) const {
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  switch ((*t)->kind) {
    case TokenKind::BeginObject:
      return read_object(r, read_member);
    case TokenKind::BeginArray:
      return read_array(r, read_member);
    default:
      (void)r.next();
      return std::unexpected(r.invalid_type(**t, expecting_));
  }
}

Status StructLayout::read_object(Reader& r, MemberReader read_member) const {
  (void)r.next();
  // Which members were seen; records of up to 64 members need no allocation.
  std::uint64_t seen_small = 0;
  std::vector<bool> seen_large(keys_.size() > 64 ? keys_.size() : 0, false);
  auto seen = [&](std::size_t i) {
    return keys_.size() > 64 ? bool(seen_large[i]) : ((seen_small >> i) & 1) != 0;
  };
  auto mark = [&](std::size_t i) {
    if (keys_.size() > 64) {
      seen_large[i] = true;
    } else {
      // Here `i` is at most 63, because larger records use the vector. A shift by 64 would be
      // undefined.
      seen_small |= std::uint64_t{1} << i;
    }
  };
  // Each turn starts at a key or at the closing brace. That holds only if the previous turn
  // consumed exactly one value, through the callback or through skip.
  for (;;) {
    auto t = r.next();
    if (!t) return std::unexpected(std::move(t.error()));
    const Token& tok = **t;
    if (tok.kind == TokenKind::EndObject) {
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        // Only Required members are reported, the first missing one in declaration order. Optional
        // and Defaulted ones keep what the caller's record already held.
        if (!seen(i) && presence_[i] == Presence::Required) {
          return std::unexpected(r.error(fmt::format("missing field `{}`", keys_[i]), tok));
        }
      }
      return {};
    }
    const auto key = r.string(tok);
    const std::size_t i = find(key);
    if (i == keys_.size()) {
      // An unknown key is never marked as seen, so under Skip it may be repeated without a
      // duplicate error.
      if (unknown_ == UnknownKeys::Skip) {
        if (auto s = r.skip(); !s) return s;
        continue;
      }
      return std::unexpected(
          r.error(keys_.empty() ? fmt::format("unknown field `{}`, there are no fields", key)
                                : fmt::format("unknown field `{}`, expected {}", key, one_of_),
                  tok));
    }
    // Checked before the value is read, so a repeated key cannot overwrite the member read
    // earlier.
    if (seen(i)) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key), tok));
    mark(i);
    if (auto s = read_member(i); !s) return s;
  }
}

Status StructLayout::read_array(Reader& r, MemberReader read_member) const {
  (void)r.next();
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto t = r.peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if ((*t)->kind == TokenKind::EndArray) {
      // The closing bracket stays unread, so each later member meets it again: further Defaulted
      // members pass, while a Required or Optional one still fails.
      if (presence_[i] == Presence::Defaulted) continue;
      return std::unexpected(r.invalid_length(i, expecting_array_, **t));
    }
    if (auto s = read_member(i); !s) return s;
  }
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  if ((*t)->kind == TokenKind::EndArray) {
    (void)r.next();
    return {};
  }
  if (r.positional()) return std::unexpected(r.error("trailing characters", **t, At::Start));
  // A parsed value has no text to point into: count the elements instead.
  std::size_t length = keys_.size();
  // With two members and four elements, the count starts at 2, two elements are skipped, and the
  // error reports a length of 4.
  for (;;) {
    auto end = r.peek();
    if (!end) return std::unexpected(std::move(end.error()));
    if ((*end)->kind == TokenKind::EndArray) {
      return std::unexpected(r.invalid_length(length, "fewer elements in array", **end));
    }
    if (auto s = r.skip(); !s) return s;
    ++length;
  }
}

EnumLayout::EnumLayout(std::string_view name, std::vector<std::string_view> names,
                       std::string_view expecting)
    : names_(std::move(names)),
      expecting_(expecting.empty() ? fmt::format("enum {}", name) : std::string(expecting)),
      one_of_(one_of(names_)) {}

// The position matters beyond this class: `Enum` keeps its values in the same order and uses the
// index for both lists.
std::size_t EnumLayout::find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i;
  }
  return names_.size();
}

// On failure `index` is left at the number of names, which is out of range, so callers must test
// the status before using it.
Status EnumLayout::lookup(Reader& r, const Token& token, std::size_t& index) const {
  index = find(r.string(token));
  if (index < names_.size()) return {};
  // The text read is not repeated (see Reader::describe).
  return std::unexpected(r.error(names_.empty()
                                     ? std::string("unknown variant, there are no variants")
                                     : "unknown variant, expected " + one_of_,
                                 token));
}

Status EnumLayout::read(Reader& r, std::size_t& index) const {
  auto t = r.next();
  if (!t) return std::unexpected(std::move(t.error()));
  const Token& open = **t;
  if (open.kind == TokenKind::String) return lookup(r, open, index);
  if (open.kind != TokenKind::BeginObject) return std::unexpected(r.invalid_type(open, expecting_));
  // {"Name": null}
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  // An empty object ends up here too, since its closing brace comes where the key should be.
  if ((*key)->kind != TokenKind::Key) {
    return std::unexpected(r.invalid_value(open, "map with a single key"));
  }
  // The name is checked before its value, so an unknown name is reported even if the value is
  // wrong as well.
  if (auto s = lookup(r, **key, index); !s) return s;
  auto unit = r.next();
  if (!unit) return std::unexpected(std::move(unit.error()));
  if ((*unit)->kind != TokenKind::Null) return std::unexpected(r.invalid_type(**unit, "unit"));
  auto close = r.next();
  if (!close) return std::unexpected(std::move(close.error()));
  // A second member shows up here as another key instead of the closing brace and is refused.
  if ((*close)->kind != TokenKind::EndObject) {
    return std::unexpected(
        r.error("invalid value: map, expected map with a single key", **close, At::Start));
  }
  return {};
}

}  // namespace detail
}  // namespace qor::json
