/*
 * Exercises the two target parsers through their public functions: the URN parser with its
 * encoder, and the SSH user name parser built around the same targets. Both parsers return either
 * a value or an error text, and the tests compare that text exactly, so wording and order of
 * checks are part of what is pinned here. Inputs travel from percent-encoded text to a target and,
 * in the round trips, back again. The SSH tests add options, double encoding and the byte limits
 * of the two user name forms.
 */
#include "agent/api/target.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qor::agent_api::target {
namespace {

constexpr const char* kUrn = "target must be an QOR instance, template or binding URN";
// One text covers three refusals, so a test that expects it can't tell an empty segment from an
// oversized one or a control character. A segment holding just a space ("%20") also counts as
// empty.
constexpr const char* kSegment =
    "target segment must be nonempty, at most 512 bytes and contain no control characters";
constexpr const char* kSelect = "SSH username must select instance or target";
constexpr const char* kOption = "invalid or duplicate SSH route option";

// Folds both outcomes into one string: a parse that succeeds yields "<ok>", which matches no error
// text. An input accepted by mistake therefore shows up as a readable mismatch instead of an
// access to a missing error.
std::string failure(std::string_view text) {
  auto r = parse_target(text);
  return r ? std::string("<ok>") : r.error();
}

std::string ssh_failure(std::string_view text) {
  auto r = parse_ssh_route(text);
  return r ? std::string("<ok>") : r.error();
}

TEST(TargetUrn, ParsesEachVariant) {
  EXPECT_EQ(parse_target("urn:qor:instance:abc"), Target(Instance{"abc"}));
  // The text is split at ":" before its segments are decoded, so "a%3Ab" stays one segment and
  // becomes "a:b".
  EXPECT_EQ(parse_target("urn:qor:template:a%3Ab:1.0"), Target(TemplateTarget{"a:b", "1.0"}));
  EXPECT_EQ(parse_target("urn:qor:binding:t:v:b"), Target(BindingTarget{"t", "v", "b"}));
  // "+" is literal here and doesn't decode to a space, unlike in form encoding.
  EXPECT_EQ(parse_target("urn:qor:instance:a+b"), Target(Instance{"a+b"}));
}

TEST(TargetUrn, RefusalsCarryTheirTexts) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"URN:qor:instance:abc", kUrn},
      {"urn:Qor:instance:abc", kUrn},
      {"urn:qor:instance", kUrn},
      {"urn:qor:binding:t:v", kUrn},       // five segments: not a template
      {"urn:qor:template:t:v:b", kUrn},    // six segments: not a binding
      {"urn:qor:instance:a:b:c:d", kUrn},  // seven segments
      {"urn:qor:instance:%zz", "invalid percent escape"},
      {"urn:qor:instance:abc%4", "invalid percent escape"},
      {"urn:qor:instance:abc%", "invalid percent escape"},
      {"urn:qor:instance:%C3", "target must be valid UTF-8"},
      {"urn:qor:instance:", kSegment},
      {"urn:qor:instance:%20", kSegment},
      {"urn:qor:instance:%0A", kSegment},
      // The first failing segment wins.
      {"urn:qor:binding:%zz:%C3:", "invalid percent escape"},
      {"urn:qor:binding:ok:%C3:%zz", "target must be valid UTF-8"},
  };
  // The input is printed on failure, since many rows share one message.
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(TargetUrn, EncodingAndRoundTrips) {
  EXPECT_EQ(encode("a b+c"), "a%20b%2Bc");
  // Letters, digits and "*-._" pass through; "~" doesn't, although many URL encoders leave it
  // alone.
  EXPECT_EQ(encode("AZaz09*-._~/:%"), "AZaz09*-._%7E%2F%3A%25");
  EXPECT_EQ(encode("\xC3\xA9"), "%C3%A9");
  // These values hold the characters that could break the format: the separator, the escape sign
  // itself, a space, "+" and multibyte UTF-8. The 512-byte id sits exactly on the segment limit.
  const Target targets[] = {
      Instance{"i-1"},
      TemplateTarget{"a:b", "1.0"},
      BindingTarget{"tmpl with space", "v+1", "id/%:~"},
      BindingTarget{"\xC3\xA9t\xC3\xA9", "1", std::string(512, 'x')},
  };
  for (const auto& t : targets) {
    const auto text = to_string(t);
    EXPECT_EQ(parse_target(text), t) << text;
  }
  EXPECT_EQ(to_string(TemplateTarget{"a:b", "1.0"}), "urn:qor:template:a%3Ab:1.0");
}

