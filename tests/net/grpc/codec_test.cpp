/*
 * Checks the conversions between gRPC's wire forms and the program's own types: timeouts, message
 * frames, statuses, base64, metadata and channel options, without opening a connection. Most tests
 * walk a table of inputs and expected results, and stream the row's input or name on failure. The
 * message reader is the stateful part: bytes go in through feed, next is called until it has
 * nothing more to give, and finish then tells whether the body ended between messages.
 */
#include "net/grpc/codec.hpp"

#include <gtest/gtest.h>

#include "net/grpc/channel.hpp"
#include "tests/net/grpc/channel_uri.hpp"
#include "tests/net/grpc/wire.hpp"

namespace grpc = qor::net::grpc;
using grpc::Code;
using namespace std::chrono_literals;

namespace {

// The value is cut, not rounded, to the finest unit that needs at most eight digits. 100s is
// 100000000u, nine digits, so it becomes 100000m; 100'000'000s has nine digits even in seconds,
// and its 1666666.67 minutes become 1666666M. The largest duration needs nine digits in minutes
// and so falls to hours.
TEST(GrpcTimeout, PicksTheMostPreciseUnitThatFitsEightDigits) {
  struct Row {
    std::chrono::nanoseconds in;
    const char* text;
  } rows[] = {
      {0ns, "0n"},
      {99'999'999ns, "99999999n"},
      {100'000'000ns, "100000u"},
      {1s, "1000000u"},
      {99'999'999us, "99999999u"},
      {100s, "100000m"},
      {99'999'999ms + 999us, "99999999m"},
      {100'000s, "100000S"},
      {99'999'999s, "99999999S"},
      {100'000'000s, "1666666M"},
      {std::chrono::hours(2'000'000), "2000000H"},
      {std::chrono::nanoseconds::max(), "2562047H"},
  };
  for (const auto& r : rows) EXPECT_EQ(grpc::format_grpc_timeout(r.in), r.text) << r.in.count();
}

TEST(GrpcTimeout, ParsesOnlyDigitsAndAUnit) {
  EXPECT_EQ(grpc::parse_grpc_timeout("100m"), std::chrono::nanoseconds(100ms));
  EXPECT_EQ(grpc::parse_grpc_timeout("2S"), std::chrono::nanoseconds(2s));
  EXPECT_EQ(grpc::parse_grpc_timeout("3M"), std::chrono::nanoseconds(3min));
  EXPECT_EQ(grpc::parse_grpc_timeout("7u"), std::chrono::nanoseconds(7us));
  // Eight digits of hours exceed what 64-bit nanoseconds can hold (about 2562047 hours), so the
  // result saturates instead of wrapping to a short or negative timeout.
  EXPECT_EQ(grpc::parse_grpc_timeout("99999999H"), std::chrono::nanoseconds::max());
  // The nine-digit row is refused for its length alone: 123456789 seconds would fit the duration
  // type.
  for (const char* bad : {"", "m", "1", "1x", "-1S", "+1S", "123456789S", " 1S", "1.5S"})
    EXPECT_FALSE(grpc::parse_grpc_timeout(bad)) << bad;
}

TEST(Framing, PrefixIsFlagAndBigEndianLengthAndRefusesFourGigabytes) {
  auto f = grpc::frame_message("abc");
  ASSERT_TRUE(f);
  // The explicit length is needed because the prefix starts with zero bytes, which would end a C
  // string at once.
  EXPECT_EQ(*f, std::string("\0\0\0\0\3abc", 8));
  auto p = grpc::frame_prefix(0x01020304);
  EXPECT_EQ(*p, std::string("\0\1\2\3\4", 5));
  // The prefix is made from a length alone, so both sides of the four-byte limit are tested
  // without allocating a message of that size.
  EXPECT_TRUE(grpc::frame_prefix(0xffffffffull));
  auto big = grpc::frame_prefix(0x100000000ull);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, Code::ResourceExhausted);
  EXPECT_EQ(big.error().message,
            "Cannot return body with more than 4GB of data but got 4294967296 bytes");
}

using qor::net::grpc::test::frame;

TEST(MessageReader, ReassemblesMessagesSplitAnywhere) {
  std::string wire = frame("first") + frame("") + frame("third message");
  // The wire is 33 bytes: 10, 5 and 18 for the three frames. Step 1 cuts inside every prefix and
  // body, while step 100 delivers all the messages in one feed, so next must be drained after each
  // feed.
  for (std::size_t step : {1u, 2u, 5u, 7u, 100u}) {
    grpc::MessageReader reader(100, "200 OK");
    std::vector<std::string> got;
    for (std::size_t i = 0; i < wire.size(); i += step) {
      reader.feed(std::string_view(wire).substr(i, step));
      // The result has two layers: an empty outer one means more bytes are needed, and the inner
      // one holds a message or an error. An empty message is therefore still a message and does
      // not end the loop.
      while (auto m = reader.next()) {
        ASSERT_TRUE(*m);
        got.push_back(**m);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third message"})) << step;
    EXPECT_FALSE(reader.finish());
  }
}

TEST(MessageReader, Faults) {
  struct Row {
    const char* name;
    std::string wire;
    std::size_t limit;
    Code code;
    std::string message;
  } rows[] = {
      {"compressed flag", frame("x", 1), 100, Code::Internal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {"other flag", frame("x", 7), 100, Code::Internal,
       "protocol error: received message with invalid compression flag: 7 (valid flags are 0 and "
       "1) while "
       "receiving response with status: 200 OK"},
      {"one byte over the limit", frame("", 0, 101), 100, Code::OutOfRange,
       "Error, decoded message length too large: found 101 bytes, the limit is: 100 bytes"},
  };
  for (const auto& r : rows) {
    grpc::MessageReader reader(r.limit, "200 OK");
    reader.feed(r.wire);
    // The oversized row sends a prefix announcing 101 bytes and no body, so the limit must be
    // applied as soon as the prefix is read, without waiting for the message.
    auto m = reader.next();
    ASSERT_TRUE(m) << r.name;
    ASSERT_FALSE(*m) << r.name;
    EXPECT_EQ(m->error().code, r.code) << r.name;
    EXPECT_EQ(m->error().message, r.message) << r.name;
  }
  // A length equal to the limit is accepted.
  grpc::MessageReader at_limit(3, "200 OK");
  at_limit.feed(frame("abc"));
  auto ok = at_limit.next();
  ASSERT_TRUE(ok && *ok);
  // The body ending inside a prefix or a message.
  for (std::string partial : {frame("abcdef").substr(0, 3), frame("abcdef").substr(0, 8)}) {
    // The cuts leave 3 of the 5 prefix bytes, then the whole prefix with 3 of 6 body bytes. To
    // next, both look like a message still on its way; only finish knows that nothing more will
    // come.
    grpc::MessageReader r(100, "200 OK");
    r.feed(partial);
    EXPECT_FALSE(r.next());
    auto e = r.finish();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, Code::Internal);
    EXPECT_EQ(e->message, "Unexpected EOF decoding stream.");
  }
}

// Appends, so repeated keys stay as separate entries in the order given. Values are C strings and
// end at the first zero byte.
grpc::Metadata map(std::initializer_list<std::pair<const char*, const char*>> entries) {
  grpc::Metadata m;
  for (auto& [k, v] : entries) m.append(k, v);
  return m;
}

// Only the exact decimal text of a known code counts. A leading zero, sign, space or trailing
// letter gives Unknown, as do 17, one past the last code, and a missing key.
TEST(StatusFromMap, CodeTextIsStrict) {
  struct Row {
    const char* value;
    Code code;
  } rows[] = {{"0", Code::Ok},         {"5", Code::NotFound}, {"16", Code::Unauthenticated},
              {"17", Code::Unknown},   {"05", Code::Unknown}, {"00", Code::Unknown},
              {"word", Code::Unknown}, {"", Code::Unknown},   {"-1", Code::Unknown},
              {" 5", Code::Unknown},   {"+5", Code::Unknown}, {"1a", Code::Unknown}};
  for (const auto& r : rows)
    EXPECT_EQ(grpc::status_from_map(map({{"grpc-status", r.value}})).code, r.code) << r.value;
  EXPECT_EQ(grpc::status_from_map(map({})).code, Code::Unknown);
}

TEST(StatusFromMap, MessageDetailsAndMetadata) {
  auto m = map(
      {{"grpc-status", "5"}, {"grpc-message", "no%20such%zzthing%"}, {"x-a", "1"}, {"x-a", "2"}});
  m.append("grpc-status-details-bin", std::string("\x01\x02", 2));
  auto s = grpc::status_from_map(m);
  EXPECT_EQ(s.code, Code::NotFound);
  // %20 is decoded, while the malformed %zz and the lone % at the end stay as they were written.
  EXPECT_EQ(s.message, "no such%zzthing%");
  EXPECT_EQ(s.details, std::string("\x01\x02", 2));
  // The three status keys are taken out of the metadata; repeated custom keys keep both values.
  EXPECT_EQ(s.metadata, map({{"x-a", "1"}, {"x-a", "2"}}));

  struct Bad {
    const char* encoded;
    const char* text;
  } bad[] = {
      {"%FF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok%E2%82", "incomplete utf-8 byte sequence from index 2"},
      {"ab%E2%28%A1", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"%F0%90%28", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"%ED%A0%80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  // A message that is not UTF-8 once decoded loses the sent code 3 as well: the status becomes
  // Unknown and carries the decoding error. In ok%E2%82 the sequence starts at byte 2 and the text
  // ends before its third byte, hence "incomplete"; in %F0%90%28 two bytes are good before the
  // third breaks the sequence.
  for (const auto& b : bad) {
    auto st = grpc::status_from_map(map({{"grpc-status", "3"}, {"grpc-message", b.encoded}}));
    EXPECT_EQ(st.code, Code::Unknown) << b.encoded;
    EXPECT_EQ(st.message, std::string("Error deserializing status message header: ") + b.text)
        << b.encoded;
  }
  auto snowman = grpc::status_from_map(map({{"grpc-status", "3"}, {"grpc-message", "%E2%98%83"}}));
  EXPECT_EQ(snowman.message, "\xE2\x98\x83");
}

TEST(Base64, PaddedAndUnpadded) {
  EXPECT_EQ(grpc::base64_encode("ab"), "YWI=");
  EXPECT_EQ(grpc::base64_encode("ab", false), "YWI");
  for (const char* text : {"YWI=", "YWI", "YWJj", ""})
    EXPECT_TRUE(grpc::base64_decode(text)) << text;
  EXPECT_EQ(*grpc::base64_decode("YWI"), "ab");
  EXPECT_EQ(*grpc::base64_decode("AAEC/w=="), std::string("\0\1\2\xff", 4));
  // One character carries six bits, too few for a byte; the others have padding in the middle, a
  // character outside the alphabet, and more padding than the last group needs.
  for (const char* bad : {"Y", "YW=I", "Y$I=", "YWJ=="})
    EXPECT_FALSE(grpc::base64_decode(bad)) << bad;
}

TEST(HttpMapping, StatusWithoutGrpcStatus) {
  struct Row {
    int http;
    Code code;
  } rows[] = {
      {400, Code::Internal},      {401, Code::Unauthenticated}, {403, Code::PermissionDenied},
      {404, Code::Unimplemented}, {429, Code::Unavailable},     {502, Code::Unavailable},
      {503, Code::Unavailable},   {504, Code::Unavailable},     {500, Code::Unknown},
      {418, Code::Unknown},       {302, Code::Unknown}};
  for (const auto& r : rows) {
    auto s = grpc::status_from_http(r.http);
    EXPECT_EQ(s.code, r.code) << r.http;
    EXPECT_EQ(s.message,
              "grpc-status header missing, mapped from HTTP status code " + std::to_string(r.http));
  }
  EXPECT_TRUE(grpc::status_from_http(200).ok());
}

// The index is the HTTP/2 error code, so the order of the rows matters: 7 (refused stream) is
// Unavailable and 8 (cancel) is Cancelled. Codes past the table are Unknown.
TEST(Http2ErrorMapping, FollowsTheGrpcOverHttp2Table) {
  Code expected[] = {Code::Internal,         Code::Internal,    Code::Internal,
                     Code::Internal,         Code::Internal,    Code::Unknown,
                     Code::Unknown,          Code::Unavailable, Code::Cancelled,
                     Code::Internal,         Code::Internal,    Code::ResourceExhausted,
                     Code::PermissionDenied, Code::Unknown};
  for (std::uint32_t c = 0; c < std::size(expected); ++c)
    EXPECT_EQ(grpc::code_from_h2_error(c), expected[c]) << c;
  EXPECT_EQ(grpc::code_from_h2_error(0x99), Code::Unknown);
}

// Inserting removes both values of "a" before adding one. Merging drops the old "b" once, then
// keeps both trailer values: t2 must not displace t1.
TEST(Metadata, InsertReplacesAndMergeReplacesPerKey) {
  grpc::Metadata m = map({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  m.insert("a", "9");
  EXPECT_EQ(m, map({{"b", "2"}, {"a", "9"}}));
  grpc::Metadata trailers = map({{"b", "t1"}, {"b", "t2"}, {"c", "x"}});
  m.merge_replacing(trailers);
  EXPECT_EQ(m, map({{"a", "9"}, {"b", "t1"}, {"b", "t2"}, {"c", "x"}}));
  EXPECT_EQ(m.remove("b"), 2u);
}

TEST(ChannelOptions, FromEndpointUri) {
  struct Row {
    const char* uri;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* authority;
  } good[] = {
      {"http://10.0.0.5:7443", "http", "10.0.0.5", 7443, "10.0.0.5:7443"},
      {"HTTP://10.0.0.5:7443/", "http", "10.0.0.5", 7443, "10.0.0.5:7443"},
      {"https://coordinator.internal", "https", "coordinator.internal", 443,
       "coordinator.internal"},
      {"http://[::1]:9000", "http", "::1", 9000, "[::1]:9000"},
  };
  // The host loses its IPv6 brackets for connecting, while the authority keeps the text as
  // written: without a port in the URI it has none, although the port field is 443.
  for (const auto& r : good) {
    auto o = grpc::channel_options_from_uri(r.uri);
    ASSERT_TRUE(o) << r.uri;
    EXPECT_EQ(o->scheme, r.scheme);
    EXPECT_EQ(o->host, r.host);
    EXPECT_EQ(o->port, r.port);
    EXPECT_EQ(o->authority, r.authority);
  }
  for (const char* bad :
       {"10.0.0.5:7443", "grpc://h:1", "http://u@h:1", "http://h:1/api", "http://h:1?x=1",
        "http://h:0", "http://h:65536", "http://h:x", "http://", "http://[::1"})
    EXPECT_FALSE(grpc::channel_options_from_uri(bad)) << bad;
}

}  // namespace
