// The generic proto3 codec: one encoder, one length counter and one decoder that
// walk the field tables of protocol/wire.hpp.

#include "protocol/codec.hpp"

#include <fmt/format.h>

#include <cstring>

#include "protocol/wire.hpp"

namespace qor::protocol {

// The path is printed in stored order, so the innermost pair comes first: frames Inner.a then
// Outer.b with the description "invalid varint" give "failed to decode Protobuf message: Inner.a:
// Outer.b: invalid varint". With an empty path the description follows the prefix directly.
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

// Starting budget of a top-level merge. Entering a nested message, a map entry or a skipped group
// needs a nonzero budget and hands one less to what lies inside, which bounds the depth of the
// decoder's own call stack on hostile nesting.
constexpr int kRecursionLimit = 100;

// The low three bits of a field key. Six values are defined; 6 and 7 fit in the bits too and are
// refused by Reader::key.
enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// Names for the error text of check_wire_type. Numbers come from Reader::key, which lets through
// nothing above 5, or from the enumeration, so the default branch stands for 5 alone.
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

// Wire type of a single value. A packed list travels as length-delimited whatever this returns, so
// the packed paths name kLengthDelimited themselves and use this only for an element sent on its
// own.
std::uint32_t wire_type_of(Type t) {
  switch (t) {
    case Type::Fixed64:
    case Type::Double:
      return kSixtyFourBit;
    case Type::Fixed32:
      return kThirtyTwoBit;
    case Type::String:
    case Type::Bytes:
    case Type::Message:
    case Type::Map:
      return kLengthDelimited;
    default:
      return kVarint;
  }
}

// ---------------------------------------------------------------------------
// Lengths

inline std::size_t varint_len(std::uint64_t v) {
  // 1 + floor(bits / 7), with 0 taking one byte.
  int bits = 64 - __builtin_clzll(v | 1);
  // Multiplying by 9/64 replaces a division by 7 and is exact for 1 to 64 bits: 7 bits give 127/64
  // = 1, 8 bits give 136/64 = 2, and 64 bits give 640/64 = 10, the longest varint.
  return static_cast<std::size_t>((bits * 9 + 64) / 64);
}

// The wire type sits in the three zero bits left by the shift, so it cannot change the length.
// Field 15 gives 120 and one byte; field 16 gives 128 and two.
inline std::size_t key_len(std::uint32_t number) { return varint_len(std::uint64_t{number} << 3); }

// Lengths of nested messages in pre-order, filled by the length pass and consumed
// in the same order by the writer, so that every nested message is measured once.
struct SizeCache {
  // One entry per nested message, not counting the outermost one. If A holds B and C follows A,
  // the order is A, B, C.
  std::vector<std::size_t> sizes;
  // Index of the next length the writer will take. The length pass leaves it alone.
  std::size_t next = 0;
};

// Declared early because value_len and message_len call each other for nested messages. A null
// cache means the caller wants only the total and no writer will follow.
std::size_t message_len(const MessageDesc& desc, const void* msg, SizeCache* cache);

// Unchecked cast back from a type-erased member. T must be the exact C++ type the field table was
// built for, since nothing here can notice a mismatch.
template <class T>
const T& as(const void* p) {
  return *static_cast<const T*>(p);
}
template <class T>
T& as(void* p) {
  return *static_cast<T*>(p);
}

// The table does not keep the concrete enumeration type, only that it is 32 bits wide, so the
// value is copied out as bytes; reading it through an int32_t reference would break the aliasing
// rules.
std::int32_t load_enum(const void* p) {
  std::int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes of a value without its key. Strings and messages include the length prefix.
std::size_t value_len(const FieldDesc& f, const void* v, SizeCache* cache) {
  switch (f.type) {
    case Type::Uint64:
      return varint_len(as<std::uint64_t>(v));
    case Type::Uint32:
      return varint_len(as<std::uint32_t>(v));
    case Type::Int32:
      // Negative numbers are sign-extended to 64 bits before they are measured, so an int32 of -1
      // takes ten bytes. write_value widens in the same way; if the two differed, the writer would
      // run past or fall short of the measured size.
      return varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(as<std::int32_t>(v))));
    case Type::Enum:
      return varint_len(static_cast<std::uint64_t>(static_cast<std::int64_t>(load_enum(v))));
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
    case Type::Message: {
      // The slot is reserved before the recursion and filled after it. Pushing the length only
      // once it is known would put children ahead of their parent, while the writer needs the
      // parent's length first.
      std::size_t slot = 0;
      if (cache) {
        slot = cache->sizes.size();
        cache->sizes.push_back(0);
      }
      std::size_t n = message_len(f.message(), v, cache);
      if (cache) cache->sizes[slot] = n;
      return varint_len(n) + n;
    }
    // Maps are measured entry by entry in field_len and do not reach this function with a length
    // of their own.
    case Type::Map:
      break;
  }
  return 0;
}

