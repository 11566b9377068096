// Settings parsing and the order in which the logging set-up reports them.

#include "observability/env.hpp"

#include <gtest/gtest.h>

#include "observability/logging.hpp"
#include "tests/observability/helpers.hpp"

namespace qor::observability {
namespace {

using testing::CaptureSink;
using testing::CleanEnv;
using testing::TempDir;

// Checks how settings are read from environment variables, first one parser at a time and then
// through logging::build, where the order of checks decides which error is seen. Results are
// flattened to text, so one table can hold both accepted values and exact error messages. The
// environment is shared by the whole process, so each case that sets variables holds its own
// CleanEnv; without it, a value from one row would affect the next. build_error does the
// flattening for complete set-ups, giving "<ok>" on success.
std::string build_error(bool ingress = true) {
  auto built = logging::build("qor-test", ingress, std::make_shared<CaptureSink>());
  return built ? std::string("<ok>") : built.error().display();
}

// Parsing comes first and the zero check second, so "+0" is read as 0 and then refused by name. A
// lone "+" is an invalid digit, whereas empty text has its own message. 18446744073709551615 is
// the largest 64-bit unsigned value, and one more no longer fits.
TEST(ParsePositive, AcceptsDigitsWithOnePlusAndReportsTheIntegerParserMessages) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;  // number, or the error text
  } cases[] = {
      {std::nullopt, "40"},
      {"+5", "5"},
      {"18446744073709551615", "18446744073709551615"},
      {" 5", "invalid digit found in string"},
      {"5 ", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"0", "QOR_DATA_PLANE_LOG_MAX_SIZE_MB must be greater than zero"},
      {"+0", "QOR_DATA_PLANE_LOG_MAX_SIZE_MB must be greater than zero"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    // An absent value leaves the variable unset, which selects the default of 40. An empty string
    // is set, and is an error.
    if (c.value) env.set("QOR_DATA_PLANE_LOG_MAX_SIZE_MB", *c.value);
    auto got = parse_positive("QOR_DATA_PLANE_LOG_MAX_SIZE_MB", 40);
    std::string text = got ? std::to_string(*got) : got.error().display();
    EXPECT_EQ(text, c.expected) << "value: " << c.value.value_or("<unset>");
  }
}

// Unset means true, and so does text that isn't valid UTF-8, while an empty value is refused. Only
// surrounding space and letter case are forgiven: "y" isn't accepted as short for "yes".
TEST(ParseBool, TrimsAndFoldsCaseAndRejectsEverythingElse) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "true"},
      {" Off ", "false"},
      {"\tYES\n", "true"},
      {"1", "true"},
      {"0", "false"},
      {"on", "true"},
      {"no", "false"},
      {"\xE2\x80\x83true\xC2\xA0", "true"},  // Unicode spaces trim too
      {"", "QOR_DATA_PLANE_LOG_STDOUT must be a boolean"},
      {"2", "QOR_DATA_PLANE_LOG_STDOUT must be a boolean"},
      {"y", "QOR_DATA_PLANE_LOG_STDOUT must be a boolean"},
      {"\xff", "true"},  // not UTF-8: counts as unset
  };
  for (const auto& c : cases) {
    CleanEnv env;
    if (c.value) env.set("QOR_DATA_PLANE_LOG_STDOUT", *c.value);
    auto got = parse_bool("QOR_DATA_PLANE_LOG_STDOUT");
    // The first test asks whether parsing succeeded, and *got is the parsed flag. A successful
    // false must not be confused with an error.
    std::string text = got ? (*got ? "true" : "false") : got.error().display();
    EXPECT_EQ(text, c.expected) << "value: " << c.value.value_or("<unset>");
  }
}

// Unset selects gzip, so compression has to be turned off explicitly with "none". The message is
// the same for "zstd" and " ZSTD " because it doesn't repeat the rejected value.
TEST(ParseCompression, AcceptsNoneAndGzipAndNamesNoOtherValue) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "gzip"},
      {"  GZIP ", "gzip"},
      {"none", "none"},
      {"zstd", "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"},
      {" ZSTD ", "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"},
      {"", "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    if (c.value) env.set("QOR_DATA_PLANE_LOG_COMPRESSION", *c.value);
    auto got = parse_compression();
    // The parser returns a flag rather than a name: true stands for gzip and false for none.
    std::string text = got ? (*got ? "gzip" : "none") : got.error().display();
    EXPECT_EQ(text, c.expected) << "value: " << c.value.value_or("<unset>");
  }
}

