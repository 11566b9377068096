// A message defined outside the control package with its own field table, using
// the wire types the control messages do not (bytes, fixed64, double, int64 oneof
// members): the pattern other modules follow to define their messages.

#include <gtest/gtest.h>

#include "proto/codec.hpp"
#include "proto/wire.hpp"
#include "tests/proto/hex.hpp"

namespace example {

struct Attribute {
  std::string key;
  // Oneof `value`: string_value (2), int_value (3), double_value (4), bool_value (5).
  std::variant<std::monostate, std::string, std::int64_t, double, bool> value;
  bool operator==(const Attribute&) const = default;
};
QOR_PROTO_MESSAGE(Attribute);

struct Span {
  std::string trace_id;                    // bytes
  std::uint64_t start_time_unix_nano = 0;  // fixed64
  std::uint32_t flags = 0;                 // fixed32
  std::vector<Attribute> attributes;
  double sample_ratio = 0;
  std::vector<std::int64_t> counts;
  std::optional<std::int64_t> parent;
  bool operator==(const Span&) const = default;
};
QOR_PROTO_MESSAGE(Span);

namespace w = qor::proto::wire;

QOR_PROTO_MESSAGE(Attribute) {
  static const w::FieldDesc fields[] = {
      w::field<&Attribute::key>(1, "key"),
      w::oneof_field<&Attribute::value, 1>(2, "value", "string_value"),
      w::oneof_field<&Attribute::value, 2>(3, "value", "int_value"),
      w::oneof_field<&Attribute::value, 3>(4, "value", "double_value"),
      w::oneof_field<&Attribute::value, 4>(5, "value", "bool_value"),
  };
  static const w::MessageDesc desc{"Attribute", fields};
  return desc;
}

QOR_PROTO_MESSAGE(Span) {
  static const w::FieldDesc fields[] = {
      w::field<&Span::trace_id>(1, "trace_id", w::Type::Bytes),
      w::field<&Span::start_time_unix_nano>(2, "start_time_unix_nano", w::Type::Fixed64),
      w::field<&Span::flags>(3, "flags", w::Type::Fixed32),
      w::field<&Span::attributes>(4, "attributes"),
      w::field<&Span::sample_ratio>(5, "sample_ratio"),
      w::field<&Span::counts>(6, "counts"),
      w::field<&Span::parent>(7, "parent"),
  };
  static const w::MessageDesc desc{"Span", fields};
  return desc;
}

}  // namespace example

namespace {

using qor::proto::testing::hex;
using qor::proto::testing::unhex;

TEST(ExternalMessage, EncodesEveryWireTypeAndReadsItBack) {
  example::Span span;
  span.trace_id = std::string("\x00\xff", 2);  // bytes are not UTF-8 checked
  span.start_time_unix_nano = 0x0102030405060708ULL;
  span.flags = 0x01000000;
  span.attributes.push_back({"a", std::int64_t{-1}});
  span.attributes.push_back({"b", 1.5});
  span.attributes.push_back({"c", false});
  span.sample_ratio = -0.0;  // not the default: written
  span.counts = {1, -2};
  span.parent = 0;
  std::string expected =
      "0A 02 00 FF "                                      // trace_id
      "11 08 07 06 05 04 03 02 01 "                       // fixed64
      "1D 00 00 00 01 "                                   // fixed32
      "22 0E 0A 01 61 18 FF FF FF FF FF FF FF FF FF 01 "  // int oneof member
      "22 0C 0A 01 62 21 00 00 00 00 00 00 F8 3F "        // double member
      "22 05 0A 01 63 28 00 "                             // bool member false, still written
      "29 00 00 00 00 00 00 00 80 "                       // -0.0
      "32 0B 01 FE FF FF FF FF FF FF FF FF 01 "           // packed int64
      "38 00";                                            // optional present 0
  std::string bytes = qor::proto::encode(span);
  EXPECT_EQ(hex(bytes), hex(unhex(expected)));
  EXPECT_EQ(qor::proto::encoded_len(span), bytes.size());
  auto back = qor::proto::decode<example::Span>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_TRUE(*back == span);

  // Wrong wire type on a fixed field names the external message.
  auto bad = qor::proto::decode<example::Span>(unhex("10 01"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "failed to decode Protobuf message: Span.start_time_unix_nano: invalid wire type: "
            "Varint (expected SixtyFourBit)");
  auto short_fixed = qor::proto::decode<example::Span>(unhex("1D 00 00"));
  ASSERT_FALSE(short_fixed.has_value());
  EXPECT_EQ(short_fixed.error().display(),
            "failed to decode Protobuf message: Span.flags: buffer underflow");
}

}  // namespace