// Decides whether a plain field is left out of the encoding. Optional and oneof members skip this
// test, so a present zero or empty string there is still written.
bool is_default(const FieldDesc& f, const void* v) {
  switch (f.type) {
    case Type::Uint64:
    case Type::Fixed64:
      return as<std::uint64_t>(v) == 0;
    case Type::Uint32:
    case Type::Fixed32:
      return as<std::uint32_t>(v) == 0;
    case Type::Int32:
      return as<std::int32_t>(v) == 0;
    case Type::Enum:
      return load_enum(v) == 0;
    case Type::Int64:
      return as<std::int64_t>(v) == 0;
    case Type::Bool:
      return !as<bool>(v);
    case Type::Double: {
      std::uint64_t bits;
      // The bit pattern is compared because -0.0 == 0.0 holds in C++, which would drop the sign.
      std::memcpy(&bits, v, sizeof bits);
      return bits == 0;  // -0.0 is not the default and is written
    }
    case Type::String:
    case Type::Bytes:
      return as<std::string>(v).empty();
    case Type::Map:
      return as<StringMap>(v).empty();
    // A message has presence of its own, so its absence is decided by its container and not by its
    // contents.
    case Type::Message:
      return false;
  }
  return true;
}

// The value behind an optional scalar member, or null when absent.
const void* optional_scalar(const FieldDesc& f, const void* p) {
  // The std::optional type must match the member exactly, so wire types sharing a C++ type share a
  // case. Enumerations, maps and messages have no case here and yield null; messages go through
  // OptionalOps instead.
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

// Decoding counterpart of optional_scalar: makes the member present, default-constructed if it was
// absent, and returns where the value goes. An existing value is kept until the read overwrites
// it.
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

// Calls fn(const std::vector<T>&) for a repeated number field.
template <class Fn>
decltype(auto) with_numbers(const FieldDesc& f, const void* p, Fn&& fn) {
  // The default case covers Uint64 and Fixed64, which share std::vector<uint64_t>. The callback is
  // instantiated for each element type, so it has to return the same type for all of them.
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

// Takes the 64-bit form made by number_bits, so signed values arrive already sign-extended and are
// measured as they will be written.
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

// Brings any packed element into the one 64-bit form that Writer::varint and Writer::fixed accept:
// a double as its raw bits, a signed number sign-extended, an unsigned one zero-extended.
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

// Called once in the length pass and again in write_field, because packed lengths are not kept in
// SizeCache; that holds nested messages only.
std::size_t packed_body_len(const FieldDesc& f, const void* p) {
  return with_numbers(f, p, [&](const auto& vec) {
    std::size_t n = 0;
    for (auto v : vec) n += number_len(f, number_bits(f, v));
    return n;
  });
}

// Body of one map entry, whose key is field 1 and value field 2, each with a one-byte key. Empty
// strings are omitted, so "a" to "" takes 1 + 1 + 1 = 3 bytes and an entry with both empty has a
// body of 0.
std::size_t map_entry_len(const std::string& k, const std::string& v) {
  std::size_t n = 0;
  if (!k.empty()) n += 1 + varint_len(k.size()) + k.size();
  if (!v.empty()) n += 1 + varint_len(v.size()) + v.size();
  return n;
}

// Bytes of one field with its keys, or 0 when nothing is written. Its branches mirror write_field
// and must visit nested messages in the same order; a change to one needs the same change in the
// other.
std::size_t field_len(const FieldDesc& f, const void* msg, SizeCache* cache) {
  const void* p = f.member(const_cast<void*>(msg));
  const std::size_t key = key_len(f.number);
  switch (f.card) {
    case Card::Plain:
      if (f.type == Type::Map) {
        std::size_t n = 0;
        for (const auto& [k, v] : as<StringMap>(p)) {
          std::size_t e = map_entry_len(k, v);
          // An entry with an empty body still costs its key and a zero length byte, so the entry
          // count survives the round trip.
          n += key + varint_len(e) + e;
        }
        return n;
      }
      return is_default(f, p) ? 0 : key + value_len(f, p, cache);
    case Card::Optional: {
      const void* v;
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const OptionalOps*>(f.ops);
        v = ops->has(p) ? ops->get(p) : nullptr;
      } else {
        v = optional_scalar(f, p);
      }
      return v ? key + value_len(f, v, cache) : 0;
    }
    case Card::Repeated: {
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const VectorOps*>(f.ops);
        std::size_t count = ops->size(p);
        // Each element repeats the key, and even an empty message adds its one-byte length, so
        // default elements are not lost.
        std::size_t n = count * key;
        for (std::size_t i = 0; i < count; ++i) n += value_len(f, ops->at(p, i), cache);
        return n;
      }
      if (f.type == Type::String || f.type == Type::Bytes) {
        std::size_t n = 0;
        for (const auto& s : as<std::vector<std::string>>(p)) n += key + varint_len(s.size()) + s.size();
        return n;
      }
      std::size_t body = packed_body_len(f, p);
      // Each number takes at least one byte, so a body of 0 means an empty list, which is left out
      // entirely.
      return body == 0 ? 0 : key + varint_len(body) + body;
    }
    case Card::Oneof: {
      const auto* ops = static_cast<const VariantOps*>(f.ops);
      // Every member of a oneof has its own table entry on the same variant; get returns null for
      // all but the active one, so at most one of them is counted.
      const void* v = ops->get(p, f.slot);
      return v ? key + value_len(f, v, cache) : 0;
    }
  }
  return 0;
}