// Unlike the boolean and compression settings, this one is neither trimmed nor case-folded, so "
// json" and "JSON" both fail. Empty is an error too and doesn't fall back to text.
TEST(JsonEnabled, IsExactAndCaseSensitive) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "text"},
      {"text", "text"},
      {"json", "json"},
      {"JSON", "QOR_LOG_FORMAT must be text or json"},
      {" json", "QOR_LOG_FORMAT must be text or json"},
      {"", "QOR_LOG_FORMAT must be text or json"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    if (c.value) env.set("QOR_LOG_FORMAT", *c.value);
    auto got = json_enabled();
    std::string text = got ? (*got ? "json" : "text") : got.error().display();
    EXPECT_EQ(text, c.expected) << "value: " << c.value.value_or("<unset>");
  }
}

// The ratio is parsed first and checked against the range second. That is why "inf" and "NaN" get
// the range message: they are readable as floats but lie outside [0,1]. "abc" and " 0.5" already
// fail as literals.
TEST(TraceSettings, EnabledIsExactAndRatioIsAFiniteNumberInTheUnitInterval) {
  struct Case {
    std::string enabled;  // empty: unset
    // A marker is needed here because the empty string is itself a tested ratio with its own
    // error. For enabled, empty can safely stand for unset, as no row tests an empty value.
    std::string ratio;    // "<unset>": unset
    std::string expected;
  } cases[] = {
      {"", "<unset>", "<ok>"},
      {"false", "0", "<ok>"},
      {"false", "1", "<ok>"},
      {"false", "0.25", "<ok>"},
      {"false", "1e-1", "<ok>"},
      {"TRUE", "<unset>", "QOR_TRACE_ENABLED must be true or false"},
      {" true", "<unset>", "QOR_TRACE_ENABLED must be true or false"},
      {"false", "1.5", "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
      {"false", "-0.1", "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
      {"false", "inf", "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
      {"false", "NaN", "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
      {"false", "abc", "invalid float literal"},
      {"false", " 0.5", "invalid float literal"},
      {"false", "", "cannot parse float from empty string"},
      // A bad ratio fails with tracing left disabled too.
      {"", "2", "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    if (!c.enabled.empty()) env.set("QOR_TRACE_ENABLED", c.enabled);
    if (c.ratio != "<unset>") env.set("QOR_TRACE_SAMPLE_RATIO", c.ratio);
    // No row sets enabled to exactly "true", so the successful rows cover only set-ups with
    // tracing left off.
    auto got = trace::init("qor-test");
    EXPECT_EQ(got ? std::string("<ok>") : got.error().display(), c.expected)
        << c.enabled << " / " << c.ratio;
  }
}

// Several bad settings at once: the first in reading order is reported.
TEST(LoggingInit, ReportsTheFirstBadSettingInReadingOrder) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  // Most rows hold two bad settings and expect the message of the one read first. The size limit
  // comes from converting megabytes to bytes: 17592186044416 is 2^44, and times 2^20 that is 2^64,
  // one past the 64-bit range. One megabyte less still fits, so that row succeeds.
  struct Case {
    Vars vars;
    std::string expected;
  } cases[] = {
      {{{"QOR_DATA_PLANE_LOG_MAX_FILES", "0"}, {"QOR_DATA_PLANE_LOG_QUEUE_CAPACITY", "x"}},
       "QOR_DATA_PLANE_LOG_MAX_FILES must be greater than zero"},
      // The size bound is checked after all four numbers were read.
      {{{"QOR_DATA_PLANE_LOG_MAX_SIZE_MB", "17592186044416"},
        {"QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS", "0"}},
       "QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS must be greater than zero"},
      {{{"QOR_DATA_PLANE_LOG_MAX_SIZE_MB", "17592186044416"},
        {"QOR_DATA_PLANE_LOG_STDOUT", "maybe"}},
       "QOR_DATA_PLANE_LOG_MAX_SIZE_MB is too large"},
      {{{"QOR_DATA_PLANE_LOG_MAX_SIZE_MB", "17592186044415"}}, "<ok>"},
      {{{"QOR_DATA_PLANE_LOG_STDOUT", "maybe"}, {"QOR_DATA_PLANE_LOG_COMPRESSION", "zstd"}},
       "QOR_DATA_PLANE_LOG_STDOUT must be a boolean"},
      {{{"QOR_DATA_PLANE_INGRESS_AUDIT_LOG_ENABLED", ""},
        {"QOR_DATA_PLANE_LOG_COMPRESSION", "zstd"}},
       "QOR_DATA_PLANE_INGRESS_AUDIT_LOG_ENABLED must be a boolean"},
      {{{"QOR_DATA_PLANE_LOG_COMPRESSION", "zstd"}, {"QOR_TRACE_ENABLED", "yes"}},
       "QOR_DATA_PLANE_LOG_COMPRESSION must be 'none' or 'gzip'"},
      {{{"QOR_TRACE_ENABLED", "yes"}, {"QOR_TRACE_SAMPLE_RATIO", "2"}},
       "QOR_TRACE_ENABLED must be true or false"},
      // The output format is read only after tracing accepted its settings.
      {{{"QOR_TRACE_SAMPLE_RATIO", "2"}, {"QOR_LOG_FORMAT", "JSON"}},
       "QOR_TRACE_SAMPLE_RATIO must be in [0,1]"},
      {{{"QOR_LOG_FORMAT", "JSON"}}, "QOR_LOG_FORMAT must be text or json"},
      // An invalid filter is not an error.
      {{{"QOR_LOG", "qor=loud,,"}}, "<ok>"},
      {{{"QOR_DATA_PLANE_LOG_DIR", "   "}, {"QOR_LOG_FORMAT", "json"}}, "<ok>"},
  };
  for (const auto& c : cases) {
    CleanEnv env;
    std::string label;
    for (const auto& [k, v] : c.vars) {
      // All variables of a row are set before the single build below, so their order in the table
      // affects only the label. Which error wins depends on the code under test.
      env.set(k, v);
      label += k + "=" + v + " ";
    }
    EXPECT_EQ(build_error(), c.expected) << label;
  }
}

// The format conflict is found late, after the directory has been prepared, so a failed set-up
// still leaves the new directory behind.
TEST(LoggingInit, JsonWithADirectoryFailsOnlyAfterTheDirectoryWasCreatedAndProbed) {
  CleanEnv env;
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so both levels must be created.
  auto dir = tmp.path() / "a" / "b";
  // The added blanks must be trimmed. Otherwise the value would name another path and the
  // directory check below would fail.
  env.set("QOR_DATA_PLANE_LOG_DIR", "  " + dir.string() + " ");
  env.set("QOR_LOG_FORMAT", "json");
  EXPECT_EQ(build_error(), "JSON logging uses stdout; leave QOR_DATA_PLANE_LOG_DIR unset");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir)) << "the write probe is removed";
}

TEST(LoggingInit, DirectoryProblemsReturnTheOperatingSystemError) {
  CleanEnv env;
  TempDir tmp;
  testing::write_file(tmp.path() / "file", "x");
  // A regular file stands where a parent directory is needed, so creating "logs" under it fails
  // with error 20. The message is passed on without the setting's name, unlike the parsing errors.
  env.set("QOR_DATA_PLANE_LOG_DIR", (tmp.path() / "file" / "logs").string());
  EXPECT_EQ(build_error(), "Not a directory (os error 20)");
}

TEST(LoggingInit, ValuesWeCannotHonourAreRefused) {
  CleanEnv env;
  // This is 2^20 + 1, a valid positive number that parses without trouble, so the refusal comes
  // from an upper bound and not from the parser.
  env.set("QOR_DATA_PLANE_LOG_QUEUE_CAPACITY", "1048577");
  EXPECT_EQ(build_error(), "QOR_DATA_PLANE_LOG_QUEUE_CAPACITY is too large");
  // The same CleanEnv is kept, so the capacity must be brought back to 2^20. Otherwise its error
  // could hide the one expected for the flush interval, which is one millisecond more than 24
  // hours.
  env.set("QOR_DATA_PLANE_LOG_QUEUE_CAPACITY", "1048576");
  env.set("QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS", "86400001");
  EXPECT_EQ(build_error(), "QOR_DATA_PLANE_LOG_FLUSH_INTERVAL_MS is too large");
}

// At least one digit is needed before or after the point, so "5." and ".5" pass but "." doesn't.
// An exponent needs digits on both sides of the "e", which rules out "1e" and "e5". Hexadecimal,
// which strtod would take, and digit separators are refused.
TEST(ParseF64, FollowsTheDecimalLiteralGrammar) {
  struct Case {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"1", 1.0},
      {"+0.5", 0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1e3},
      {"1E-2", 1e-2},
      {"-0", -0.0},
      {"1e", std::nullopt},
      {"0x1", std::nullopt},
      {"1_0", std::nullopt},
      {"e5", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_f64(c.text);
    if (c.value) {
      // Must be an assertion that ends the test, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text;
      // The comparison is exact, without a tolerance, so the parser must give the same double as
      // the compiler does for the literal. Since -0.0 equals 0.0, the "-0" row shows only that the
      // text is read as zero.
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
}

}  // namespace
}  // namespace qor::observability
