/*
 * Checks how account service configuration text becomes a config value and which values are then
 * accepted. Reading is tested on text: a complete JSON object is built from fixed strings, one
 * piece is spliced in or swapped, and read_account_config must return either a config or an error.
 * Acceptable values are a separate stage, tested by filling a ModelConfig by hand and calling
 * validate(), which reports a plain error code instead of the reader's descriptive error. The
 * object form and the positional array form of the text are held to the same result. The tests
 * share constant strings and helpers but no mutable state, so their order does not matter.
 */
#include "ingress/accounts/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qor::ingress::accounts {
namespace {

// Holds the six keys a litellm section cannot do without; budget_duration and allow_plaintext are
// left out because they may be absent. Tests edit this text by exact match, for instance on
// "rpm_limit":60 and "max_budget":12.5, so a changed number or an added space here breaks those
// edits.
const std::string kLitellm =
    R"({"management_url":"https://llm.example:8443/admin","api_base":"https://llm.example/v1",)"
    R"("admin_key_env":"LITELLM_KEY","max_budget":12.5,"rpm_limit":60,"tpm_limit":100000})";

// A whole configuration with `extra` spliced in after the required keys.
std::string config_with(const std::string& extra, const std::string& litellm = kLitellm) {
  // `extra` must be empty or end with its own comma, because the litellm key follows it directly.
  // `litellm` goes in as raw JSON, so a caller can pass an object with any defect it wants to
  // test.
  return R"({"tenant":"t1","developer_scope":"scope","agreement_version":"v1",)"
         R"("database_url_env":"DB_URL",)" +
         extra + R"("litellm":)" + litellm + "}";
}

// Replaces the first occurrence of `from` in `text`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match changes, which lets a test use a key such as "rpm_limit" as an anchor and
  // put new text in front of it by repeating the anchor in `to`.
  const auto at = text.find(from);
  // A missing anchor would leave the text unedited and the case would test the wrong input, so it
  // is reported as a failure. It has to be EXPECT, since the ASSERT macros return without a value
  // and cannot be used in a function that returns a string.
  EXPECT_NE(at, std::string::npos) << from;
  // std::string::replace throws std::out_of_range when given npos, so the edit is skipped and the
  // unchanged text is returned.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AccountConfigReaderTest, MinimalConfigurationTakesItsDefaults) {
  auto config = read_account_config(config_with(""));
  // Stops the test here on failure, as the lines below dereference the config. The streamed
  // error() is evaluated only when the assertion fails, so it is not called on a successful
  // result.
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->tenant, "t1");
  EXPECT_EQ(config->developer_scope, "scope");
  EXPECT_EQ(config->agreement_version, "v1");
  EXPECT_EQ(config->database_url_env, "DB_URL");
  EXPECT_EQ(config->database_ca_file, std::nullopt);
  EXPECT_FALSE(config->database_allow_plaintext);
  // Seven days: 7 * 24 * 3600 = 604800.
  EXPECT_EQ(config->session_ttl_seconds, 604800u);
  EXPECT_EQ(config->okw, std::nullopt);
  EXPECT_EQ(config->litellm.management_url, "https://llm.example:8443/admin");
  // 12.5 has an exact binary representation, so comparing doubles with plain equality is sound.
  EXPECT_EQ(config->litellm.max_budget, 12.5);
  EXPECT_EQ(config->litellm.budget_duration, std::nullopt);
  EXPECT_EQ(config->litellm.rpm_limit, 60u);
  EXPECT_EQ(config->litellm.tpm_limit, 100000u);
  EXPECT_FALSE(config->litellm.allow_plaintext);
  EXPECT_TRUE(config->litellm.validate());
}