TEST(SshRoute, InstanceAndTargetForms) {
  auto r = parse_ssh_route("vq:instance:i-1:port=2222:trace=abc");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->target, Target(Instance{"i-1"}));
  EXPECT_EQ(r->port, 2222);
  EXPECT_EQ(r->trace, "abc");

  // Without options the fields must be empty, not zero or an empty string, so a caller can tell
  // "not given" from a given value.
  r = parse_ssh_route("vq:instance:i-1");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->port);
  EXPECT_FALSE(r->trace);

  // The whole URN is one field of the user name. Its own colons are written as "%3A", so the outer
  // split leaves it in one piece.
  r = parse_ssh_route("qor:target:urn%3Aqor%3Abinding%3At%3Av%3Ab:port=22");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->target, Target(BindingTarget{"t", "v", "b"}));
  EXPECT_EQ(r->port, 22);

  // Options are percent-encoded as a whole.
  r = parse_ssh_route("vq:instance:i-1:port%3D%2B22:trace%3Da%3Ab");
  ASSERT_TRUE(r) << r.error();
  // The field "port%3D%2B22" decodes to "port=+22" and is then split at "=". Decoding after the
  // split at ":" is also what lets the trace keep its colon.
  EXPECT_EQ(r->port, 22);
  EXPECT_EQ(r->trace, "a:b");
}

TEST(SshRoute, UrnFieldsAreDecodedTwice) {
  // A "%" inside a URN field travels as "%2525" in the user name.
  const Target target = BindingTarget{"t%1", "v:2", "b c"};
  // to_string escapes the field "t%1" as "t%251", and the outer encode turns that into "t%25251",
  // where the search finds "%2525". Parsing has to undo both layers in the reverse order.
  const std::string user = "qor:target:" + encode(to_string(target));
  EXPECT_NE(user.find("%2525"), std::string::npos) << user;
  auto r = parse_ssh_route(user);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->target, target);
  // Decoded only once, the same field is a bad escape.
  EXPECT_EQ(ssh_failure("qor:target:urn%3Aqor%3Ainstance%3A%25zz"), "invalid percent escape");
  // The target parser's own failures pass through unchanged.
  EXPECT_EQ(ssh_failure("qor:target:urn%3Aqor%3Abinding%3At%3Av"), kUrn);
}

TEST(SshRoute, Ports) {
  // "port=%2022" decodes to a space before the digits, and the last value is too large for 64
  // bits. Both must end in the same refusal as a port that is merely out of range.
  for (const char* bad : {"port=0", "port=65536", "port=-1", "port=", "port=+", "port=++1",
                          "port=1a", "port=%2022", "port=99999999999999999999"}) {
    EXPECT_EQ(ssh_failure(std::string("vq:instance:i:") + bad), "invalid SSH port") << bad;
  }
  // One leading "+" and leading zeros are accepted, and "0022" is read as decimal 22, not as octal
  // 18.
  for (auto [text, port] :
       {std::pair{"port=+22", 22}, {"port=65535", 65535}, {"port=1", 1}, {"port=0022", 22}}) {
    auto r = parse_ssh_route(std::string("vq:instance:i:") + text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->port, port) << text;
  }
}

TEST(SshRoute, RepeatedAndUnknownOptions) {
  const struct {
    const char* user;
    const char* message;
  } cases[] = {
      {"vq:instance:i:port=22:port=23", kOption},
      // A repeat is refused before its value is looked at.
      {"vq:instance:i:port=22:port=0", kOption},
      {"vq:instance:i:trace=a:trace=b", kOption},
      {"vq:instance:i:trace=a:trace=", kOption},
      {"vq:instance:i:foo=1", kOption},
      {"vq:instance:i:Port=22", kOption},
      {"vq:instance:i:port", kOption},
      {"vq:instance:i:", kSegment},  // a trailing ":" is an empty option
      {"vq:instance:i:trace=",
       "SSH trace must be nonempty, at most 512 bytes and contain no "
       "control characters"},
      {"vq:instance:i:trace=%20",
       "SSH trace must be nonempty, at most 512 bytes and contain no "
       "control characters"},
      {"instance:x", kSelect},
      {"vq:target:x", kSelect},
      {"qor:instance:x", kSelect},
      {"", kSelect},
  };
  for (const auto& c : cases) EXPECT_EQ(ssh_failure(c.user), c.message) << c.user;
}

