// The exec-daemon request head, byte for byte: request line, the fixed
// fields in their order, and the refusals that make a request unbuildable.

#include "ingress/files/execd_request.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qor::ingress::files {
namespace {

constexpr std::string_view kToken = "execd-token-0123456789";
constexpr std::string_view kTrace = "0b4c2e52-8a7f-4d0c-9e1a-3f5b6c7d8e9f";

TEST(ExecdRequestHead, WritesTheFixedFieldsInOrder) {
  const std::string fixed =
      "host: execd.internal\r\nx-auth: execd-token-0123456789\r\n"
      "x-trace-id: 0b4c2e52-8a7f-4d0c-9e1a-3f5b6c7d8e9f\r\n"
      "connection: keep-alive\r\ncontent-type: application/json\r\n";
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string method;
    std::string target;
    std::size_t body = 0;
    std::optional<ByteRange> range;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"GET", "/download?path=%2Fwork%2Fa.bin&type=file", 0, ByteRange{0, 65535, 70000},
       "GET /download?path=%2Fwork%2Fa.bin&type=file HTTP/1.1\r\n" + fixed +
           "content-length: 0\r\nrange: bytes=0-65535\r\n\r\n"},
      // The largest offsets print whole.
      {"GET", "/download?path=%2Fx&type=file", 0, ByteRange{kMax - 1, kMax, kMax},
       "GET /download?path=%2Fx&type=file HTTP/1.1\r\n" + fixed +
           "content-length: 0\r\nrange: bytes=18446744073709551614-18446744073709551615\r\n\r\n"},
      {"POST", "/invoke", 57, std::nullopt,
       "POST /invoke HTTP/1.1\r\n" + fixed + "content-length: 57\r\n\r\n"},
      {"GET", "/download?path=%2Fsecret&type=file", 0, std::nullopt,
       "GET /download?path=%2Fsecret&type=file HTTP/1.1\r\n" + fixed + "content-length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto head = execd_request_head(kToken, c.method, c.target, kTrace, c.body, c.range);
    ASSERT_TRUE(head.has_value()) << c.target;
    EXPECT_EQ(*head, c.expected);
  }
}

TEST(ExecdRequestHead, RefusesWhatCannotGoOnTheWire) {
  struct Case {
    std::string method;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"FETCH", "/invoke"},            // no HTTP method
      {"get", "/invoke"},              // methods are case-sensitive
      {"GET", ""},                     // no target
      {"GET", "download?path=x"},      // not an absolute path
      {"GET", "/a b"},                 // a blank
      {"GET", "/a\r\nx-auth: other"},  // a second field smuggled in
      {"GET", std::string("/a\0b", 4)},
      {"GET", "/a\x7F"},
      {"GET", "/caf\xC3\xA9"},  // not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(execd_request_head(kToken, c.method, c.target, kTrace, 0, std::nullopt), std::nullopt)
        << c.method << " " << c.target;
  }
}

}  // namespace
}  // namespace qor::ingress::files
