// The generic proto3 codec: one encoder, one length counter and one decoder that
// walk the field tables of protocol/wire.hpp.

#include "proto/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/utf8.hpp"
#include "proto/wire.hpp"

namespace qor::proto {

// Prints the frames in the order path_ holds them, each as "message.field: ", and then the
// description. With one frame M.f the text ends in "M.f: invalid varint"; with no frames the
// description follows the prefix directly.
std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& frame : path_) {
    out.append(frame.message);
    out.push_back('.');
    out.append(frame.field);
    out.append(": ");
  }
  out.append(description_);
  return out;
}

std::string EncodeError::display() const {
  return fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, "
      "remaining: {})",
      required, remaining);
}

namespace wire {
namespace {

// The budget that merge hands to the top-level merge_fields. Each nested message or group passes
// on one less, so 100 levels below the top message decode and the next one fails. It bounds the
// stack depth that input can cause.
constexpr int kRecursionLimit = 100;

// The low three bits of a field key. Values 6 and 7 have no entry and are rejected by Reader::key.
enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Used for error text only. The default covers kThirtyTwoBit, because Reader::key has already
// refused larger values.
const char* wire_type_name(std::uint32_t wt) {
  switch (wt) {
    case kVarint:
      return "Varint";
    case kSixtyFourBit:
      return "SixtyFourBit";
    case kLengthDelimited:
      return "LengthDelimited";
    case kStartGroup:
      return "StartGroup";
    case kEndGroup:
      return "EndGroup";
    default:
      return "ThirtyTwoBit";
  }
}

using detail::wire_type_of;

// ---------------------------------------------------------------------------
// Lengths

inline std::size_t varint_len(std::uint64_t v) {
  // 1 + floor(bits / 7), with 0 taking one byte.
  int bits = 64 - __builtin_clzll(v | 1);
  // Integer form that avoids dividing by 7: 7 bits give (63+64)/64 = 1, 8 bits give 136/64 = 2,
  // and 64 bits give 640/64 = 10. The v | 1 above keeps zero away from __builtin_clzll, whose
  // result is undefined for 0.
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

std::size_t message_len(const MessageDesc& desc, const void* msg);

// Length of a nested message body plus its length prefix.
inline std::size_t nested_len(const MessageDesc& desc, const void* v) {
  std::size_t n = message_len(desc, v);
  return varint_len(n) + n;
}

// The caller vouches for the type: p must point at a real T, as selected by the field's type or
// op. Nothing checks this at run time, so a wrong table entry means undefined behaviour.
template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}
template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

// Plain loads through memcpy: enumerations are read as their int32 representation.
template <class T>
T load(const void* p) {
  // T must be trivially copyable and p must have sizeof(T) readable bytes. Copying the bytes also
  // lets a double be read as its 64-bit pattern without breaking the aliasing rules.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes of a value without its key. Strings and messages include the length prefix.
std::size_t value_len(const FieldDesc& f, const void* v) {
  // Has to agree case by case with write_value; if only one of them changes, encoded_len no longer
  // matches the bytes that get written.
  switch (f.type) {
    case Type::Uint64:
      return varint_len(as<std::uint64_t>(v));
    case Type::Uint32:
      return varint_len(as<std::uint32_t>(v));
    case Type::Int32:
    case Type::Enum:
      // Negative values are sign-extended to 64 bits before measuring, so -1 takes ten bytes, not
      // five.
      return varint_len(static_cast<std::uint64_t>(std::int64_t{load<std::int32_t>(v)}));
    case Type::Int64:
      return varint_len(static_cast<std::uint64_t>(as<std::int64_t>(v)));
    case Type::Bool:
      return 1;
    case Type::Fixed64:
    case Type::Double:
      return 8;
    case Type::Fixed32:
      return 4;
    case Type::String:
    case Type::Bytes: {
      std::size_t n = as<std::string>(v).size();
      return varint_len(n) + n;
    }
    case Type::Message:
      return nested_len(f.message(), v);
    // A map has no single value to measure; field_len sizes its entries one at a time.
    case Type::Map:
      break;
  }
  return 0;
}

// The value behind an optional scalar member, or null when absent.
const void* optional_scalar(const FieldDesc& f, const void* p) {
  // Returns a pointer into the optional itself, so it lasts only while the member is unchanged.
  // Presence is what counts: an optional holding 0 still gives a non-null pointer.
  switch (f.type) {
    case Type::Uint64:
    case Type::Fixed64: {
      const auto& o = as<std::optional<std::uint64_t>>(p);
      return o ? &*o : nullptr;
    }
    case Type::Uint32:
    case Type::Fixed32: {
      const auto& o = as<std::optional<std::uint32_t>>(p);
      return o ? &*o : nullptr;
    }
    case Type::Int32: {
      const auto& o = as<std::optional<std::int32_t>>(p);
      return o ? &*o : nullptr;
    }
    case Type::Int64: {
      const auto& o = as<std::optional<std::int64_t>>(p);
      return o ? &*o : nullptr;
    }
    case Type::Bool: {
      const auto& o = as<std::optional<bool>>(p);
      return o ? &*o : nullptr;
    }
    case Type::Double: {
      const auto& o = as<std::optional<double>>(p);
      return o ? &*o : nullptr;
    }
    case Type::String:
    case Type::Bytes: {
      const auto& o = as<std::optional<std::string>>(p);
      return o ? &*o : nullptr;
    }
    default:
      return nullptr;
  }
}

// Decoding counterpart of optional_scalar: makes sure the member holds a value and returns the
// address to read into. A value already there is kept until the read overwrites it.
void* optional_scalar_ensure(const FieldDesc& f, void* p) {
  auto ensure = [](auto& o) -> void* {
    if (!o) o.emplace();
    return &*o;
  };
  switch (f.type) {
    case Type::Uint64:
    case Type::Fixed64:
      return ensure(as<std::optional<std::uint64_t>>(p));
    case Type::Uint32:
    case Type::Fixed32:
      return ensure(as<std::optional<std::uint32_t>>(p));
    case Type::Int32:
      return ensure(as<std::optional<std::int32_t>>(p));
    case Type::Int64:
      return ensure(as<std::optional<std::int64_t>>(p));
    case Type::Bool:
      return ensure(as<std::optional<bool>>(p));
    case Type::Double:
      return ensure(as<std::optional<double>>(p));
    case Type::String:
    case Type::Bytes:
      return ensure(as<std::optional<std::string>>(p));
    default:
      return nullptr;
  }
}

// Calls fn(std::vector<T>&) for a repeated number field (const when p is).
template <class P, class Fn>
decltype(auto) with_numbers(const FieldDesc& f, P* p, Fn&& fn) {
  // Picks the vector type from the field type; Uint64 and Fixed64 both land in the default. The
  // return type is deduced from all branches, so fn must return the same type for every vector it
  // may get.
  switch (f.type) {
    case Type::Uint32:
    case Type::Fixed32:
      return fn(as<std::vector<std::uint32_t>>(p));
    case Type::Int32:
      return fn(as<std::vector<std::int32_t>>(p));
    case Type::Int64:
      return fn(as<std::vector<std::int64_t>>(p));
    case Type::Double:
      return fn(as<std::vector<double>>(p));
    default:
      return fn(as<std::vector<std::uint64_t>>(p));
  }
}

// Here v is the result of number_bits, so a negative number arrives sign-extended and is measured
// at ten bytes.
std::size_t number_len(const FieldDesc& f, std::uint64_t v) {
  switch (f.type) {
    case Type::Fixed64:
    case Type::Double:
      return 8;
    case Type::Fixed32:
      return 4;
    default:
      return varint_len(v);
  }
}

// Widens an element to the 64 bits that number_len and write_number expect. A double keeps its bit
// pattern, a signed value is sign-extended (int32 -1 becomes 0xFFFFFFFFFFFFFFFF), and an unsigned
// one is zero-extended.
template <class T>
std::uint64_t number_bits(const FieldDesc& f, T v) {
  if constexpr (std::is_same_v<T, double>) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
  } else if constexpr (std::is_signed_v<T>) {
    (void)f;
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
  } else {
    (void)f;
    return v;
  }
}

// Sums the elements alone; field_len adds the key and the length prefix.
std::size_t packed_body_len(const FieldDesc& f, const void* p) {
  return with_numbers(f, p, [&](const auto& vec) {
    std::size_t n = 0;
    for (auto v : vec) n += number_len(f, number_bits(f, v));
    return n;
  });
}

// The 1 in each sum is the single-byte key of the entry's field 1 or 2. Empty parts are left out,
// so {"a", "bc"} takes 3 + 4 = 7 bytes and {"ab", ""} takes 4.
std::size_t map_entry_len(const std::string& k, const std::string& v) {
  std::size_t n = 0;
  if (!k.empty()) n += 1 + varint_len(k.size()) + k.size();
  if (!v.empty()) n += 1 + varint_len(v.size()) + v.size();
  return n;
}

std::size_t optional_len(const FieldDesc& f, const void* p) {
  const void* v;
  if (f.type == Type::Message) {
    const auto* ops = static_cast<const OptionalOps*>(f.ops);
    v = ops->has(p) ? ops->get(p) : nullptr;
  } else {
    v = optional_scalar(f, p);
  }
  // Tests presence and not the value, so an optional number set to 0 still costs its key plus its
  // value bytes.
  return v ? f.key_size + value_len(f, v) : 0;
}

// Size of one field with its key, or 0 when write_field would emit nothing. Plain scalars and
// strings equal to zero or empty are omitted, and both functions must apply the same test for each
// op.
std::size_t field_len(const FieldDesc& f, const void* msg) {
  const void* p = static_cast<const char*>(msg) + f.offset;
  switch (f.op) {
    case Op::Varint64: {
      auto v = load<std::uint64_t>(p);
      return v ? f.key_size + varint_len(v) : 0;
    }
    case Op::Varint32: {
      auto v = load<std::uint32_t>(p);
      return v ? f.key_size + varint_len(v) : 0;
    }
    case Op::Signed32: {
      auto v = load<std::int32_t>(p);
      return v ? f.key_size + varint_len(static_cast<std::uint64_t>(std::int64_t{v})) : 0;
    }
    case Op::Signed64: {
      auto v = load<std::int64_t>(p);
      return v ? f.key_size + varint_len(static_cast<std::uint64_t>(v)) : 0;
    }
    case Op::Boolean:
      return as<bool>(p) ? f.key_size + 1u : 0;
    case Op::Text: {
      std::size_t n = as<std::string>(p).size();
      return n ? f.key_size + varint_len(n) + n : 0;
    }
    case Op::Fixed64:
      return load<std::uint64_t>(p) ? f.key_size + 8u : 0;
    case Op::Fixed32:
      return load<std::uint32_t>(p) ? f.key_size + 4u : 0;
    case Op::Map: {
      std::size_t n = 0;
      for (const auto& [k, v] : as<StringMap>(p)) {
        // An entry whose key and value are both empty has e = 0 but still counts its field key and
        // a one-byte length, so the entry survives a round trip.
        std::size_t e = map_entry_len(k, v);
        n += f.key_size + varint_len(e) + e;
      }
      return n;
    }
    case Op::Optional:
      return optional_len(f, p);
    case Op::RepeatedMessage: {
      const auto* ops = static_cast<const VectorOps*>(f.ops);
      std::size_t count = ops->size(p);
      if (count == 0) return 0;
      const MessageDesc& desc = f.message();
      // Counts the keys of all elements at once; the loop then adds only the prefixed bodies.
      std::size_t n = count * f.key_size;
      for (std::size_t i = 0; i < count; ++i) n += nested_len(desc, ops->at(p, i));
      return n;
    }
    case Op::RepeatedText: {
      std::size_t n = 0;
      for (const auto& s : as<std::vector<std::string>>(p)) {
        // Empty strings are counted here, unlike in a plain text field, because dropping one would
        // change the list's length.
        n += f.key_size + varint_len(s.size()) + s.size();
      }
      return n;
    }
    case Op::Packed: {
      std::size_t body = packed_body_len(f, p);
      // Each number takes at least one byte, so a zero body means an empty vector, and the field
      // is then omitted completely.
      if (body == 0) return 0;
      return f.key_size + varint_len(body) + body;
    }
    case Op::Oneof: {
      const auto* ops = static_cast<const VariantOps*>(f.ops);
      const void* v = ops->get(p, f.slot);
      // Only a null pointer counts as unset, so a oneof member holding zero or an empty string is
      // still encoded and the choice of member is kept.
      return v ? f.key_size + value_len(f, v) : 0;
    }
  }
  return 0;
}

std::size_t message_len(const MessageDesc& desc, const void* msg) {
  std::size_t n = 0;
  for (const auto& f : desc.fields) n += field_len(f, msg);
  return n;
}

// ---------------------------------------------------------------------------
// Writing, back to front: a nested message is written before its length prefix,
// so its length is known when the prefix is written and one pass suffices. The
// bytes grow towards the front of a scratch buffer and are copied out once.

// The scratch buffer of one thread, kept between encodes so that large messages do
// not pay for growing and faulting in a fresh buffer every time. Buffers above
// kKeepScratch are released after use.
constexpr std::size_t kKeepScratch = std::size_t{4} << 20;

// cap is the size of buf, and is 0 while buf is null. ReverseWriter changes both together; the
// bytes mean nothing between encodes.
struct Scratch {
  std::unique_ptr<char[]> buf;
  std::size_t cap = 0;
};

// Keeps its output in [pos_, cap) of a borrowed Scratch and moves pos_ down with each write.
// Callers must therefore emit things in the opposite of wire order: payload, then length, then
// key. Two writers on one Scratch would overwrite each other.
class ReverseWriter {
 public:
  explicit ReverseWriter(Scratch& scratch) : s_(scratch), pos_(scratch.cap) {
    // Gives a new or released scratch a first block. A larger buffer left from an earlier encode
    // is reused, with pos_ starting at its end.
    if (s_.cap < 256) grow_to(256);
  }
  // Runs after the bytes were copied out. Above 4 MiB the buffer is freed and cap goes back to 0,
  // so the next writer allocates afresh; otherwise a single huge message would hold its memory for
  // the thread's lifetime.
  ~ReverseWriter() {
    if (s_.cap > kKeepScratch) {
      s_.buf.reset();
      s_.cap = 0;
    }
  }
  ReverseWriter(const ReverseWriter&) = delete;
  ReverseWriter& operator=(const ReverseWriter&) = delete;