// A key with a default given as null takes its default, in both forms.
TEST(AccountConfigReaderTest, NullGivesTheDefault) {
  // The object form names the three keys that have a default. In the array the same three are
  // found by position: the sixth and seventh values of the outer array and the eighth of the inner
  // one. The other nulls there stand for the CA file, okw and the budget duration, which are
  // optional and stay empty.
  const std::string object =
      config_with(R"("database_allow_plaintext":null,"session_ttl_seconds":null,)",
                  replaced(kLitellm, R"("rpm_limit")", R"("allow_plaintext":null,"rpm_limit")"));
  const std::string array =
      R"(["t","s","v","D",null,null,null,null,["https://m","https://a","K",1,null,1,1,null]])";
  for (const auto& text : {object, array}) {
    auto config = read_account_config(text);
    ASSERT_TRUE(config) << text << ": " << config.error().display();
    EXPECT_FALSE(config->database_allow_plaintext) << text;
    EXPECT_EQ(config->session_ttl_seconds, 604800u) << text;
    EXPECT_FALSE(config->litellm.allow_plaintext) << text;
  }
}

// Sets every optional value to something other than its default, so a field that was skipped or
// read from the wrong array position shows up as a difference.
TEST(AccountConfigReaderTest, FullConfigurationInObjectAndArrayForm) {
  const std::string object =
      config_with(R"("database_ca_file":"/etc/ca.pem","database_allow_plaintext":true,)"
                  R"("session_ttl_seconds":3600,"okw":{"project_id":"p","api_client_id":"c",)"
                  R"("api_client_secret_env":"OKW_SECRET"},)",
                  R"({"management_url":"http://m","api_base":"http://a","admin_key_env":"K",)"
                  R"("max_budget":10,"budget_duration":"30d","rpm_limit":1,"tpm_limit":2,)"
                  R"("allow_plaintext":true})");
  const std::string array =
      R"(["t1","scope","v1","DB_URL","/etc/ca.pem",true,3600,["p","c","OKW_SECRET"],)"
      R"(["http://m","http://a","K",10,"30d",1,2,true]])";
  auto a = read_account_config(object);
  auto b = read_account_config(array);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // Compares the two configs as a whole, so the field checks that follow need to look at `a` only.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->database_ca_file, "/etc/ca.pem");
  EXPECT_TRUE(a->database_allow_plaintext);
  EXPECT_EQ(a->session_ttl_seconds, 3600u);
  ASSERT_TRUE(a->okw);
  EXPECT_EQ(a->okw->api_client_secret_env, "OKW_SECRET");
  EXPECT_EQ(a->litellm.max_budget, 10.0);  // an integer reads as a double
  EXPECT_EQ(a->litellm.budget_duration, "30d");
  EXPECT_TRUE(a->litellm.allow_plaintext);
  // The section's copy is a value of its own.
  OkwConfig copy = *a->okw;
  copy.project_id = "other";
  EXPECT_EQ(a->okw->project_id, "p");
}

