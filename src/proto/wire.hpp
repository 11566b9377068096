#pragma once
// Field tables: how a plain struct becomes a protobuf message.
//
// A message is a struct plus a table of its fields (number, schema name, wire type,
// member). The generic codec in codec.cpp reads and writes any struct through its
// table; nothing here is instantiated per call. Include this header only where a
// table is written (a .cpp), never from a widely included header.
//
// Defining a message outside src/protocol (for example a trace-export message):
//
//   // my_messages.hpp
//   #include "proto/codec.hpp"
//   namespace my {
//   struct KeyValue {
//     std::string key;
//     std::string value;
//     bool operator==(const KeyValue&) const = default;
//   };
//   QOR_PROTO_MESSAGE(KeyValue);
//   }
//
//   // my_messages.cpp
//   #include "proto/wire.hpp"
//   namespace my {
//   namespace w = qor::proto::wire;
//   QOR_PROTO_MESSAGE(KeyValue) {
//     static const w::FieldDesc fields[] = {
//         w::field<&KeyValue::key>(1, "key"),
//         w::field<&KeyValue::value>(2, "value", w::Type::Bytes),  // explicit wire type
//     };
//     static const w::MessageDesc desc{"KeyValue", fields};
//     return desc;
//   }
//   }
//
// Keep the table a function-local static: it is built on first use (member offsets
// are measured on a default-constructed message), so tables never depend on the
// order of static initialisation. A type given as override that does not fit the
// member aborts when the table is built; a test that encodes the message once
// catches it. tests/protocol/external_message_test.cpp is a worked example.
//
// Fields must be listed in ascending number. C++ member types map to cardinality:
// T (plain, written only when not default), std::optional<T> or Box<Msg> (explicit
// presence), std::vector<T> (repeated; numbers are written packed), StringMap (map
// of string to string), std::variant<std::monostate, ...> (oneof; one oneof_field
// entry per member). Deduced wire types: uint64_t, uint32_t, int32_t, int64_t, bool,
// double, std::string (UTF-8 checked), enums with int32_t underlying type (open
// enumerations), and message structs; pass Type::Bytes / Fixed64 / Fixed32 to
// override.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "proto/box.hpp"
#include "proto/codec.hpp"

namespace qor::proto {
using StringMap = std::map<std::string, std::string>;
}

namespace qor::proto::wire {

enum class Type : std::uint8_t {
  Uint64,
  Uint32,
  Int32,
  Int64,
  Bool,
  Enum,
  String,
  Bytes,
  Fixed64,
  Fixed32,
  Double,
  Message,
  Map,
};

enum class Card : std::uint8_t { Plain, Optional, Repeated, Oneof };

// Operations on the container of a nested message, erased to plain functions.
struct OptionalOps {
  bool (*has)(const void*);
  const void* (*get)(const void*);
  void* (*ensure)(void*);  // the held value, default-constructed first when absent
};
struct VectorOps {
  std::size_t (*size)(const void*);
  const void* (*at)(const void*, std::size_t);
  void* (*append)(void*);  // appends a default element and returns it
  void (*pop)(void*);
};
struct VariantOps {
  std::size_t (*index)(const void*);
  const void* (*get)(const void*, std::size_t);  // the member at slot, or null
  void* (*reset_to)(void*, std::size_t);         // replaces with a default member at slot
};

// What the encoder does with a field: cardinality and representation in one code,
// fixed when the table is built.
enum class Op : std::uint8_t {
  Varint64,  // uint64_t
  Varint32,  // uint32_t
  Signed32,  // int32_t or an int32 enumeration, sign-extended
  Signed64,  // int64_t
  Boolean,
  Text,      // std::string (string or bytes)
  Fixed64,   // uint64_t or double, 8 bytes
  Fixed32,   // uint32_t, 4 bytes
  Map,       // StringMap
  Optional,  // std::optional<scalar>, std::optional<Msg>, Box<Msg>
  RepeatedMessage,
  RepeatedText,
  Packed,  // std::vector<number>
  Oneof,
};

struct FieldDesc {
  std::uint32_t number = 0;
  Type type = Type::Uint64;
  Card card = Card::Plain;
  Op op = Op::Varint64;
  std::uint8_t key_size = 0;  // encoded key, precomputed
  std::uint8_t key[5] = {};
  std::uint8_t slot = 0;                      // variant index of a oneof member
  std::string_view name;                      // schema field name
  std::string_view oneof;                     // oneof name for members, else empty
  std::size_t offset = 0;                     // of the member within its message
  const MessageDesc& (*message)() = nullptr;  // nested message type
  const void* ops = nullptr;                  // OptionalOps / VectorOps / VariantOps
};

struct MessageDesc {
  std::string_view name;
  std::span<const FieldDesc> fields;
};

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class F>
struct MemberTraits<F C::*> {
  using Class = C;
  using Field = F;
};

// Offset of a member, measured on a default-constructed message (run once, when
// the table is built).
template <auto M>
std::size_t member_offset() {
  using C = typename MemberTraits<decltype(M)>::Class;
  const C probe{};
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*M)) -
                                  reinterpret_cast<const char*>(&probe));
}