  // Bytes written so far; offsets from the end stay valid when the buffer grows.
  std::size_t written() const { return s_.cap - pos_; }
  // Points into the scratch buffer, so it is valid only until the next write or the writer's
  // destruction. The encode functions copy it before returning.
  std::string_view view() const { return {s_.buf.get() + pos_, written()}; }

  void byte(std::uint8_t b) {
    room(1);
    s_.buf[--pos_] = static_cast<char>(b);
  }
  // The length is worked out first because the bytes of a varint run forwards, low group first,
  // inside a space reserved at the front. For 300 that space is two bytes, filled with 0xAC and
  // then 0x02.
  void varint(std::uint64_t v) {
    std::size_t n = varint_len(v);
    room(n);
    pos_ -= n;
    char* p = s_.buf.get() + pos_;
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p = static_cast<char>(v);
  }
  // The key bytes are stored ready-made in the field table, so they are copied and not computed
  // for each field.
  void key(const FieldDesc& f) {
    room(f.key_size);
    pos_ -= f.key_size;
    std::memcpy(s_.buf.get() + pos_, f.key, f.key_size);
  }
  void raw(const char* data, std::size_t n) {
    room(n);
    pos_ -= n;
    // The test avoids calling memcpy with a possibly null pointer for empty data, which is
    // undefined even for zero bytes.
    if (n) std::memcpy(s_.buf.get() + pos_, data, n);
  }
  // The length is written second so that it ends up in front of the data.
  void bytes(const std::string& s) {
    raw(s.data(), s.size());
    varint(s.size());
  }
  // Stores the low n bytes of v, least significant first. Shifting gives this order on any host,
  // whatever its own byte order; n must not exceed 8.
  void fixed(std::uint64_t v, int n) {
    room(static_cast<std::size_t>(n));
    pos_ -= static_cast<std::size_t>(n);
    char* p = s_.buf.get() + pos_;
    for (int i = 0; i < n; ++i) p[i] = static_cast<char>(v >> (8 * i));
  }