std::size_t message_len(const MessageDesc& desc, const void* msg, SizeCache* cache) {
  std::size_t n = 0;
  for (const auto& f : desc.fields) n += field_len(f, msg, cache);
  return n;
}

// ---------------------------------------------------------------------------
// Writing into a buffer sized by the length pass.

struct Writer {
  // Next byte to write. There is no end pointer: the caller must provide exactly as much room as
  // the length pass measured from the same, unchanged message.
  char* p;
  SizeCache* cache;

  void byte(std::uint8_t b) { *p++ = static_cast<char>(b); }
  // Seven bits per byte, lowest group first, with the high bit set on all but the last: 300
  // becomes AC 02. Zero skips the loop and is written as one byte.
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<char>(v | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
  }
  void key(std::uint32_t number, std::uint32_t wt) { varint((std::uint64_t{number} << 3) | wt); }
  void bytes(const std::string& s) {
    varint(s.size());
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
  // Lowest byte first by shifting, so the output does not depend on the byte order of the machine.
  void fixed(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) *p++ = static_cast<char>(v >> (8 * i));
  }
};

void write_message(const MessageDesc& desc, const void* msg, Writer& w);

void write_value(const FieldDesc& f, const void* v, Writer& w) {
  switch (f.type) {
    case Type::Uint64:
      w.varint(as<std::uint64_t>(v));
      break;
    case Type::Uint32:
      w.varint(as<std::uint32_t>(v));
      break;
    case Type::Int32:
      w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(as<std::int32_t>(v))));
      break;
    case Type::Enum:
      w.varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(load_enum(v))));
      break;
    case Type::Int64:
      w.varint(static_cast<std::uint64_t>(as<std::int64_t>(v)));
      break;
    case Type::Bool:
      w.byte(as<bool>(v) ? 1 : 0);
      break;
    case Type::Fixed64:
      w.fixed(as<std::uint64_t>(v), 8);
      break;
    case Type::Double: {
      std::uint64_t bits;
      std::memcpy(&bits, v, sizeof bits);
      w.fixed(bits, 8);
      break;
    }
    case Type::Fixed32:
      w.fixed(as<std::uint32_t>(v), 4);
      break;
    case Type::String:
    case Type::Bytes:
      w.bytes(as<std::string>(v));
      break;
    case Type::Message: {
      // The slot is taken and next advanced before the body is written, so the children find their
      // own lengths in the slots that follow.
      std::size_t n = w.cache->sizes[w.cache->next++];
      w.varint(n);
      write_message(f.message(), v, w);
      break;
    }
    case Type::Map:
      break;
  }
}

