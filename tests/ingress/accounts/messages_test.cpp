/*
 * Checks the text the accounts code reads from and writes to clients, byte for byte, with no
 * server or network involved. Login bodies go through strict readers that either yield a filled
 * request or refuse the whole body. Login and quota answers are compared as exact JSON text, which
 * fixes field order, escapes and number forms. The last tests cover the names derived for the
 * model proxy: a digest-based user name and a readable key alias.
 */
#include "ingress/accounts/messages.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "ingress/accounts/token.hpp"

namespace qor::ingress::accounts {
namespace {

TEST(LoginRequestTest, ReadingTable) {
  struct Case {
    const char* label;
    std::string body;
    const char* code;  // null: unreadable
    std::optional<std::string> agreement;
  };
  // The reader takes an object with exact keys or a positional array that must have two entries,
  // with null for no agreement. Unknown, repeated or mistyped keys and trailing text are refused
  // instead of skipped. The last row opens 100000 brackets, which must end in a refusal and not in
  // an exhausted stack.
  const std::vector<Case> cases = {
      {"code only", R"({"authorizationCode":"c1"})", "c1", std::nullopt},
      {"agreement null", R"({"authorizationCode":"c1","agreementVersion":null})", "c1",
       std::nullopt},
      {"agreement given", R"({"agreementVersion":"v2","authorizationCode":"c1"})", "c1", "v2"},
      {"array form", R"(["c1","v2"])", "c1", "v2"},
      {"array form with null", R"(["c1",null])", "c1", std::nullopt},
      {"escapes and UTF-8", R"({"authorizationCode":"a\"b\u00e9\n"})", "a\"b\xC3\xA9\n",
       std::nullopt},
      {"array form of one", R"(["c1"])", nullptr, std::nullopt},
      {"array form of three", R"(["c1",null,null])", nullptr, std::nullopt},
      {"extra key", R"({"authorizationCode":"c1","x":1})", nullptr, std::nullopt},
      {"duplicated key", R"({"authorizationCode":"c1","authorizationCode":"c2"})", nullptr,
       std::nullopt},
      {"missing code", R"({"agreementVersion":"v2"})", nullptr, std::nullopt},
      {"code null", R"({"authorizationCode":null})", nullptr, std::nullopt},
      {"code not a string", R"({"authorizationCode":5})", nullptr, std::nullopt},
      {"agreement not a string", R"({"authorizationCode":"c","agreementVersion":1})", nullptr,
       std::nullopt},
      {"trailing text", R"({"authorizationCode":"c1"} x)", nullptr, std::nullopt},
      {"truncated", R"({"authorizationCode":"c1")", nullptr, std::nullopt},
      {"empty body", "", nullptr, std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"authorizationCode\":\"c1\"}", nullptr, std::nullopt},
      {"invalid UTF-8", "{\"authorizationCode\":\"\xC3\x28\"}", nullptr, std::nullopt},
      {"deeply nested", R"({"authorizationCode":)" + std::string(100000, '['), nullptr,
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_login_request(c.body);
    if (c.code == nullptr) {
      EXPECT_FALSE(got) << c.label;
      continue;
    }
    ASSERT_TRUE(got) << c.label << ": " << got.error().display();
    EXPECT_EQ(got->authorization_code.expose(), c.code) << c.label;
    EXPECT_EQ(got->agreement_version, c.agreement) << c.label;
  }
  // The code never shows in formatted output.
  auto got = read_login_request(R"({"authorizationCode":"secret-code"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(fmt::format("{}", got->authorization_code), "[redacted]");
}

TEST(LoginRequestTest, OkwLoginReadsItsOwnKey) {
  auto ok = read_okw_login_request(R"({"okwAccessToken":"t","agreementVersion":"v"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->okw_access_token.expose(), "t");
  EXPECT_EQ(ok->agreement_version, "v");
  EXPECT_TRUE(read_okw_login_request(R"(["t",null])"));
  // The key of the other login counts as unknown here, and okwAccessToken is then missing.
  EXPECT_FALSE(read_okw_login_request(R"({"authorizationCode":"t"})"));
  EXPECT_FALSE(read_okw_login_request(R"({"okwAccessToken":"t","okwAccessToken":"t"})"));
  EXPECT_FALSE(read_okw_login_request(R"({"okwAccessToken":true})"));
  EXPECT_FALSE(read_okw_login_request(R"({"okwAccessToken":"t"}])"));
}

TEST(AnswerBytesTest, LoginResponse) {
  // The token is redacted when formatted but must reach the client in clear, with its quote
  // escaped.
  LoginResponse response{"3f2c0b1e-1111-4222-8333-944455556666", transport::Secret("tok\"en"),
                         3600};
  EXPECT_EQ(to_json(response),
            R"({"userId":"3f2c0b1e-1111-4222-8333-944455556666","token":"tok\"en",)"
            R"("tokenType":"Bearer","expiresIn":3600})");
  EXPECT_EQ(to_json(LoginResponse{"u", transport::Secret("t"), 604800}),
            R"({"userId":"u","token":"t","tokenType":"Bearer","expiresIn":604800})");
}

TEST(AnswerBytesTest, QuotaResponse) {
  // Nothing reported by the proxy.
  EXPECT_EQ(to_json(QuotaResponse{}),
            R"({"ok":true,"available":true,"quota":{"total":-1.0,"balance":-1.0,"used":-1.0,)"
            R"("low_balance":false,"exhausted":false,"reset_period":"","reset_at":""}})");
  QuotaResponse known;
  known.quota = ModelQuota{10.0, 0.876543, 9.123457, true, false, "30d", "2026-12-31T00:00:00Z"};
  EXPECT_EQ(to_json(known),
            R"({"ok":true,"available":true,"quota":{"total":10.0,"balance":0.876543,)"
            R"("used":9.123457,"low_balance":true,"exhausted":false,"reset_period":"30d",)"
            R"("reset_at":"2026-12-31T00:00:00Z"}})");
  QuotaResponse odd;
  // JSON has no infinity or NaN, so both become null. 1e16 is written in exponent form without a
  // .0, and the control character is escaped while the two-byte letter passes as it is.
  odd.quota.total = std::numeric_limits<double>::infinity();
  odd.quota.balance = std::numeric_limits<double>::quiet_NaN();
  odd.quota.used = 1e16;
  odd.quota.exhausted = true;
  odd.quota.reset_period = "\x01\xC3\xA9";
  EXPECT_EQ(to_json(odd),
            R"({"ok":true,"available":true,"quota":{"total":null,"balance":null,"used":1e16,)"
            "\"low_balance\":false,\"exhausted\":true,\"reset_period\":\"\\u0001\xC3\xA9\","
            R"("reset_at":""}})");
}

TEST(AnswerBytesTest, Numbers) {
  // Whole numbers keep a .0, exponents carry neither a plus sign nor leading zeros, and no more
  // digits are written than are needed to read back the same double, as in 1.2345678901234568e17.
  const std::vector<std::pair<double, std::string>> cases = {
      {-1.0, "-1.0"},  {0.0, "0.0"},       {-0.0, "-0.0"},
      {10.0, "10.0"},  {0.1, "0.1"},       {12.5, "12.5"},
      {1e-7, "1e-7"},  {0.0001, "0.0001"}, {123456789012345680.0, "1.2345678901234568e17"},
      {1e300, "1e300"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(json_number(value), text) << text;
    // Every text reads back to the same double.
    EXPECT_EQ(std::stod(text), value) << text;
  }
  EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "null");
}

TEST(ModelNamesTest, LitellmUser) {
  const std::string t1u1 = litellm_user("t1", "u1");
  EXPECT_EQ(t1u1, "qor-" + digest(R"(["t1","u1"])"));
  // Eleven characters means that the digested array has no blanks: two brackets, a comma and two
  // quoted names of four.
  EXPECT_EQ(std::string(R"(["t1","u1"])").size(), 11u);
  // Four characters for qor- and 64 for the digest.
  EXPECT_EQ(t1u1.size(), 68u);
  // Escapes inside the array keep the two texts apart.
  EXPECT_EQ(litellm_user("a\"b", "c\\d\n\x01\xC3\xA9"),
            "qor-" + digest("[\"a\\\"b\",\"c\\\\d\\n\\u0001\xC3\xA9\"]"));
  // Joined by a plain comma, both pairs would give a,b,c; the JSON array keeps them distinct.
  EXPECT_NE(litellm_user("a,b", "c"), litellm_user("a", "b,c"));
  EXPECT_NE(litellm_user("t1", "u1"), litellm_user("u1", "t1"));
}

TEST(ModelNamesTest, KeyAliasTable) {
  struct Case {
    const char* provider;
    std::string user_id;
    std::optional<std::string> display;
    std::string alias;
  };
  const std::string uid = "abcd1234-5678-4abc-9def-0123456789ab";
  // 127 letters and the two-byte one make 128 characters in 129 bytes. A cut at 128 bytes would
  // split that last character, while a cut at 128 characters drops just the tail.
  const std::string long_name = std::string(127, 'n') + "\xC3\xA9" + "tail";
  // An alias is the provider, the trimmed display name if anything is left of it, and the first
  // eight characters of the user id, joined by hyphens. An empty provider and OKW in capitals both
  // fall back to brixel. The ideographic and no-break spaces in the last row are trimmed like
  // ASCII blanks.
  const std::vector<Case> cases = {
      {"okw", uid, "alpha", "okw-alpha-abcd1234"},
      {"brixel", uid, std::nullopt, "brixel-abcd1234"},
      {"brixel", uid, "   ", "brixel-abcd1234"},
      {"", uid, "alpha", "brixel-alpha-abcd1234"},
      {"OKW", uid, std::nullopt, "brixel-abcd1234"},
      {"okw", "short", "  Al Pha \t", "okw-Al Pha-short"},
      {"okw", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9xyz", std::nullopt,
       "okw-\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      // 128 characters are kept, the multi-byte one counting once.
      {"okw", uid, long_name, "okw-" + std::string(127, 'n') + "\xC3\xA9" + "-abcd1234"},
      // Trimming happens after the cut: blanks at position 128 go too.
      {"okw", uid, std::string(126, 'n') + "  x", "okw-" + std::string(126, 'n') + "-abcd1234"},
      {"okw", uid, "\xE3\x80\x80name\xC2\xA0", "okw-name-abcd1234"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> display;
    if (c.display) display = *c.display;
    EXPECT_EQ(model_key_alias(c.provider, c.user_id, display), c.alias) << c.alias;
  }
}

}  // namespace
}  // namespace qor::ingress::accounts