 private:
  void room(std::size_t n) {
    // Grows to double the size or to what is needed plus 64, whichever is larger. With cap 256,
    // 246 bytes written and n = 1000, the choice is between 512 and 1310; 1310 leaves 1064 free in
    // front.
    if (pos_ < n) grow_to(std::max(s_.cap * 2, written() + n + 64));
  }
  void grow_to(std::size_t capacity) {
    // Plain new[] leaves the block uninitialised, whereas make_unique<char[]> would zero it first.
    std::unique_ptr<char[]> next(new char[capacity]);
    // Must be taken before cap changes, since written() is computed from it. The used bytes are
    // then moved to the back of the new block, so that distances from the end stay the same.
    std::size_t used = written();
    if (used) std::memcpy(next.get() + capacity - used, s_.buf.get() + pos_, used);
    s_.buf = std::move(next);
    s_.cap = capacity;
    pos_ = capacity - used;
  }

  Scratch& s_;
  std::size_t pos_;
};

// One buffer per thread needs no locking, but it also means that two ReverseWriters must not be
// alive on the same thread at once.
Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

void write_message(const MessageDesc& desc, const void* msg, ReverseWriter& w);

void write_nested(const MessageDesc& desc, const void* v, ReverseWriter& w) {
  // The mark is a byte count, not a pointer, because the buffer may be replaced while the body is
  // written. If 10 bytes were written before and 25 after, the prefix is 15.
  std::size_t end = w.written();
  write_message(desc, v, w);
  w.varint(w.written() - end);
}

// One value without its key.
void write_value(const FieldDesc& f, const void* v, ReverseWriter& w) {
  switch (f.type) {
    case Type::Uint64:
      w.varint(load<std::uint64_t>(v));
      break;
    case Type::Uint32:
      w.varint(load<std::uint32_t>(v));
      break;
    case Type::Int32:
    case Type::Enum:
      // Sign-extended to 64 bits, as value_len assumes; writing only 32 bits would make the
      // announced length wrong for negative numbers.
      w.varint(static_cast<std::uint64_t>(std::int64_t{load<std::int32_t>(v)}));
      break;
    case Type::Int64:
      w.varint(static_cast<std::uint64_t>(load<std::int64_t>(v)));
      break;
    case Type::Bool:
      w.byte(as<bool>(v) ? 1 : 0);
      break;
    case Type::Fixed64:
    case Type::Double:
      // One load serves both types, since a double goes out as its raw 64-bit pattern.
      w.fixed(load<std::uint64_t>(v), 8);
      break;
    case Type::Fixed32:
      w.fixed(load<std::uint32_t>(v), 4);
      break;
    case Type::String:
    case Type::Bytes:
      w.bytes(as<std::string>(v));
      break;
    case Type::Message:
      write_nested(f.message(), v, w);
      break;
    case Type::Map:
      break;
  }
}

void write_number(const FieldDesc& f, std::uint64_t bits, ReverseWriter& w) {
  if (f.type == Type::Fixed64 || f.type == Type::Double) {
    w.fixed(bits, 8);
  } else if (f.type == Type::Fixed32) {
    w.fixed(bits, 4);
  } else {
    w.varint(bits);
  }
}

// Writes the value first and the key last, because the output grows towards the front. Each case
// skips exactly what field_len counts as 0.
void write_field(const FieldDesc& f, const void* msg, ReverseWriter& w) {
  const void* p = static_cast<const char*>(msg) + f.offset;
  switch (f.op) {
    case Op::Varint64:
      if (auto v = load<std::uint64_t>(p)) {
        w.varint(v);
        w.key(f);
      }
      return;
    case Op::Varint32:
      if (auto v = load<std::uint32_t>(p)) {
        w.varint(v);
        w.key(f);
      }
      return;
    case Op::Signed32:
      if (auto v = load<std::int32_t>(p)) {
        w.varint(static_cast<std::uint64_t>(std::int64_t{v}));
        w.key(f);
      }
      return;
    case Op::Signed64:
      if (auto v = load<std::int64_t>(p)) {
        w.varint(static_cast<std::uint64_t>(v));
        w.key(f);
      }
      return;
    case Op::Boolean:
      if (as<bool>(p)) {
        w.byte(1);
        w.key(f);
      }
      return;
    case Op::Text: {
      const auto& s = as<std::string>(p);
      if (!s.empty()) {
        w.bytes(s);
        w.key(f);
      }
      return;
    }
    case Op::Fixed64:
      if (auto v = load<std::uint64_t>(p)) {
        w.fixed(v, 8);
        w.key(f);
      }
      return;
    case Op::Fixed32:
      if (auto v = load<std::uint32_t>(p)) {
        w.fixed(v, 4);
        w.key(f);
      }
      return;
    case Op::Map: {
      const auto& map = as<StringMap>(p);
      // Entries are visited backwards so that they appear in the map's own order in the output.
      for (auto it = map.rbegin(); it != map.rend(); ++it) {
        std::size_t end = w.written();
        // The value goes before the key for the same reason. 0x12 is field 2 and 0x0A field 1,
        // both with wire type 2: (2 << 3) | 2 and (1 << 3) | 2.
        if (!it->second.empty()) {
          w.bytes(it->second);
          w.byte(0x12);
        }
        if (!it->first.empty()) {
          w.bytes(it->first);
          w.byte(0x0A);
        }
        // Closes the entry with its length. For {"a": "b"} the bytes read 0A 01 61 12 01 62, so
        // the length is 6.
        w.varint(w.written() - end);
        w.key(f);
      }
      return;
    }
    case Op::Optional: {
      const void* v;
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const OptionalOps*>(f.ops);
        v = ops->has(p) ? ops->get(p) : nullptr;
      } else {
        v = optional_scalar(f, p);
      }
      if (v) {
        write_value(f, v, w);
        w.key(f);
      }
      return;
    }
    case Op::RepeatedMessage: {
      const auto* ops = static_cast<const VectorOps*>(f.ops);
      std::size_t count = ops->size(p);
      if (count == 0) return;
      const MessageDesc& desc = f.message();
      // The test happens before the decrement, so the body sees count - 1 down to 0 and the
      // unsigned index is never used after wrapping.
      for (std::size_t i = count; i-- > 0;) {
        write_nested(desc, ops->at(p, i), w);
        w.key(f);
      }
      return;
    }
    case Op::RepeatedText: {
      const auto& list = as<std::vector<std::string>>(p);
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        w.bytes(*it);
        w.key(f);
      }
      return;
    }
    case Op::Packed: {
      std::size_t end = w.written();
      with_numbers(f, p, [&](const auto& vec) {
        for (auto it = vec.rbegin(); it != vec.rend(); ++it)
          write_number(f, number_bits(f, *it), w);
      });
      // No bytes written means an empty vector, so neither a length nor a key may follow.
      if (w.written() == end) return;
      w.varint(w.written() - end);
      w.key(f);
      return;
    }
    case Op::Oneof: {
      const auto* ops = static_cast<const VariantOps*>(f.ops);
      if (const void* v = ops->get(p, f.slot)) {
        write_value(f, v, w);
        w.key(f);
      }
      return;
    }
  }
}