void write_field(const FieldDesc& f, const void* msg, Writer& w) {
  const void* p = f.member(const_cast<void*>(msg));
  const std::uint32_t wt = wire_type_of(f.type);
  switch (f.card) {
    case Card::Plain:
      if (f.type == Type::Map) {
        for (const auto& [k, v] : as<StringMap>(p)) {
          w.key(f.number, kLengthDelimited);
          w.varint(map_entry_len(k, v));
          if (!k.empty()) {
            // Key of field 1, length-delimited: 1 << 3 | 2 = 0x0A. The value's key below is 2 << 3
            // | 2 = 0x12.
            w.byte(0x0A);
            w.bytes(k);
          }
          if (!v.empty()) {
            w.byte(0x12);
            w.bytes(v);
          }
        }
        return;
      }
      if (!is_default(f, p)) {
        w.key(f.number, wt);
        write_value(f, p, w);
      }
      return;
    case Card::Optional: {
      const void* v;
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const OptionalOps*>(f.ops);
        v = ops->has(p) ? ops->get(p) : nullptr;
      } else {
        v = optional_scalar(f, p);
      }
      // Presence alone decides, so an optional holding 0 or an empty string is written, unlike a
      // plain field.
      if (v) {
        w.key(f.number, wt);
        write_value(f, v, w);
      }
      return;
    }
    case Card::Repeated: {
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const VectorOps*>(f.ops);
        std::size_t count = ops->size(p);
        for (std::size_t i = 0; i < count; ++i) {
          w.key(f.number, kLengthDelimited);
          write_value(f, ops->at(p, i), w);
        }
        return;
      }
      if (f.type == Type::String || f.type == Type::Bytes) {
        for (const auto& s : as<std::vector<std::string>>(p)) {
          w.key(f.number, kLengthDelimited);
          w.bytes(s);
        }
        return;
      }
      std::size_t body = packed_body_len(f, p);
      if (body == 0) return;
      w.key(f.number, kLengthDelimited);
      w.varint(body);
      with_numbers(f, p, [&](const auto& vec) {
        for (auto v : vec) {
          std::uint64_t bits = number_bits(f, v);
          // The element's width follows the field type and must match number_len, which measured
          // the body whose length has just been written.
          if (f.type == Type::Fixed64 || f.type == Type::Double) {
            w.fixed(bits, 8);
          } else if (f.type == Type::Fixed32) {
            w.fixed(bits, 4);
          } else {
            w.varint(bits);
          }
        }
      });
      return;
    }
    case Card::Oneof: {
      const auto* ops = static_cast<const VariantOps*>(f.ops);
      if (const void* v = ops->get(p, f.slot)) {
        w.key(f.number, wt);
        write_value(f, v, w);
      }
      return;
    }
  }
}

// Fields go out in table order, so a table in ascending number gives output in ascending number.
void write_message(const MessageDesc& desc, const void* msg, Writer& w) {
  for (const auto& f : desc.fields) write_field(f, msg, w);
}