template <class T>
const MessageDesc& message_desc() {
  return descriptor_of<T>();
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {
  using Inner = T;
};

template <class T>
consteval Type type_of() {
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return Type::Uint64;
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return Type::Uint32;
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return Type::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return Type::Int64;
  else if constexpr (std::is_same_v<T, bool>)
    return Type::Bool;
  else if constexpr (std::is_same_v<T, double>)
    return Type::Double;
  else if constexpr (std::is_same_v<T, std::string>)
    return Type::String;
  else if constexpr (std::is_same_v<T, StringMap>)
    return Type::Map;
  else if constexpr (std::is_enum_v<T>) {
    static_assert(std::is_same_v<std::underlying_type_t<T>, std::int32_t>,
                  "enumerations travel as int32");
    return Type::Enum;
  } else {
    static_assert(ProtoMessage<T>, "unsupported field type");
    return Type::Message;
  }
}

// Wire types that share the C++ representation of the deduced one.
constexpr bool compatible(Type deduced, Type wanted) {
  if (deduced == wanted) return true;
  if (deduced == Type::String) return wanted == Type::Bytes;
  if (deduced == Type::Uint64) return wanted == Type::Fixed64;
  if (deduced == Type::Uint32) return wanted == Type::Fixed32;
  return false;
}

template <class O>
constexpr OptionalOps kOptionalOps = {
    [](const void* p) -> bool { return static_cast<const O*>(p)->has_value(); },
    [](const void* p) -> const void* { return &**static_cast<const O*>(p); },
    [](void* p) -> void* {
      auto& o = *static_cast<O*>(p);
      if (!o.has_value()) o.emplace();
      return &*o;
    },
};

template <class V>
constexpr VectorOps kVectorOps = {
    [](const void* p) -> std::size_t { return static_cast<const V*>(p)->size(); },
    [](const void* p, std::size_t i) -> const void* { return &(*static_cast<const V*>(p))[i]; },
    [](void* p) -> void* { return &static_cast<V*>(p)->emplace_back(); },
    [](void* p) { static_cast<V*>(p)->pop_back(); },
};

template <class V, std::size_t... I>
const void* variant_get(const void* p, std::size_t slot, std::index_sequence<I...>) {
  const auto& v = *static_cast<const V*>(p);
  const void* out = nullptr;
  ((slot == I && v.index() == I ? (out = &std::get<I>(v), true) : false) || ...);
  return out;
}

template <class V, std::size_t... I>
void* variant_reset(void* p, std::size_t slot, std::index_sequence<I...>) {
  auto& v = *static_cast<V*>(p);
  void* out = nullptr;
  ((slot == I ? (out = &v.template emplace<I>(), true) : false) || ...);
  return out;
}

template <class V>
constexpr VariantOps kVariantOps = {
    [](const void* p) -> std::size_t { return static_cast<const V*>(p)->index(); },
    [](const void* p, std::size_t slot) -> const void* {
      return variant_get<V>(p, slot, std::make_index_sequence<std::variant_size_v<V>>{});
    },
    [](void* p, std::size_t slot) -> void* {
      return variant_reset<V>(p, slot, std::make_index_sequence<std::variant_size_v<V>>{});
    },
};

template <class T>
constexpr const MessageDesc& (*message_fn())() {
  if constexpr (std::is_class_v<T> && ProtoMessage<T>) {
    return &message_desc<T>;
  } else {
    return nullptr;
  }
}

constexpr std::uint32_t wire_type_of(Type t) {
  switch (t) {
    case Type::Fixed64:
    case Type::Double:
      return 1;
    case Type::Fixed32:
      return 5;
    case Type::String:
    case Type::Bytes:
    case Type::Message:
    case Type::Map:
      return 2;
    default:
      return 0;
  }
}

constexpr void finish(FieldDesc& d) {
  // Repeated numbers are written packed, under the length-delimited key.
  std::uint64_t key =
      (std::uint64_t{d.number} << 3) | (d.card == Card::Repeated ? 2 : wire_type_of(d.type));
  d.key_size = 0;
  do {
    std::uint8_t b = key & 0x7F;
    key >>= 7;
    d.key[d.key_size++] = key ? (b | 0x80) : b;
  } while (key);
  switch (d.card) {
    case Card::Optional:
      d.op = Op::Optional;
      return;
    case Card::Oneof:
      d.op = Op::Oneof;
      return;
    case Card::Repeated:
      d.op = d.type == Type::Message                             ? Op::RepeatedMessage
             : (d.type == Type::String || d.type == Type::Bytes) ? Op::RepeatedText
                                                                 : Op::Packed;
      return;
    case Card::Plain:
      break;
  }
  switch (d.type) {
    case Type::Uint64:
      d.op = Op::Varint64;
      break;
    case Type::Uint32:
      d.op = Op::Varint32;
      break;
    case Type::Int32:
    case Type::Enum:
      d.op = Op::Signed32;
      break;
    case Type::Int64:
      d.op = Op::Signed64;
      break;
    case Type::Bool:
      d.op = Op::Boolean;
      break;
    case Type::String:
    case Type::Bytes:
      d.op = Op::Text;
      break;
    case Type::Fixed64:
    case Type::Double:
      d.op = Op::Fixed64;
      break;
    case Type::Fixed32:
      d.op = Op::Fixed32;
      break;
    case Type::Map:
      d.op = Op::Map;
      break;
    case Type::Message:
      break;
  }
}

}  // namespace detail