// Walking the table from its end puts the fields in table order in the output.
void write_message(const MessageDesc& desc, const void* msg, ReverseWriter& w) {
  for (auto it = desc.fields.rbegin(); it != desc.fields.rend(); ++it) write_field(*it, msg, w);
}

// ---------------------------------------------------------------------------
// Reading

// Strict UTF-8 (base's one validator).
bool valid_utf8(const unsigned char* s, std::size_t n) {
  return base::utf8::is_valid(std::string_view(reinterpret_cast<const char*>(s), n));
}

// A cursor over the whole input with p <= end at all times. Methods that return false have filled
// *err, and the caller must stop and pass the failure up; p may already have moved by then.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  DecodeError* err;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // Replaces the whole error, including its path, so it has to run before any frame is pushed for
  // the failure.
  bool fail(std::string description) {
    *err = DecodeError(std::move(description));
    return false;
  }

  bool varint(std::uint64_t& out) {
    // Values below 128 fit in one byte and take this short path without entering the loop.
    if (p < end && *p < 0x80) {
      out = *p++;
      return true;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p >= end) return fail("invalid varint");
      unsigned char b = *p++;
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte is shifted by 63, so only its lowest bit fits in 64 bits. A final byte of
        // 0x02 or more would lose bits and is refused.
        if (i == 9 && b >= 0x02) return fail("invalid varint");
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // Splits a key into field number and wire type: 0x12 gives number 2 and type 2. Keys above 32
  // bits, wire types 6 and 7 and field number 0 are errors.
  bool key(std::uint32_t& number, std::uint32_t& wt) {
    std::uint64_t k = 0;
    if (!varint(k)) return false;
    if (k > 0xFFFFFFFFULL) return fail(fmt::format("invalid key value: {}", k));
    wt = static_cast<std::uint32_t>(k & 7);
    if (wt > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wt));
    number = static_cast<std::uint32_t>(k >> 3);
    if (number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool length(std::size_t& n) {
    std::uint64_t len;
    if (!varint(len)) return false;
    // Compared in 64 bits before narrowing to size_t. On success p + n stays within the input,
    // which callers rely on when they form their stop pointers.
    if (len > remaining()) return fail("buffer underflow");
    n = static_cast<std::size_t>(len);
    return true;
  }

  bool fixed(std::uint64_t& out, int n) {
    if (remaining() < static_cast<std::size_t>(n)) return fail("buffer underflow");
    out = 0;
    for (int i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    p += n;
    return true;
  }

  bool string(std::string& out, bool check_utf8) {
    std::size_t n = 0;
    if (!length(n)) return false;
    // Checked before assigning, so invalid text leaves out unchanged. Bytes fields pass check_utf8
    // as false and take any data.
    if (check_utf8 && !valid_utf8(p, n)) {
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

bool check_wire_type(Reader& r, std::uint32_t expected, std::uint32_t actual) {
  if (expected == actual) return true;
  return r.fail(fmt::format("invalid wire type: {} (expected {})", wire_type_name(actual),
                            wire_type_name(expected)));
}

// Steps over one unknown field whose key has been read. number matters only for groups, whose end
// key must carry the same number. A zero budget fails even for a scalar.
bool skip_field(Reader& r, std::uint32_t wt, std::uint32_t number, int budget) {
  if (budget == 0) return r.fail("recursion limit reached");
  std::uint64_t len = 0;
  switch (wt) {
    case kVarint: {
      std::uint64_t ignored = 0;
      if (!r.varint(ignored)) return false;
      break;
    }
    case kThirtyTwoBit:
      len = 4;
      break;
    case kSixtyFourBit:
      len = 8;
      break;
    case kLengthDelimited:
      if (!r.varint(len)) return false;
      break;
    case kStartGroup:
      // Reads inner fields until the matching end key. The budget is passed by value, so it limits
      // how deep groups nest and not how many fields one group holds.
      for (;;) {
        std::uint32_t inner_number = 0, inner_wt = 0;
        if (!r.key(inner_number, inner_wt)) return false;
        if (inner_wt == kEndGroup) {
          if (inner_number != number) return r.fail("unexpected end group tag");
          break;
        }
        if (!skip_field(r, inner_wt, inner_number, budget - 1)) return false;
      }
      break;
    default:  // an end-group key outside a group
      return r.fail("unexpected end group tag");
  }
  // Common bounds check for the fixed-width and length-delimited cases; len is still 0 after a
  // varint or a group, whose bytes are already consumed.
  if (len > r.remaining()) return r.fail("buffer underflow");
  r.p += len;
  return true;
}

bool merge_fields(const MessageDesc& desc, void* msg, Reader& r, const unsigned char* stop,
                  int budget);

// A nested message body: the length, then fields until the body's end. Fields are
// read against the whole input; a body whose last field runs past its length fails
// afterwards with "delimited length exceeded".
bool merge_nested(const MessageDesc& desc, void* msg, Reader& r, std::uint32_t wt, int budget) {
  if (!check_wire_type(r, kLengthDelimited, wt)) return false;
  if (budget == 0) return r.fail("recursion limit reached");
  std::size_t n = 0;
  if (!r.length(n)) return false;
  const unsigned char* stop = r.p + n;
  if (!merge_fields(desc, msg, r, stop, budget - 1)) return false;
  // merge_fields tests stop only between fields, so the last one can overshoot: a body of length 2
  // holding a key and a two-byte varint ends one byte late and fails here.
  if (r.p != stop) return r.fail("delimited length exceeded");
  return true;
}

// Handles the fixed-width types first and returns; the remaining types share one varint read and
// differ only in the conversion. The caller has already checked the wire type.
bool read_number(const FieldDesc& f, void* v, Reader& r) {
  std::uint64_t raw = 0;
  switch (f.type) {
    case Type::Fixed64:
      if (!r.fixed(raw, 8)) return false;
      as<std::uint64_t>(v) = raw;
      return true;
    case Type::Double:
      if (!r.fixed(raw, 8)) return false;
      std::memcpy(v, &raw, sizeof raw);
      return true;
    case Type::Fixed32:
      if (!r.fixed(raw, 4)) return false;
      as<std::uint32_t>(v) = static_cast<std::uint32_t>(raw);
      return true;
    default:
      break;
  }
  if (!r.varint(raw)) return false;
  switch (f.type) {
    case Type::Uint64:
      as<std::uint64_t>(v) = raw;
      break;
    case Type::Uint32:
      // Keeps the low 32 bits and drops the rest without an error, so 0x100000001 is read as 1.
      as<std::uint32_t>(v) = static_cast<std::uint32_t>(raw);
      break;
    case Type::Int32:
      as<std::int32_t>(v) = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
      break;
    case Type::Enum: {
      // Unlisted enum values are stored as they come; there is no range check. The copy through
      // memcpy matches how load reads the member back.
      auto e = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
      std::memcpy(v, &e, sizeof e);
      break;
    }
    case Type::Int64:
      as<std::int64_t>(v) = static_cast<std::int64_t>(raw);
      break;
    case Type::Bool:
      as<bool>(v) = raw != 0;
      break;
    default:
      break;
  }
  return true;
}

// Reads one value of field f (key already read) into v.
bool read_value(const FieldDesc& f, void* v, Reader& r, std::uint32_t wt, int budget) {
  switch (f.type) {
    case Type::Message:
      return merge_nested(f.message(), v, r, wt, budget);
    case Type::String:
    case Type::Bytes:
      if (!check_wire_type(r, kLengthDelimited, wt)) return false;
      return r.string(as<std::string>(v), f.type == Type::String);
    default:
      if (!check_wire_type(r, wire_type_of(f.type), wt)) return false;
      return read_number(f, v, r);
  }
}

// Reads one key/value pair per occurrence of the map field. A part missing from the entry stays
// empty, which is how the encoder represents an empty one, and a part that is repeated takes its
// last value.
bool read_map_entry(StringMap& map, Reader& r, std::uint32_t wt, int budget) {
  if (!check_wire_type(r, kLengthDelimited, wt)) return false;
  if (budget == 0) return r.fail("recursion limit reached");
  std::size_t n = 0;
  if (!r.length(n)) return false;
  const unsigned char* stop = r.p + n;
  std::string key, value;
  while (r.p < stop) {
    std::uint32_t number = 0, inner_wt = 0;
    if (!r.key(number, inner_wt)) return false;
    if (number == 1 || number == 2) {
      if (!check_wire_type(r, kLengthDelimited, inner_wt)) return false;
      if (!r.string(number == 1 ? key : value, true)) return false;
    } else if (!skip_field(r, inner_wt, number, budget - 1)) {
      return false;
    }
  }
  if (r.p != stop) return r.fail("delimited length exceeded");
  // Done only once the entry is complete, so a failed entry leaves the map unchanged. A key that
  // is already present gets the new value.
  map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

// Accepts both forms whatever the encoder writes: a length-delimited run of numbers, or one number
// per key. Either way elements are appended, so several runs for one field add up.
bool read_repeated_numbers(const FieldDesc& f, void* p, Reader& r, std::uint32_t wt) {
  auto read_into = [&](auto& vec) -> bool {
    using T = typename std::remove_reference_t<decltype(vec)>::value_type;
    T value{};
    if (!read_number(f, &value, r)) return false;
    vec.push_back(value);
    return true;
  };
  auto run = [&](auto& vec) -> bool {
    if (wt == kLengthDelimited) {
      std::size_t n = 0;
      if (!r.length(n)) return false;
      const unsigned char* stop = r.p + n;
      while (r.p < stop) {
        if (!read_into(vec)) return false;
      }
      if (r.p != stop) return r.fail("delimited length exceeded");
      return true;
    }
    if (!check_wire_type(r, wire_type_of(f.type), wt)) return false;
    return read_into(vec);
  };
  return with_numbers(f, p, run);
}

// Chooses the target by cardinality and type, whereas the encoder goes by op; a table entry has to
// be consistent in both.
bool merge_field(const FieldDesc& f, void* msg, Reader& r, std::uint32_t wt, int budget) {
  void* p = static_cast<char*>(msg) + f.offset;
  switch (f.card) {
    case Card::Plain:
      if (f.type == Type::Map) return read_map_entry(as<StringMap>(p), r, wt, budget);
      return read_value(f, p, r, wt, budget);
    case Card::Optional: {
      // The member is made present before its value is read, so it stays set even when the read
      // fails. A message that is already there is merged into, not replaced.
      void* v = f.type == Type::Message ? static_cast<const OptionalOps*>(f.ops)->ensure(p)
                                        : optional_scalar_ensure(f, p);
      return read_value(f, v, r, wt, budget);
    }
    case Card::Repeated: {
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const VectorOps*>(f.ops);
        // Checked before append so that a mismatch adds no element.
        if (!check_wire_type(r, kLengthDelimited, wt)) return false;
        void* element = ops->append(p);
        if (!read_value(f, element, r, wt, budget)) {
          // Removes the half-read element, leaving the list with its complete elements only.
          ops->pop(p);
          return false;
        }
        return true;
      }
      if (f.type == Type::String || f.type == Type::Bytes) {
        if (!check_wire_type(r, kLengthDelimited, wt)) return false;
        std::string s;
        if (!r.string(s, f.type == Type::String)) return false;
        as<std::vector<std::string>>(p).push_back(std::move(s));
        return true;
      }
      return read_repeated_numbers(f, p, r, wt);
    }
    case Card::Oneof: {
      const auto* ops = static_cast<const VariantOps*>(f.ops);
      // If this member is already the active one, its value is kept, so a message sent twice is
      // merged; otherwise the variant switches and the old member is lost. The const_cast is sound
      // because msg itself is mutable.
      void* v = ops->index(p) == f.slot ? const_cast<void*>(ops->get(p, f.slot))
                                        : ops->reset_to(p, f.slot);
      return read_value(f, v, r, wt, budget);
    }
  }
  return false;
}

// Tries index number - 1 first: number 3 in a table 1, 2, 3 is found at once, while 5 in 1, 2, 5
// needs the scan. The scan stops at the first larger number, so the table must be sorted by
// number.
const FieldDesc* find_field(const MessageDesc& desc, std::uint32_t number) {
  const auto& fields = desc.fields;
  // Tables are sorted and mostly dense from 1.
  if (number - 1 < fields.size() && fields[number - 1].number == number) return &fields[number - 1];
  for (const auto& f : fields) {
    if (f.number == number) return &f;
    if (f.number > number) break;
  }
  return nullptr;
}

// Affects only the path in error messages. A oneof member is reported under its group's name.
std::string_view reported_name(const FieldDesc& f) {
  if (!f.oneof.empty()) return f.oneof;
  if (f.name == "type") return "r#type";
  return f.name;
}

bool merge_fields(const MessageDesc& desc, void* msg, Reader& r, const unsigned char* stop,
                  int budget) {
  while (r.p < stop) {
    std::uint32_t number = 0, wt = 0;
    if (!r.key(number, wt)) return false;
    const FieldDesc* f = find_field(desc, number);
    if (!f) {
      // Unknown fields are dropped, not stored, so decoding and encoding again loses them.
      if (!skip_field(r, wt, number, budget)) return false;
      continue;
    }
    if (!merge_field(*f, msg, r, wt, budget)) {
      // Runs once per level as the recursion unwinds, so the innermost message pushes first. A bad
      // key or a failed skip adds no frame at its own level, only at the enclosing ones.
      r.err->push(desc.name, reported_name(*f));
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view message_name(const MessageDesc& desc) { return desc.name; }

std::size_t encoded_len(const MessageDesc& desc, const void* msg) { return message_len(desc, msg); }

// Keeps what out already holds and adds the message after it, with no length prefix.
void encode_append(const MessageDesc& desc, const void* msg, std::string& out) {
  ReverseWriter w(thread_scratch());
  write_message(desc, msg, w);
  out.append(w.view());
}

std::expected<std::size_t, EncodeError> encode_into(const MessageDesc& desc, const void* msg,
                                                    std::span<char> out) {
  ReverseWriter w(thread_scratch());
  write_message(desc, msg, w);
  std::string_view bytes = w.view();
  // The message is encoded in full before this test, so the error carries the exact size needed,
  // and out is left untouched when it is too small.
  if (bytes.size() > out.size()) return std::unexpected(EncodeError{bytes.size(), out.size()});
  if (!bytes.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return bytes.size();
}

// Adds to msg without clearing it: repeated fields grow and scalars present in the input are
// overwritten. On an error the fields read so far stay in msg. Empty input succeeds and changes
// nothing.
std::optional<DecodeError> merge(const MessageDesc& desc, void* msg, std::string_view bytes) {
  DecodeError err;
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  Reader r{begin, begin + bytes.size(), &err};
  if (!merge_fields(desc, msg, r, r.end, kRecursionLimit)) return err;
  return std::nullopt;
}

}  // namespace wire
}  // namespace qor::proto
