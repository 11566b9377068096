#pragma once
// Declarative readers for records and enumerations on top of `Reader`.
//
// A record reader is a table of members, each with its key, its presence rule
// and (optionally) its own reader:
//
//   const json::Struct<Resources> kResources{
//       "Resources", json::UnknownKeys::Skip,
//       {json::required("cpu_millis", &Resources::cpu_millis),
//        json::required("memory_bytes", &Resources::memory_bytes),
//        json::defaulted("disk_bytes", &Resources::disk_bytes)}};
//
// It accepts the object form (keys in any order, each at most once) and the
// positional array form (the members' values in declaration order). Reading
// starts from the value the caller passes in, so members that are left out
// keep the defaults of the record type.
//
// An enumeration reader accepts a member name as a string, or a one-member
// object {"name": null}.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"

namespace qor::json {

enum class Presence : std::uint8_t {
  Required,   // missing key: "missing field `k`"; array form: the element is needed
  Optional,   // missing key: left as it is (absent); array form: the element is needed
  Defaulted,  // missing key or array element: left as it is (the default)
};

enum class UnknownKeys : std::uint8_t {
  Refuse,  // "unknown field `k`, expected ..."
  Skip,    // skipped together with its value, whatever it is
};

template <class T>
struct Member {
  std::string_view key;
  Presence presence;
  std::function<Status(Reader&, T&)> read;
};

namespace detail {

// A non-owning reference to a callable, cheaper than std::function for the
// per-record member callback (no allocation).
class MemberReader {
 public:
  template <class F>
  MemberReader(const F& f)  // NOLINT(google-explicit-constructor)
      : object_(&f),
        call_([](const void* o, std::size_t i) { return (*static_cast<const F*>(o))(i); }) {}
  [[nodiscard]] Status operator()(std::size_t index) const { return call_(object_, index); }

 private:
  const void* object_;
  Status (*call_)(const void*, std::size_t);
};

// The type-independent part of a record reader.
class StructLayout {
 public:
  StructLayout(std::string_view name, UnknownKeys unknown, std::vector<std::string_view> keys,
               std::vector<Presence> presence);

  // Reads an object or an array; `read_member(i)` reads the value of member i.
  [[nodiscard]] Status read(Reader& r, MemberReader read_member) const;
  const std::string& expecting() const { return expecting_; }

 private:
  [[nodiscard]] Status read_object(Reader& r, MemberReader read_member) const;
  [[nodiscard]] Status read_array(Reader& r, MemberReader read_member) const;
  std::size_t find(std::string_view key) const;

  UnknownKeys unknown_;
  std::vector<std::string_view> keys_;
  std::vector<Presence> presence_;
  std::string expecting_;        // "struct X"
  std::string expecting_array_;  // "struct X with N elements"
  std::string one_of_;           // "`a`, `b`" in the unknown-field message
};

// The type-independent part of an enumeration reader.
class EnumLayout {
 public:
  EnumLayout(std::string_view name, std::vector<std::string_view> names,
             std::string_view expecting);
  // Reads a member name (string or one-member object) and gives its index.
  [[nodiscard]] Status read(Reader& r, std::size_t& index) const;
  std::string_view name(std::size_t index) const { return names_[index]; }
  std::size_t find(std::string_view name) const;

 private:
  [[nodiscard]] Status lookup(Reader& r, const Token& token, std::size_t& index) const;

  std::vector<std::string_view> names_;
  std::string expecting_;  // "enum X" unless given
  std::string one_of_;     // "`a` or `b`"
};

}  // namespace detail

// The list of alternatives in reader messages: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

template <class T>
class Struct {
 public:
  // `name` appears in messages: "struct {name}", "struct {name} with N elements".
  Struct(std::string_view name, UnknownKeys unknown, std::vector<Member<T>> members)
      : members_(std::move(members)), layout_(name, unknown, keys(members_), presences(members_)) {}

