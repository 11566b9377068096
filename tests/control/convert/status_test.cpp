// The plain status value: metadata lookups by key kind and code numbering.

#include "control/convert/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::control::convert {
namespace {

// Stores a repeated key and a binary key, then checks that text_value returns the first of the
// repeats and refuses the -bin key, which get() still finds.
TEST(StatusValue, MetadataLookups) {
  Status s;
  // The explicit length keeps the leading NUL; without it the string would be empty.
  s.metadata.append("qor-node-id-bin", std::string("\x00\xff", 2));
  s.metadata.append("k", "first");
  s.metadata.append("k", "second");
  EXPECT_EQ(s.text_value("k"), "first");
  EXPECT_EQ(s.text_value("missing"), std::nullopt);
  EXPECT_EQ(s.text_value("qor-node-id-bin"), std::nullopt);
  ASSERT_NE(s.metadata.get("qor-node-id-bin"), nullptr);
  EXPECT_EQ(*s.metadata.get("qor-node-id-bin"), std::string("\x00\xff", 2));
  EXPECT_TRUE(is_binary_key("x-bin"));
  EXPECT_FALSE(is_binary_key("x-binary"));
  EXPECT_TRUE(Status{}.ok());
  EXPECT_EQ(to_string(StatusCode::DeadlineExceeded), "DEADLINE_EXCEEDED");
  EXPECT_EQ(net::grpc::status_code_from_number(16), StatusCode::Unauthenticated);
  // 16 is the last code gRPC defines, so 17 and -1 map to nothing.
  EXPECT_EQ(net::grpc::status_code_from_number(17), std::nullopt);
  EXPECT_EQ(net::grpc::status_code_from_number(-1), std::nullopt);
}

}  // namespace
}  // namespace qor::control::convert