// Each row pairs a text with whether it may be read at all; the values obtained from accepted
// texts are not looked at here.
TEST(AccountConfigReaderTest, StrictReadingTable) {
  struct Case {
    const char* label;
    std::string text;
    bool readable;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Ends with a comma so that it can be handed to config_with as it is, or after one edit by
  // replaced().
  const std::string okw =
      R"("okw":{"project_id":"p","api_client_id":"c","api_client_secret_env":"S"},)";
  // Integer rows sit on type limits: 18446744073709551616 is 2^64, one too many for 64 bits;
  // 4294967295 is 2^32 - 1 and fits 32 bits, while 4294967296 does not. 3600.0 and 3.6e3 equal
  // 3600 but are refused because they are not written as integers. 1e400 is beyond the largest
  // double, about 1.8e308. A session of 30 seconds reads, so reading sets no such minimum. The
  // truncated row keeps 60 characters, ending right after the key "agreement_version". In the
  // UTF-8 row, 0xC3 opens a two-byte sequence that 0x28 cannot continue.
  const std::vector<Case> cases = {
      {"okw and CA file as null", config_with(R"("database_ca_file":null,"okw":null,)"), true},
      {"session ttl 30 reads", config_with(R"("session_ttl_seconds":30,)"), true},
      {"session ttl 3600.0", config_with(R"("session_ttl_seconds":3600.0,)"), false},
      {"session ttl 3.6e3", config_with(R"("session_ttl_seconds":3.6e3,)"), false},
      {"session ttl -1", config_with(R"("session_ttl_seconds":-1,)"), false},
      {"session ttl as a string", config_with(R"("session_ttl_seconds":"3600",)"), false},
      {"session ttl null", config_with(R"("session_ttl_seconds":null,)"), true},
      {"session ttl beyond 64 bits", config_with(R"("session_ttl_seconds":18446744073709551616,)"),
       false},
      {"plaintext flag null", config_with(R"("database_allow_plaintext":null,)"), true},
      {"unknown top-level key", config_with(R"("extra":1,)"), false},
      {"repeated top-level key", config_with(R"("tenant":"t2",)"), false},
      {"unknown key inside litellm",
       config_with("", replaced(kLitellm, R"("rpm_limit")", R"("extra":true,"rpm_limit")")), false},
      {"repeated key inside litellm",
       config_with("", replaced(kLitellm, R"("rpm_limit")", R"("tpm_limit":5,"rpm_limit")")),
       false},
      {"unknown key inside okw",
       config_with(replaced(okw, R"("project_id")", R"("x":"y","project_id")")), false},
      {"repeated key inside okw",
       config_with(replaced(okw, R"("project_id":"p")", R"("project_id":"p","project_id":"p")")),
       false},
      {"okw with a key missing", config_with(R"("okw":{"project_id":"p","api_client_id":"c"},)"),
       false},
      {"missing tenant", replaced(config_with(""), R"("tenant":"t1",)", ""), false},
      {"missing litellm",
       R"({"tenant":"t1","developer_scope":"s","agreement_version":"v",)"
       R"("database_url_env":"D"})",
       false},
      {"tenant null", replaced(config_with(""), R"("tenant":"t1")", R"("tenant":null)"), false},
      {"rpm limit 4294967296",
       config_with("", replaced(kLitellm, R"("rpm_limit":60)", R"("rpm_limit":4294967296)")),
       false},
      {"rpm limit 4294967295",
       config_with("", replaced(kLitellm, R"("rpm_limit":60)", R"("rpm_limit":4294967295)")), true},
      {"rpm limit 60.0",
       config_with("", replaced(kLitellm, R"("rpm_limit":60)", R"("rpm_limit":60.0)")), false},
      {"max budget as a string",
       config_with("", replaced(kLitellm, R"("max_budget":12.5)", R"("max_budget":"12.5")")),
       false},
      {"max budget 1e400",
       config_with("", replaced(kLitellm, R"("max_budget":12.5)", R"("max_budget":1e400)")), false},
      {"budget duration null",
       config_with("",
                   replaced(kLitellm, R"("rpm_limit")", R"("budget_duration":null,"rpm_limit")")),
       true},
      {"whitespace around the value", " \n\t" + config_with("") + "\r\n ", true},
      {"trailing text", config_with("") + "x", false},
      {"a second value", config_with("") + "{}", false},
      {"byte-order mark", bom + config_with(""), false},
      {"truncated", config_with("").substr(0, 60), false},
      {"empty file", "", false},
      {"invalid UTF-8 in a string",
       replaced(config_with(""), R"("tenant":"t1")", "\"tenant\":\"t\xC3\x28\""), false},
      {"not an object", R"("t1")", false},
      // The array form: all nine values, litellm with seven or eight.
      {"array of nine, litellm of seven",
       R"(["t","s","v","D",null,false,60,null,["https://m","https://a","K",1,null,1,1]])", true},
      {"array of eight", R"(["t","s","v","D",null,false,60,null])", false},
      {"array of ten",
       R"(["t","s","v","D",null,false,60,null,["https://m","https://a","K",1,null,1,1],1])", false},
      {"litellm array of six",
       R"(["t","s","v","D",null,false,60,null,["https://m","https://a","K",1,null,1]])", false},
      {"litellm array of nine",
       R"(["t","s","v","D",null,false,60,null,["https://m","https://a","K",1,null,1,1,true,1]])",
       false},
      {"okw array of two",
       R"(["t","s","v","D",null,false,60,["p","c"],["https://m","https://a","K",1,null,1,1]])",
       false},
  };
  for (const auto& c : cases) {
    auto got = read_account_config(c.text);
    // The label identifies the row. The error text is added only if there is one, since a text
    // that was wrongly accepted has no error to print.
    EXPECT_EQ(got.has_value(), c.readable)
        << c.label << (got ? std::string() : ": " + got.error().display());
  }
}

TEST(AccountConfigReaderTest, NestingIsBoundedBeforeAnythingIsCopied) {
  // 128 levels are within the bound; the unknown key then fails by name.
  const auto nested = [](std::size_t depth) {
    // The outer object counts as a level too, so `depth` brackets give depth + 1 levels. The
    // closing comma is the one config_with expects from its caller.
    return config_with(R"("extra":)" + std::string(depth, '[') + std::string(depth, ']') + ",");
  };
  // 127 brackets plus the enclosing object make exactly 128 levels.
  auto within = read_account_config(nested(127));
  ASSERT_FALSE(within);
  // Being told about the unknown key, not about depth, shows that the nesting itself was accepted.
  EXPECT_NE(within.error().message().find("unknown field `extra`"), std::string::npos)
      << within.error().display();
  // Deep values are refused without recursing: the tape stops at the bound
  // and the reader meets the first problem in document order.
  for (std::size_t depth : {std::size_t{129}, std::size_t{200}, std::size_t{100000}}) {
    // With at least 129 brackets, each shape below is over the bound even without an enclosing
    // object: as a required value, as the whole text, never closed, and under an unknown key. At
    // 100000 levels the point is that an error comes back instead of the stack running out.
    const std::string open(depth, '[');
    const std::string close(depth, ']');
    EXPECT_FALSE(read_account_config(
        replaced(config_with(""), R"("tenant":"t1")", R"("tenant":)" + open + close)))
        << depth;
    EXPECT_FALSE(read_account_config(open + close)) << depth;
    EXPECT_FALSE(read_account_config(open)) << depth;
    EXPECT_FALSE(read_account_config(config_with(R"("extra":)" + open + close + ","))) << depth;
  }
  // A large but shallow file reads (a 1 MB CA path is only a long string).
  auto long_string = read_account_config(
      config_with(R"("database_ca_file":")" + std::string(1 << 20, 'a') + R"(",)"));
  ASSERT_TRUE(long_string);
  // 1 << 20 is 1048576 bytes; the size check shows that the long string arrived uncut.
  EXPECT_EQ(long_string->database_ca_file->size(), std::size_t{1} << 20);
}

// Fills the struct directly because JSON has no spelling for NaN or infinity, so those rows could
// not be produced through the reader.
TEST(ModelConfigTest, ValidateTable) {
  // Rows are filled by position. rpm and tpm are neighbours of the same type, so swapping them
  // would still compile.
  struct Case {
    const char* label;
    std::string management_url;
    std::string api_base;
    bool allow_plaintext;
    double max_budget;
    std::uint32_t rpm;
    std::uint32_t tpm;
    std::optional<std::string> budget_duration;
    bool valid;
  };
  // Stands in for whichever URL a row is not about, so that a refused row has a single reason. For
  // the same purpose the file and ftp rows allow plaintext: the scheme alone must then cause the
  // refusal.
  const std::string good = "https://llm.example:8443/admin/api";
  // Ordered comparisons with NaN are false, so a test like max_budget <= 0 would let it pass.
  // Infinity is greater than zero and likewise needs a check of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An allowed plaintext flag covers both URLs, and without it one http URL of either kind is
  // enough for refusal. A bare "?" counts as a query although nothing follows it. Port 99999
  // exceeds the 16-bit maximum of 65535. The budget must be above zero, however small, as 1e-9
  // shows. A duration may be absent or consist of blanks, but not be an empty string.
  const std::vector<Case> cases = {
      {"https with host, port and path", good, good, false, 10, 1, 1, std::nullopt, true},
      {"scheme in capitals", "HTTPS://LLM.example/x", good, false, 10, 1, 1, std::nullopt, true},
      {"http without plaintext", "http://llm.example", good, false, 10, 1, 1, std::nullopt, false},
      {"http with plaintext", "http://llm.example", "http://b", true, 10, 1, 1, std::nullopt, true},
      {"api base http without plaintext", good, "http://b", false, 10, 1, 1, std::nullopt, false},
      {"user name", "https://u@llm.example", good, false, 10, 1, 1, std::nullopt, false},
      {"password", "https://:p@llm.example", good, false, 10, 1, 1, std::nullopt, false},
      {"query", "https://llm.example/?a=1", good, false, 10, 1, 1, std::nullopt, false},
      {"empty query", "https://llm.example/?", good, false, 10, 1, 1, std::nullopt, false},
      {"fragment", "https://llm.example/#f", good, false, 10, 1, 1, std::nullopt, false},
      {"api base with a query", good, "https://b/?x", false, 10, 1, 1, std::nullopt, false},
      {"file URL", "file:///etc/passwd", good, true, 10, 1, 1, std::nullopt, false},
      {"other scheme", "ftp://llm.example", good, true, 10, 1, 1, std::nullopt, false},
      {"relative", "/admin", good, false, 10, 1, 1, std::nullopt, false},
      {"empty", "", good, false, 10, 1, 1, std::nullopt, false},
      {"bad port", "https://llm.example:99999", good, false, 10, 1, 1, std::nullopt, false},
      {"zero budget", good, good, false, 0, 1, 1, std::nullopt, false},
      {"negative budget", good, good, false, -5, 1, 1, std::nullopt, false},
      {"NaN budget", good, good, false, nan, 1, 1, std::nullopt, false},
      {"infinite budget", good, good, false, inf, 1, 1, std::nullopt, false},
      {"tiny budget", good, good, false, 1e-9, 1, 1, std::nullopt, true},
      {"rpm 0", good, good, false, 10, 0, 1, std::nullopt, false},
      {"tpm 0", good, good, false, 10, 1, 0, std::nullopt, false},
      {"empty budget duration", good, good, false, 10, 1, 1, std::string(), false},
      {"blank budget duration", good, good, false, 10, 1, 1, std::string("  "), true},
      {"budget duration 30d", good, good, false, 10, 1, 1, std::string("30d"), true},
  };
  for (const auto& c : cases) {
    // A fresh object per row keeps values of one case from leaking into the next.
    ModelConfig config;
    config.management_url = c.management_url;
    config.api_base = c.api_base;
    // The same non-empty name in each row, so it cannot be what separates valid from invalid.
    config.admin_key_env = "K";
    config.allow_plaintext = c.allow_plaintext;
    config.max_budget = c.max_budget;
    config.rpm_limit = c.rpm;
    config.tpm_limit = c.tpm;
    config.budget_duration = c.budget_duration;
    auto got = config.validate();
    EXPECT_EQ(got.has_value(), c.valid) << c.label;
    if (!got) {
      // Refusals share one code and one fixed message that names neither the field nor its value,
      // so only the label tells which rule a failing row was about.
      EXPECT_EQ(got.error(), Error::Configuration) << c.label;
      EXPECT_EQ(display(got.error()), "invalid account service configuration");
    }
  }
}

}  // namespace
}  // namespace qor::ingress::accounts