  [[nodiscard]] Status read(Reader& r, T& out) const {
    auto read_member = [&](std::size_t i) { return members_[i].read(r, out); };
    return layout_.read(r, read_member);
  }
  [[nodiscard]] Status operator()(Reader& r, T& out) const { return read(r, out); }

 private:
  static std::vector<std::string_view> keys(const std::vector<Member<T>>& members) {
    std::vector<std::string_view> out;
    for (const auto& m : members) out.push_back(m.key);
    return out;
  }
  static std::vector<Presence> presences(const std::vector<Member<T>>& members) {
    std::vector<Presence> out;
    for (const auto& m : members) out.push_back(m.presence);
    return out;
  }

  std::vector<Member<T>> members_;
  detail::StructLayout layout_;
};

template <class E>
class Enum {
 public:
  // The wrong-type message expects `expecting`, by default "enum {name}".
  Enum(std::string_view name, std::initializer_list<std::pair<std::string_view, E>> members,
       std::string_view expecting = {})
      : values_(values(members)), layout_(name, names(members), expecting) {}

  [[nodiscard]] Status read(Reader& r, E& out) const {
    std::size_t index = 0;
    if (auto s = layout_.read(r, index); !s) return s;
    out = values_[index];
    return {};
  }
  [[nodiscard]] Status operator()(Reader& r, E& out) const { return read(r, out); }

  // The JSON name of a member ("" for a value outside the table).
  std::string_view name_of(E value) const {
    for (std::size_t i = 0; i < values_.size(); ++i) {
      if (values_[i] == value) return layout_.name(i);
    }
    return {};
  }

 private:
  static std::vector<E> values(std::initializer_list<std::pair<std::string_view, E>> members) {
    std::vector<E> out;
    for (const auto& m : members) out.push_back(m.second);
    return out;
  }
  static std::vector<std::string_view> names(
      std::initializer_list<std::pair<std::string_view, E>> members) {
    std::vector<std::string_view> out;
    for (const auto& m : members) out.push_back(m.first);
    return out;
  }

  std::vector<E> values_;
  detail::EnumLayout layout_;
};

// Member builders. Without a reader the member type's `read_json` is used
// (found by argument-dependent lookup for record types).

template <class T, class M, class F = detail::Plain>
Member<T> member(std::string_view key, Presence presence, M T::*field, F read = {}) {
  return {key, presence, [field, read](Reader& r, T& out) { return read(r, out.*field); }};
}

template <class T, class M, class F = detail::Plain>
Member<T> required(std::string_view key, M T::*field, F read = {}) {
  return member(key, Presence::Required, field, std::move(read));
}

template <class T, class M, class F = detail::Plain>
Member<T> defaulted(std::string_view key, M T::*field, F read = {}) {
  return member(key, Presence::Defaulted, field, std::move(read));
}

// Reads std::optional<M>: null gives nullopt, anything else is read by `read` as M.
template <class F = detail::Plain>
struct Nullable {
  F read;
  template <class M>
  [[nodiscard]] Status operator()(Reader& r, std::optional<M>& out) const {
    auto t = r.peek();
    if (!t) return std::unexpected(std::move(t.error()));
    if ((*t)->kind == TokenKind::Null) {
      (void)r.next();
      out.reset();
      return {};
    }
    M value{};
    if (auto s = read(r, value); !s) return s;
    out = std::move(value);
    return {};
  }
};
template <class F = detail::Plain>
Nullable<F> nullable(F read = {}) {
  return Nullable<F>{std::move(read)};
}

// An optional member (std::optional<M>): null and a missing key leave it
// absent; any other value is read by `read` as M. In the array form its
// element must be there (null allowed).
template <class T, class M, class F = detail::Plain>
Member<T> optional(std::string_view key, std::optional<M> T::*field, F read = {}) {
  return member(key, Presence::Optional, field, nullable(std::move(read)));
}

}  // namespace qor::json
