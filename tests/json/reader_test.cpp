/*
 * Checks the JSON reader by the exact text it produces: each input is read into a chosen C++ type,
 * and the value or the full error message, with line and column, is compared with a literal. Text
 * goes through parse or parse_value, while from_value reads an already built nlohmann value and so
 * reports the same kinds of error without a position. Most tests are tables run in a loop, with
 * outcome or refusals turning a result into a comparable string. Nesting depth gets its own cases
 * in both the text and value paths, because the limit has to stop a read before deep input is
 * built. Tests share no mutable state, so they can run in any order.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/writer.hpp"

namespace qor::json {
namespace {

// The display text of a failed read, or "ok" with the value's text.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return r.error().display();
  // The branches must be `if constexpr`: std::to_string has no overload for std::string, so a
  // plain `if` would not compile for that T. Bool needs its own branch because std::to_string
  // would promote it and print 1 or 0.
  if constexpr (std::is_same_v<T, std::string>) {
    return "ok " + *r;
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "ok true" : "ok false";
  } else {
    return "ok " + std::to_string(*r);
  }
}

// Both members are views, so a row may hold only text that outlives the table, as string literals
// do. Text built at run time needs an owning std::string, as in DepthCase.
struct Case {
  std::string_view text;
  std::string_view expected;
};

TEST(ReadInteger, TrueIntegersWithinRange) {
  // A column is the number of bytes consumed on the current line. A wrong scalar is read first, so
  // null reports column 4, but a wrong container is reported before its opening character is
  // taken: `[1]` gives column 0, and two spaces before `{}` give column 2. The kind follows the
  // spelling, so 1.0 and 1e3 are floating point although their values are whole, and so is -0. An
  // integer that doesn't fit the target, such as -1 for u32, is an invalid value rather than an
  // invalid type.
  const Case u32[] = {
      {"5", "ok 5"},
      {"4294967295", "ok 4294967295"},
      {" 7 ", "ok 7"},
      {"\"5\"", "invalid type: string, expected u32 at line 1 column 3"},
      {"1.0", "invalid type: floating point, expected u32 at line 1 column 3"},
      {"1e3", "invalid type: floating point, expected u32 at line 1 column 3"},
      {"-0", "invalid type: floating point, expected u32 at line 1 column 2"},
      {"-1", "invalid value: integer, expected u32 at line 1 column 2"},
      {"4294967296", "invalid value: integer, expected u32 at line 1 column 10"},
      {"null", "invalid type: null, expected u32 at line 1 column 4"},
      {"true", "invalid type: boolean, expected u32 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u32 at line 1 column 0"},
      {"\n  {}", "invalid type: map, expected u32 at line 2 column 2"},
  };
  for (const auto& c : u32) {
    EXPECT_EQ(outcome(parse<std::uint32_t>(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(outcome(parse<std::uint16_t>("70000")),
            "invalid value: integer, expected u16 at line 1 column 5");
  EXPECT_EQ(outcome(parse<std::uint16_t>("65535")), "ok 65535");
  EXPECT_EQ(outcome(parse<std::uint64_t>("18446744073709551615")), "ok 18446744073709551615");
  // One above the largest u64 no longer fits any integer kind and is read as floating point, so
  // the error changes from invalid value to invalid type. Compare 4294967296 for u32, which still
  // fits 64 bits and stays an integer.
  EXPECT_EQ(outcome(parse<std::uint64_t>("18446744073709551616")),
            "invalid type: floating point, expected u64 at line 1 "
            "column 20");
  EXPECT_EQ(outcome(parse<std::int32_t>("-2147483648")), "ok -2147483648");
  EXPECT_EQ(outcome(parse<std::int32_t>("2147483647")), "ok 2147483647");
  EXPECT_EQ(outcome(parse<std::int32_t>("2147483648")),
            "invalid value: integer, expected i32 at line 1 column 10");
  EXPECT_EQ(outcome(parse<std::int32_t>("-2147483649")),
            "invalid value: integer, expected i32 at line 1 column 11");
  EXPECT_EQ(outcome(parse<std::int64_t>("-9223372036854775808")), "ok -9223372036854775808");
}

TEST(ReadText, StringsAndBooleans) {
  const Case strings[] = {
      {R"("a\"b\\c\n\u00e9\ud83d\ude00")", "ok a\"b\\c\né\xF0\x9F\x98\x80"},
      {"\"caf\xC3\xA9\"", "ok caf\xC3\xA9"},
      {"5", "invalid type: integer, expected a string at line 1 column 1"},
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {R"("\ud800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : strings) {
    EXPECT_EQ(outcome(parse<std::string>(c.text)), c.expected) << c.text;
  }
  EXPECT_EQ(outcome(parse<bool>("false")), "ok false");
  EXPECT_EQ(outcome(parse<bool>("\"true\"")),
            "invalid type: string, expected a boolean at line 1 column 6");
  EXPECT_EQ(outcome(parse<bool>("null")),
            "invalid type: null, expected a boolean at line 1 column 4");
}

TEST(ReadDocument, OneValueWithWhitespaceAround) {
  // The byte order mark literal is split before the 5 because a hex escape takes every hex digit
  // after it, and \xBF5 would be a single escape. Form feed and vertical tab are not JSON
  // whitespace, so they are refused where a space would be skipped. In 01 the 0 is already a
  // complete number, which leaves the 1 as trailing data.
  const Case cases[] = {
      {" \t\r\n5\n \t", "ok 5"},
      {"5 6", "trailing characters at line 1 column 3"},
      {"5\n x", "trailing characters at line 2 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF"
       "5",
       "expected value at line 1 column 1"},
      {"\f5", "expected value at line 1 column 1"},
      {"\v5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"01", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(parse<std::uint64_t>(c.text)), c.expected) << c.text;
  }
}

TEST(ReadDocument, TrailingDataAfterAnObject) {
  auto r = parse<std::map<std::string, std::uint32_t>>("{\"a\":1} {\"b\":2}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "trailing characters at line 1 column 9");
  // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
  // between the template arguments. Trailing whitespace, including a carriage return, is not
  // trailing data.
  EXPECT_TRUE((parse<std::map<std::string, std::uint32_t>>("{\"a\":1}\r\n")));
}

TEST(ReadDocument, SyntaxErrorsInContainers) {
  // Syntax errors point at the byte that broke the rule: in `[1,]` the bracket at column 4, in
  // `[tru]` the bracket at column 5 where an e was due. Right after `[` the end of input is a
  // missing value, but after `[1` it is an unfinished list.
  const Case cases[] = {
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[", "EOF while parsing a value at line 1 column 1"},
      {"[tru]", "expected value at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = parse<std::vector<std::uint32_t>>(c.text);
    // ASSERT rather than EXPECT, since error() is read next and a successful result holds none. A
    // failure here ends the whole test, not just this row.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
  const Case objects[] = {
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
  };
  for (const auto& c : objects) {
    auto r = parse<std::map<std::string, std::uint32_t>>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
}

// Returns depth arrays inside one another, the innermost empty: nested(3) is `[[[]]]`. The last
// opening bracket sits at column depth, which the expected error columns rely on.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadDocument, NestingLimit) {
  auto any = [](std::string_view text, Options o = {}) { return parse<nlohmann::json>(text, o); };
  EXPECT_TRUE(any(nested(128)));
  // The limit is inclusive: 128 levels pass, and the 129th bracket is refused at the moment it is
  // read, hence column 129.
  auto deep = any(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().display(), "recursion limit exceeded at line 1 column 129");
  // Deep input far beyond the limit fails the same way, without exhausting the stack.
  auto huge = any(std::string(100000, '['));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "recursion limit exceeded");
  // A max_depth of 2 accepts two levels and refuses the third, so the option is inclusive like the
  // default.
  EXPECT_FALSE(any(nested(3), Options{.max_depth = 2}));
  EXPECT_TRUE(any(nested(2), Options{.max_depth = 2}));

  // The value reader bounds a parsed value's nesting the same way.
  nlohmann::json v = nlohmann::json::array();
  // The starting empty array is one level and each pass wraps it in another, giving 130 levels,
  // past the limit of 128. No text is involved, so the expected message has no position.
  for (int i = 0; i < 129; ++i) v = nlohmann::json::array({v});
  auto from = from_value<nlohmann::json>(v);
  ASSERT_FALSE(from);
  EXPECT_EQ(from.error().display(), "recursion limit exceeded");
}

// The generic value reader: nlohmann's own value for every document it
// accepts, and nothing deeper than the limit is ever built.
TEST(ParseValue, SameValueAsTheLibraryParserWithinTheLimit) {
  const std::string_view documents[] = {
      R"({"b":1,"a":[true,false,null],"c":{"d":"x\u00e9"}})",
      R"( [1, -2, 3.5, 1e3, -0, 18446744073709551615, 18446744073709551616] )",
      R"({"k":1,"k":2})",         // the later occurrence wins, as in the library
      "\xEF\xBB\xBF{\"bom\":1}",  // a leading byte order mark is skipped, as in the library
      R"("text")",
      "7",
      "null",
      "[]",
      "{}",
  };
  // json::parse throws on bad input, so every document in the table must be one the library
  // accepts. Equality alone is too weak, because nlohmann compares numbers across kinds and 1
  // equals 1.0; comparing the dumps exposes that difference, while type() looks only at the
  // outermost value.
  for (const auto text : documents) {
    SCOPED_TRACE(text);
    auto ours = parse_value(text);
    ASSERT_TRUE(ours) << ours.error().display();
    const auto theirs = nlohmann::json::parse(text);
    EXPECT_EQ(*ours, theirs);
    EXPECT_EQ(ours->dump(), theirs.dump());
    EXPECT_EQ(ours->type(), theirs.type());
  }
  // Integer tags are kept: -0 is an integer, a large value unsigned.
  auto numbers = parse_value("[-0, 18446744073709551615, -5, 2.0]");
  ASSERT_TRUE(numbers);
  // is_number_integer is true for signed and unsigned values alike, so it only rules out floating
  // point here. is_number_unsigned is the check that tells the two integer tags apart, which
  // matters for values above the signed 64-bit range.
  EXPECT_TRUE((*numbers)[0].is_number_integer());
  EXPECT_TRUE((*numbers)[1].is_number_unsigned());
  EXPECT_TRUE((*numbers)[2].is_number_integer());
  EXPECT_TRUE((*numbers)[3].is_number_float());
}

TEST(ParseValue, DepthIsBoundedWhileReading) {
  // The text is owned here, unlike in Case, because these rows are built at run time and a view
  // would dangle once the temporary string was gone.
  struct DepthCase {
    const char* name;
    std::string text;
    std::string expected;  // "ok" or the error's display
  };
  // 127 opened objects around one empty object make exactly 128 levels, the deepest input
  // accepted.
  const std::string objects128 = [] {
    std::string t;
    for (int i = 0; i < 127; ++i) t += R"({"a":)";
    t += "{}";
    for (int i = 0; i < 127; ++i) t += "}";
    return t;
  }();
  // The columns locate the opening of level 129. With one object outside, its 5 bytes plus 128
  // brackets give 133. For nested objects, 128 openings of 5 bytes put the next brace at 641. In
  // the last row the line break resets the count, so 7 bytes of key and colon plus 128 brackets
  // give 135. The 400,000-level rows stop at the same place as shorter ones, which shows that the
  // rest is not read.
  const DepthCase cases[] = {
      {"128 arrays", nested(128), "ok"},
      {"128 objects", objects128, "ok"},
      {"128 mixed levels", R"({"a":)" + nested(127) + "}", "ok"},
      {"129 arrays", nested(129), "recursion limit exceeded at line 1 column 129"},
      {"129 mixed levels", R"({"a":)" + nested(128) + "}",
       "recursion limit exceeded at line 1 column 133"},
      {"400,000 levels", std::string(400000, '[') + std::string(400000, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"400,000 open objects",
       [] {
         std::string t;
         for (int i = 0; i < 400000; ++i) t += R"({"a":)";
         return t;
       }(),
       "recursion limit exceeded at line 1 column 641"},
      {"deep inside a later member", "{\"ok\":[1,2],\n\"deep\":" + nested(200) + "}",
       "recursion limit exceeded at line 2 column 135"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_value(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.expected);
  }
  EXPECT_FALSE(parse_value(nested(3), Options{.max_depth = 2}));
  EXPECT_TRUE(parse_value(nested(2), Options{.max_depth = 2}));
}

TEST(ParseValue, TruncatedOversizedAndMalformedInput) {
  // Invalid UTF-8 is reported at the byte that breaks the sequence, not at its start: C3 opens a
  // two-byte sequence at column 3 and 28 cannot continue it, so column 4. FF can start nothing and
  // fails at once at column 3. ED A0 would encode a surrogate, which UTF-8 forbids, so A0 is
  // refused.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":"unterminated)", "EOF while parsing a string at line 1 column 18"},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      {R"({"a":1}{})", "trailing characters at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\"\xC3\x28\"]", "invalid unicode code point at line 1 column 4"},
      {"[\"\xFF\"]", "invalid unicode code point at line 1 column 3"},
      {"[\"\xED\xA0\x80\"]", "invalid unicode code point at line 1 column 4"},
      {"\x80", "expected value at line 1 column 1"},
      {"[1e999999]", "number out of range at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = parse_value(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.expected) << c.text;
  }
  // Large but shallow input is read whole: 4 MiB of one string and a wide
  // array of 200,000 elements.
  const std::string big(4 * 1024 * 1024, 'x');
  auto text = parse_value("\"" + big + "\"");
  ASSERT_TRUE(text);
  // Only sizes are compared, so a failure doesn't print megabytes of text, and get_ref reads the
  // string in place without copying it.
  EXPECT_EQ(text->get_ref<const std::string&>().size(), big.size());
  std::string wide = "[0";
  // Starts at 1 because the first element is already in the text, which brings the total to
  // 200,000.
  for (int i = 1; i < 200000; ++i) wide += ",0";
  wide += "]";
  auto array = parse_value(wide);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->size(), 200000u);
}

TEST(ReadContainers, MapsAndSequences) {
  // A repeated key overwrites the earlier entry, so b ends as 3. Keeping the first one, as a plain
  // map insert does, would leave 1.
  auto m = parse<std::map<std::string, std::uint64_t>>(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::uint64_t>{{"a", 2}, {"b", 3}}));
  auto bad = parse<std::map<std::string, std::uint64_t>>(R"({"a":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid type: string, expected u64 at line 1 column 8");
  // An empty array is still refused as a map; having no elements does not make the kinds
  // interchangeable.
  auto not_map = parse<std::map<std::string, std::uint64_t>>("[]");
  ASSERT_FALSE(not_map);
  EXPECT_EQ(not_map.error().display(), "invalid type: sequence, expected a map at line 1 column 0");

  auto v = parse<std::vector<std::string>>(R"(["a", "", "c"])");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::string>{"a", "", "c"}));
  auto not_seq = parse<std::vector<std::string>>(R"("a")");
  ASSERT_FALSE(not_seq);
  EXPECT_EQ(not_seq.error().display(),
            "invalid type: string, expected a sequence at line 1 column 3");
  // Two layers are checked: the Result holds a value because null is a valid reading, and the
  // optional inside it is empty.
  auto opt = parse<std::optional<std::uint32_t>>("null");
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

TEST(ReadAny, KeepsTypesAndLastDuplicate) {
  // The later value replaces the earlier one whole, even when the kinds differ: the array under a
  // disappears and nothing is merged.
  auto v = parse<nlohmann::json>(R"({"a":[1,-2,1.5,"s",true,null],"a":{"x":{}}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"a":{"x":{}}})");
  auto w = parse<nlohmann::json>(R"([1,-2,1.5,"s",true,null])");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->dump(), R"([1,-2,1.5,"s",true,null])");
  // A non-negative literal is tagged unsigned and a negative one signed, a difference that the
  // dump above cannot show.
  EXPECT_TRUE((*w)[0].is_number_unsigned());
  EXPECT_TRUE((*w)[1].is_number_integer());
}

TEST(ValueReader, SameRulesWithoutPositions) {
  // An int literal makes a signed json number, so this also shows that a signed 5 is accepted for
  // an unsigned target. The kind comes from the stored tag: 1.0 is refused although its value is
  // whole.
  EXPECT_EQ(outcome(from_value<std::uint32_t>(nlohmann::json(5))), "ok 5");
  EXPECT_EQ(outcome(from_value<std::uint32_t>(nlohmann::json(1.0))),
            "invalid type: floating point, expected u32");
  EXPECT_EQ(outcome(from_value<std::uint32_t>(nlohmann::json(-1))),
            "invalid value: integer, expected u32");
  EXPECT_EQ(outcome(from_value<std::uint16_t>(nlohmann::json(70000))),
            "invalid value: integer, expected u16");
  EXPECT_EQ(outcome(from_value<std::string>(nlohmann::json("x"))), "ok x");
  EXPECT_EQ(outcome(from_value<std::string>(nlohmann::json())),
            "invalid type: null, expected a string");
}

// The shortest form that reads back as the same number (the accounts' wire
// texts use it); a reader's message names only the kind.
TEST(ReadFloatText, ShortestFormAndMessagesWithoutTheNumber) {
  // The shortest column pins where the notation changes: 150 gains a .0 so that it still reads as
  // floating point, 1e16 keeps its exponent, 1e-5 is written out and 1.5e-7 is not. The text
  // column serves only the parse below; format_float gets the value column.
  const struct {
    std::string_view text;
    double value;
    std::string_view shortest;
  } cases[] = {
      {"0.5", 0.5, "0.5"},       {"1.5e2", 150.0, "150.0"},
      {"1e16", 1e16, "1e16"},    {"1.25e17", 1.25e17, "1.25e17"},
      {"1e-5", 1e-5, "0.00001"}, {"1.5e-7", 1.5e-7, "1.5e-7"},
      {"-2.5", -2.5, "-2.5"},    {"123456789012345.6", 123456789012345.6, "123456789012345.6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_float(c.value), c.shortest) << c.text;
    // Even 1.5e2, which equals 150, is refused for u64, since the spelling and not the value
    // decides the kind. Comparing the whole message proves that the digits are not quoted in it.
    auto r = parse<std::uint64_t>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid type: floating point, expected u64") << c.text;
  }
}

// The messages of a failed read of `text` and of `value`, the text reader's
// first.
template <class T>
std::pair<std::string, std::string> refusals(std::string_view text, const nlohmann::json& value) {
  // Both readers must be asked for the same T, so that any difference between the two strings
  // comes from the reader alone. An unexpected success yields a bare ok without the value.
  auto a = parse<T>(text);
  auto b = from_value<T>(value);
  return {a ? "ok" : a.error().display(), b ? "ok" : b.error().display()};
}

// What a reader reads may be a secret given in the wrong place (a Redis URL
// with its password where a number, a flag, an object or a list belongs):
// its message names the kind and the place, never any part of the value, by
// the text reader and the value reader alike.
TEST(ReadMessages, NameTheKindAndPlaceButNoPartOfTheValue) {
  const std::string url = "redis://:hunter2-pass@redis.internal:6379/1";
  const std::string text = "\n  \"" + url + "\"";
  const nlohmann::json value = url;
  const std::string at = " at line 2 column " + std::to_string(text.size() - 1);
  // Each row needs a different template argument, so the reads happen while the table is built and
  // the loop only compares the stored strings.
  const struct {
    const char* what;
    std::pair<std::string, std::string> got;
    std::string expected;
  } cases[] = {
      {"a number", refusals<std::uint16_t>(text, value), "invalid type: string, expected u16"},
      {"a flag", refusals<bool>(text, value), "invalid type: string, expected a boolean"},
      {"an object", refusals<std::map<std::string, std::string>>(text, value),
       "invalid type: string, expected a map"},
      {"a list", refusals<std::vector<std::string>>(text, value),
       "invalid type: string, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole message is compared, not searched for the secret, so any added fragment of the
    // value would fail the test.
    EXPECT_EQ(c.got.first, c.expected + at);
    EXPECT_EQ(c.got.second, c.expected);
  }
  // A number out of range, given as the digits of a numeric secret.
  const auto pin = refusals<std::uint16_t>("4917263", 4917263);
  // Seven digits put the end of the number at column 7. The value exceeds the u16 maximum of
  // 65535, and the message says only that it was an integer, in both readers.
  EXPECT_EQ(pin.first, "invalid value: integer, expected u16 at line 1 column 7");
  EXPECT_EQ(pin.second, "invalid value: integer, expected u16");
}

}  // namespace
}  // namespace qor::json