// ---------------------------------------------------------------------------
// Reading

// Rejects what Rust's str::from_utf8 rejects: overlong forms, surrogates, code
// points above U+10FFFF and truncated sequences.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, s + i, 8);
      // The mask picks the top bit of each byte; if any is set, the block holds a non-ASCII byte
      // and the checks below step through it one character at a time.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // True when the byte k places on exists and has the form 10xxxxxx; the range check makes a
    // sequence cut off by the end of the string fail.
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    // C0 and C1 are absent because they could only start overlong forms of ASCII; they end in the
    // final return false, as do stray continuation bytes and F5 upwards.
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (i + 1 >= n) return false;
      unsigned char c1 = s[i + 1];
      // After E0 a second byte below A0 would encode something under U+0800, which fits in two
      // bytes. After ED a second byte above 9F would give the surrogates U+D800 to U+DFFF.
      if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return false;
      if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return false;
      if ((c1 & 0xC0) != 0x80 || !cont(2)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (i + 1 >= n) return false;
      unsigned char c1 = s[i + 1];
      // After F0 a second byte below 90 would encode something under U+10000, which fits in three
      // bytes. After F4 a second byte above 8F would pass U+10FFFF.
      if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return false;
      if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return false;
      if ((c1 & 0xC0) != 0x80 || !cont(2) || !cont(3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Cursor over the whole input. end is the end of that input, not of the nested body being read;
// body ends are passed around as stop and compared afterwards. Methods return false on failure
// with the reason in *err, and callers must stop then, as p may already have moved.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
  DecodeError* err;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // Replaces *err with a fresh error that has an empty path. It therefore has to run before any
  // frame is pushed, which holds because frames are added only while the failure travels outwards.
  bool fail(std::string description) {
    *err = DecodeError(std::move(description));
    return false;
  }

  bool varint(std::uint64_t& out) {
    // Values below 128 take a single byte, which covers the keys of fields 1 to 15 and many
    // lengths.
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
        // The tenth byte is shifted by 63, leaving room for one bit; 2 or more would overflow 64
        // bits. A tenth byte with the high bit set leaves the loop and fails below.
        if (i == 9 && b >= 0x02) return fail("invalid varint");
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  // Splits a key into number and wire type: 0x12 is 18, so type 18 & 7 = 2 and number 18 >> 3 = 2.
  // Number 0 is refused here, and find_field relies on that when it subtracts 1.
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
    // Compared as 64 bits before narrowing, so a huge length cannot wrap, and callers may add n to
    // p without passing end.
    if (len > remaining()) return fail("buffer underflow");
    n = static_cast<std::size_t>(len);
    return true;
  }

  bool fixed(std::uint64_t& out, int n) {
    if (remaining() < static_cast<std::size_t>(n)) return fail("buffer underflow");
    out = 0;
    // Each byte is widened before the shift; as an int, a shift of 32 or more would be undefined.
    for (int i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    p += n;
    return true;
  }

  bool string(std::string& out, bool check_utf8) {
    std::size_t n = 0;
    if (!length(n)) return false;
    // Checked before the assignment, so a rejected string leaves out as it was. Bytes fields pass
    // false and accept any content.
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

// Steps over the value of an unknown field whose key has been read. The budget is tested even for
// scalars, so an unknown field at the deepest permitted level fails, while a known scalar there is
// still read.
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
      for (;;) {
        std::uint32_t inner_number = 0, inner_wt = 0;
        if (!r.key(inner_number, inner_wt)) return false;
        if (inner_wt == kEndGroup) {
          // A group has no length and ends only at an end key carrying its own number, so groups
          // must close in the order they were opened.
          if (inner_number != number) return r.fail("unexpected end group tag");
          break;
        }
        if (!skip_field(r, inner_wt, inner_number, budget - 1)) return false;
      }
      break;
    default:  // an end-group key outside a group
      return r.fail("unexpected end group tag");
  }
  // Shared by the fixed and length-delimited cases; for varints and groups len is still 0 and the
  // cursor stays put. The test precedes the addition so that p never passes end.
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
  // The wire type is tested before the budget, so a field with both problems reports the wire
  // type.
  if (!check_wire_type(r, kLengthDelimited, wt)) return false;
  if (budget == 0) return r.fail("recursion limit reached");
  std::size_t n = 0;
  if (!r.length(n)) return false;
  const unsigned char* stop = r.p + n;
  if (!merge_fields(desc, msg, r, stop, budget - 1)) return false;
  // merge_fields stops once the cursor reaches or passes stop, so a difference here means the last
  // field ran over the body's end.
  if (r.p != stop) return r.fail("delimited length exceeded");
  return true;
}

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
  // The types left over are varints and share one read; the second switch only narrows the result.
  if (!r.varint(raw)) return false;
  switch (f.type) {
    case Type::Uint64:
      as<std::uint64_t>(v) = raw;
      break;
    case Type::Uint32:
      // Keeps the low 32 bits and ignores the rest, so 2^32 + 5 is read as 5 and not rejected.
      as<std::uint32_t>(v) = static_cast<std::uint32_t>(raw);
      break;
    case Type::Int32:
      // Undoes the sign extension of the encoder: -1 arrives as 64 one bits, is cut to 0xFFFFFFFF
      // and becomes -1 again.
      as<std::int32_t>(v) = static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
      break;
    case Type::Enum: {
      // No list of known enumerators is consulted; an unknown number is stored as it came, so it
      // survives being encoded again.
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
  // Messages merge into what v already holds, while strings and numbers overwrite it.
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

bool read_map_entry(StringMap& map, Reader& r, std::uint32_t wt, int budget) {
  if (!check_wire_type(r, kLengthDelimited, wt)) return false;
  if (budget == 0) return r.fail("recursion limit reached");
  std::size_t n = 0;
  if (!r.length(n)) return false;
  const unsigned char* stop = r.p + n;
  // Either part may be missing from the entry and then stays empty, matching the encoder, which
  // omits empty strings. If a part occurs twice, the later one wins.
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
  // A repeated key replaces the earlier value. The map is touched only after the whole entry has
  // been read, so a broken entry adds nothing.
  map.insert_or_assign(std::move(key), std::move(value));
  return true;
}

// Accepts a packed run and also single elements under their own wire type, and both append. A
// sender may mix the forms, or split a list over several packed runs.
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
      // An element is read against the whole input, so the last one can cross the end of the run;
      // this catches it.
      if (r.p != stop) return r.fail("delimited length exceeded");
      return true;
    }
    if (!check_wire_type(r, wire_type_of(f.type), wt)) return false;
    return read_into(vec);
  };
  switch (f.type) {
    case Type::Uint32:
    case Type::Fixed32:
      return run(as<std::vector<std::uint32_t>>(p));
    case Type::Int32:
      return run(as<std::vector<std::int32_t>>(p));
    case Type::Int64:
      return run(as<std::vector<std::int64_t>>(p));
    case Type::Double:
      return run(as<std::vector<double>>(p));
    default:
      return run(as<std::vector<std::uint64_t>>(p));
  }
}

// Reads one occurrence of a field into its member. Cardinality decides whether the target is
// reused, created, appended or switched; the value itself is then read by the shared helpers.
bool merge_field(const FieldDesc& f, void* msg, Reader& r, std::uint32_t wt, int budget) {
  void* p = f.member(msg);
  switch (f.card) {
    case Card::Plain:
      if (f.type == Type::Map) return read_map_entry(as<StringMap>(p), r, wt, budget);
      return read_value(f, p, r, wt, budget);
    case Card::Optional: {
      // The member becomes present before its value is read, so a failed read can leave a default
      // value behind; this is one reason a failed merge must be dropped.
      void* v = f.type == Type::Message ? static_cast<const OptionalOps*>(f.ops)->ensure(p)
                                        : optional_scalar_ensure(f, p);
      return read_value(f, v, r, wt, budget);
    }
    case Card::Repeated: {
      if (f.type == Type::Message) {
        const auto* ops = static_cast<const VectorOps*>(f.ops);
        // Tested before the append so that a mismatch does not create an element. merge_nested
        // tests again, harmlessly.
        if (!check_wire_type(r, kLengthDelimited, wt)) return false;
        void* element = ops->append(p);
        if (!read_value(f, element, r, wt, budget)) {
          // Removes only the element that failed; those read earlier stay in the list.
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
      // A message member that is already active is merged into. Switching to another member
      // destroys the old one, so the last member on the wire wins.
      void* v = ops->index(p) == f.slot ? const_cast<void*>(ops->get(p, f.slot))
                                        : ops->reset_to(p, f.slot);
      return read_value(f, v, r, wt, budget);
    }
  }
  return false;
}

// Tries the slot a dense table would use first: number 3 is looked up at index 2. If a gap in the
// numbers has shifted the entries, the scan below takes over.
const FieldDesc* find_field(const MessageDesc& desc, std::uint32_t number) {
  const auto& fields = desc.fields;
  // Tables are sorted and mostly dense from 1.
  if (number - 1 < fields.size() && fields[number - 1].number == number) return &fields[number - 1];
  for (const auto& f : fields) {
    if (f.number == number) return &f;
    // Relies on the ascending order of the table; an entry listed out of order could be missed
    // here and its data skipped as unknown.
    if (f.number > number) break;
  }
  return nullptr;
}

std::string_view reported_name(const FieldDesc& f) {
  // An error in a oneof member is reported under the oneof's name, so the text does not tell which
  // member failed.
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
      // Unknown fields are dropped, not kept, so decoding and encoding again loses them.
      if (!skip_field(r, wt, number, budget)) return false;
      continue;
    }
    if (!merge_field(*f, msg, r, wt, budget)) {
      // Each level adds its frame while returning, which yields the innermost-first order. A bad
      // key or a failed skip adds none at its own level, since no known field is involved.
      r.err->push(desc.name, reported_name(*f));
      return false;
    }
  }
  return true;
}

}  // namespace

std::size_t encoded_len(const MessageDesc& desc, const void* msg) {
  return message_len(desc, msg, nullptr);
}

namespace {
// Measures msg (recording nested lengths) and returns its size.
std::size_t measure(const MessageDesc& desc, const void* msg, SizeCache& cache) {
  return message_len(desc, msg, &cache);
}
}  // namespace

void encode_append(const MessageDesc& desc, const void* msg, std::string& out) {
  SizeCache cache;
  // The message must not change between this pass and write_message: the buffer size and the
  // nested lengths both come from here.
  std::size_t n = measure(desc, msg, cache);
  std::size_t base = out.size();
  out.resize(base + n);
  Writer w{out.data() + base, &cache};
  write_message(desc, msg, w);
}

std::expected<std::size_t, EncodeError> encode_into(const MessageDesc& desc, const void* msg,
                                                    std::span<char> out) {
  SizeCache cache;
  std::size_t n = measure(desc, msg, cache);
  // Checked before a Writer exists, so a short buffer stays untouched and the caller learns the
  // exact size needed for a retry.
  if (n > out.size()) return std::unexpected(EncodeError{n, out.size()});
  Writer w{out.data(), &cache};
  write_message(desc, msg, w);
  return n;
}

std::optional<DecodeError> merge(const MessageDesc& desc, void* msg, std::string_view bytes) {
  DecodeError err;
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  Reader r{begin, begin + bytes.size(), &err};
  // At the top level stop equals the end of the input, so no overrun check is needed afterwards.
  // Empty input skips the loop and succeeds, leaving msg unchanged.
  if (!merge_fields(desc, msg, r, r.end, kRecursionLimit)) return err;
  return std::nullopt;
}

}  // namespace wire
}  // namespace qor::protocol