TEST(SshRoute, LengthLimits) {
  // Instance form: the whole name at most 1024 bytes.
  const std::string head = "vq:instance:";
  // 12 + 200 + 7 + 240 = 459 bytes, well inside the limit, so the refusal of the longer name below
  // comes from its length and not its shape.
  const std::string valid = head + std::string(200, 'a') + ":trace=" + std::string(240, 'b');
  ASSERT_TRUE(parse_ssh_route(valid));
  // 1025 bytes: refused as a whole before any field is looked at.
  const std::string over =
      head + std::string(200, 'a') + ":trace=" + std::string(1025 - head.size() - 207, 'b');
  ASSERT_EQ(over.size(), 1025u);
  EXPECT_EQ(ssh_failure(over), kSelect);
  std::string exact = head + "i";
  // The right side is computed before the append, while the name has 13 bytes: 1024 - 13 - 7
  // leaves 1004 trace bytes. That fills the name to the limit and takes the option past 512 bytes.
  exact += ":trace=" + std::string(1024 - exact.size() - 7, 't');
  ASSERT_EQ(exact.size(), 1024u);
  // The length passes; the oversized option then fails the identity rule.
  EXPECT_EQ(ssh_failure(exact), kSegment);

  // Instance id: at most 256 bytes after decoding; the identity rule first.
  EXPECT_EQ(ssh_failure(head + std::string(300, 'a')), "SSH route field exceeds 256 bytes");
  std::string encoded600;
  for (int i = 0; i < 200; ++i) encoded600 += "%41";  // 200 bytes decoded, 600 encoded
  EXPECT_TRUE(parse_ssh_route(head + encoded600));
  EXPECT_EQ(ssh_failure(head + std::string(256, 'a')), "<ok>");
  EXPECT_EQ(ssh_failure(head + std::string(257, 'a')), "SSH route field exceeds 256 bytes");

  // Target form: at most 4096 bytes.
  // A valid target-form name of exactly 2000 bytes.
  std::string user2000 = "qor:target:" +
                         encode("urn:qor:binding:" + std::string(500, 't') + ":" +
                                std::string(500, 'v') + ":" + std::string(500, 'b')) +
                         ":port=22:trace=";
  // The name has 1554 bytes so far, which leaves 446: 148 escapes of three bytes plus two plain
  // ones. The trace decodes to 150 bytes, so its own limit isn't touched.
  const std::size_t rest = 2000 - user2000.size();
  for (std::size_t i = 0; i < rest / 3; ++i) user2000 += "%41";  // 3 bytes, 1 decoded
  user2000 += std::string(rest % 3, 'x');
  ASSERT_EQ(user2000.size(), 2000u);
  auto accepted = parse_ssh_route(user2000);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->port, 22);
  std::string fine2000 = "qor:target:" + encode("urn:qor:template:" + std::string(400, 't') + ":" +
                                                std::string(400, 'v'));
  // This comes to 1052 bytes, more than the instance form allows, and shows that the 1024-byte
  // limit doesn't apply to the target form.
  fine2000 += ":port=22:trace=" + std::string(200, 'x');
  ASSERT_LT(fine2000.size(), 4096u);
  EXPECT_EQ(ssh_failure(fine2000), "<ok>");
  std::string at4096 = "qor:target:" + encode("urn:qor:binding:" + std::string(500, 't') + ":" +
                                              std::string(500, 'v') + ":");
  at4096 += std::string(4096 - at4096.size(), 'b');
  ASSERT_EQ(at4096.size(), 4096u);
  // The padding makes the last URN field far longer than 512 bytes, so this name is refused
  // anyway. What counts is that the reason isn't the length of the name; one byte more and it is.
  EXPECT_NE(ssh_failure(at4096), "SSH route username is too long");
  EXPECT_EQ(ssh_failure(at4096 + "b"), "SSH route username is too long");
}

TEST(SshRoute, InstanceIdOfSixHundredBytesReportsTheIdentityRule) {
  EXPECT_EQ(ssh_failure("vq:instance:" + std::string(600, 'a')), kSegment);
  std::string encoded;
  for (int i = 0; i < 300; ++i) encoded += "%61";
  // 300 escapes take 900 bytes but decode to 300, so the name fits its limit and the 256-byte rule
  // answers. The 600 plain bytes above exceed 512 and meet the identity rule first.
  EXPECT_EQ(ssh_failure("vq:instance:" + encoded), "SSH route field exceeds 256 bytes");
}

}  // namespace
}  // namespace qor::agent_api::target