// A plain, optional, repeated or map field. `as` overrides the deduced wire type
// (Bytes for std::string, Fixed64 for uint64_t, Fixed32 for uint32_t).
template <auto M>
FieldDesc field(std::uint32_t number, std::string_view name,
                std::optional<Type> as = std::nullopt) {
  using F = typename detail::MemberTraits<decltype(M)>::Field;
  FieldDesc d;
  d.number = number;
  d.name = name;
  d.offset = detail::member_offset<M>();
  Type deduced;
  if constexpr (detail::IsOptional<F>::value || detail::IsBox<F>::value) {
    using Inner = typename std::conditional_t<detail::IsBox<F>::value, detail::IsBox<F>,
                                              detail::IsOptional<F>>::Inner;
    d.card = Card::Optional;
    deduced = detail::type_of<Inner>();
    if constexpr (std::is_class_v<Inner> && !std::is_same_v<Inner, std::string>) {
      d.message = detail::message_fn<Inner>();
      d.ops = &detail::kOptionalOps<F>;
    } else {
      static_assert(!detail::IsBox<F>::value, "Box holds messages only");
      static_assert(!std::is_enum_v<Inner>, "optional enumerations are not supported");
    }
  } else if constexpr (detail::IsVector<F>::value && !std::is_same_v<F, std::string>) {
    using Inner = typename detail::IsVector<F>::Inner;
    d.card = Card::Repeated;
    deduced = detail::type_of<Inner>();
    static_assert(!std::is_enum_v<Inner> && !std::is_same_v<Inner, bool>,
                  "repeated enumerations and bools are not supported");
    if constexpr (std::is_class_v<Inner> && !std::is_same_v<Inner, std::string>) {
      d.message = detail::message_fn<Inner>();
      d.ops = &detail::kVectorOps<F>;
    }
  } else {
    d.card = Card::Plain;
    deduced = detail::type_of<F>();
    static_assert(
        !(std::is_class_v<F> && !std::is_same_v<F, std::string> && !std::is_same_v<F, StringMap>),
        "a nested message has presence: hold it in std::optional or Box");
  }
  if (as && !detail::compatible(deduced, *as)) std::abort();  // wire type does not fit the member
  d.type = as ? *as : deduced;
  detail::finish(d);
  return d;
}

// One member of a oneof held as std::variant<std::monostate, ...> at variant index
// Slot. Every member of the oneof names the same variant member M.
template <auto M, std::size_t Slot>
FieldDesc oneof_field(std::uint32_t number, std::string_view oneof, std::string_view name,
                      std::optional<Type> as = std::nullopt) {
  using V = typename detail::MemberTraits<decltype(M)>::Field;
  using Alt = std::variant_alternative_t<Slot, V>;
  static_assert(std::is_same_v<std::variant_alternative_t<0, V>, std::monostate>,
                "a oneof variant starts with std::monostate (no member)");
  FieldDesc d;
  d.number = number;
  d.name = name;
  d.oneof = oneof;
  d.card = Card::Oneof;
  d.slot = static_cast<std::uint8_t>(Slot);
  d.offset = detail::member_offset<M>();
  d.ops = &detail::kVariantOps<V>;
  Type deduced = detail::type_of<Alt>();
  static_assert(!std::is_enum_v<Alt>, "oneof enumerations are not supported");
  if constexpr (std::is_class_v<Alt> && !std::is_same_v<Alt, std::string>) {
    d.message = detail::message_fn<Alt>();
  }
  if (as && !detail::compatible(deduced, *as)) std::abort();  // wire type does not fit the member
  d.type = as ? *as : deduced;
  detail::finish(d);
  return d;
}

}  // namespace qor::proto::wire
