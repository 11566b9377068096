/*
 * Pins the rules for identifiers, encoded keys, the millisecond clock and scopes by comparing
 * results with literal values. The identifier rule comes first because Scope::validate reports the
 * same sentence, with the failing member's JSON name in front. The scope tests then move from
 * validation to writing and reading, where a Scope written as text or as a JSON tree has to read
 * back equal. The tests share no state, so they can run in any order.
 */
#include "agent/core/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

namespace qor::agent {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Identifier, RuleTable) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The limit counts UTF-8 bytes of the untrimmed value: 511 letters plus a space make 512 and
  // pass, while 512 plus a space make 513 and fail. Whitespace is refused only when nothing else
  // is there, and that includes U+3000 and U+00A0. Control characters are refused anywhere,
  // including DEL and the range U+0080 to U+009F, but the zero-width space U+200B is not a control
  // character and passes.
  const Case cases[] = {
      {"a", true},
      {repeat("a", 512), true},
      {repeat("a", 513), false},
      {repeat("a", 511) + " ", true},
      {repeat("a", 512) + " ", false},
      {repeat("\u4e2d", 200), false},  // 600 bytes
      {"", false},
      {"   ", false},
      {"\u3000\u3000", false},
      {" a ", true},
      {"\ta", false},
      {"a\n", false},
      {"a\u0085b", false},
      {"a\u00a0b", true},
      {"\u00a0", false},
      {"a\u200bb", true},
      {"a\x7f", false},
      {"a\u009f", false},
      {"a\u00a0", true},
  };
  for (const auto& c : cases) {
    auto got = identifier(c.value, "tenant");
    // The byte count is printed too, because several values are blank or invisible in a log.
    EXPECT_EQ(got.has_value(), c.ok) << "value of " << c.value.size() << " bytes: " << c.value;
    if (!got) {
      EXPECT_EQ(got.error(),
                "tenant must be nonempty, at most 512 bytes and contain no control characters");
    }
  }
}

TEST(Identifier, LabelIsInsertedUnchanged) {
  for (std::string_view label :
       {"tenant", "template", "version", "binding_id", "name", "image", "isolation_runtime",
        "index scope", "credential version", "Activator instance id", "SSH trace"}) {
    // An empty value fails under each label, so the label is the one part of the message that
    // varies. Spaces and capitals in it must survive.
    auto got = identifier("", label);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string(label) +
                               " must be nonempty, at most 512 bytes and contain no control "
                               "characters");
  }
}

TEST(EncodeKey, Vectors) {
  // The key is the compact JSON array of the strings, written as lowercase hex: ["a","b"] gives 5b
  // for the bracket, 22 61 22 for "a", 2c for the comma, and so on.
  EXPECT_EQ(encode_key({"a", "b"}), "5b2261222c2262225d");
  EXPECT_EQ(encode_key(std::vector<std::string>{}), "5b5d");
  EXPECT_EQ(encode_key({"a\"b"}), "5b22615c2262225d");
  EXPECT_EQ(encode_key({"\u00e9"}), "5b22c3a9225d");
  // Backslash, slash (not escaped), DEL (not escaped), control characters.
  EXPECT_EQ(encode_key({"\\/\x7f"}), "5b225c5c2f7f225d");
  EXPECT_EQ(encode_key({"\b\f\n\r\t\x01"}), "5b225c625c665c6e5c725c745c7530303031225d");
}

TEST(EncodeKey, DistinctListsGiveDistinctFragments) {
  // The lists differ in where one string ends and the next begins. The string a","b would encode
  // like the pair a and b if its quotes were not escaped.
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"", ""}, {"a", "b"}, {"a,b"}, {"a\",\"b"}, {"ab"}, {"a", "b", ""}};
  std::unordered_set<std::string> seen;
  // insert reports false in second when the fragment is already in the set, so a collision fails
  // here.
  for (const auto& l : lists) EXPECT_TRUE(seen.insert(encode_key(l)).second);
}

TEST(UnixTimeMillis, FollowsTheWallClock) {
  // Read before the call under test, so that the result can be equal or later but not earlier, as
  // long as the system clock is not set back in between.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto now = unix_time_millis();
  ASSERT_TRUE(now);
  EXPECT_GE(*now, static_cast<std::uint64_t>(before));
  // Guards the unit: a count of seconds would be about a thousand times too small to pass.
  EXPECT_GT(*now, 1'600'000'000'000ULL);
}

TEST(Scope, ValidateReportsTheFirstFailingMemberInOrder) {
  // Two members are bad at once, tenant and binding_id. Repairing one at a time shows which of
  // them is reported first.
  Scope s{"", "tpl", "1", "b\n"};
  auto got = s.validate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "tenant must be nonempty, at most 512 bytes and contain no control characters");
  s.tenant = "t";
  EXPECT_EQ(s.validate().error(),
            "binding_id must be nonempty, at most 512 bytes and contain no control characters");
  s.binding_id = "b";
  s.version = " ";
  EXPECT_EQ(s.validate().error(),
            "version must be nonempty, at most 512 bytes and contain no control characters");
  s.version = "1";
  EXPECT_TRUE(s.validate());
}

TEST(Scope, WritersUseDeclaredAndByteOrder) {
  const Scope s{"t", "n", "1", "b"};
  // The text form keeps the declared member order, while the tree sorts its keys by bytes, so
  // binding_id moves from last to first. Code that compares or hashes the bytes must not swap one
  // form for the other.
  EXPECT_EQ(s.to_text(), R"({"tenant":"t","template":"n","version":"1","binding_id":"b"})");
  EXPECT_EQ(s.to_value().dump(), R"({"binding_id":"b","template":"n","tenant":"t","version":"1"})");
}

TEST(Scope, ReaderStrictness) {
  const Scope s{"t", "n", "1", "b"};
  EXPECT_EQ(read_scope(s.to_text()).value(), s);
  // The array form is positional, in the declared order, and needs exactly four elements.
  EXPECT_EQ(read_scope(R"(["t","n","1","b"])").value(), s);
  EXPECT_EQ(scope_from_value(s.to_value()).value(), s);

  const std::string_view bad[] = {
      R"({"tenant":"t","template":"n","version":"1","binding_id":"b","x":null})",
      R"({"tenant":"t","template":"n","version":"1"})",
      R"({"tenant":"t","template":"n","version":1,"binding_id":"b"})",
      R"({"tenant":"t","tenant":"t","template":"n","version":"1","binding_id":"b"})",
      R"({"tenant":null,"template":"n","version":"1","binding_id":"b"})",
      R"(["t","n","1"])",
      R"(["t","n","1","b","x"])",
      R"("t")",
  };
  for (auto text : bad) EXPECT_FALSE(read_scope(text)) << text;

  auto missing = read_scope(R"({"tenant":"t","template":"n","version":"1"})");
  EXPECT_NE(missing.error().message().find("`binding_id`"), std::string::npos);
  auto short_array = read_scope(R"(["t","n","1"])");
  EXPECT_NE(short_array.error().message().find("struct Scope with 4 elements"), std::string::npos);

  // A tree keeps only the last of repeated keys, so the tree reader sees one.
  auto tree = nlohmann::json::parse(
      R"({"tenant":"x","tenant":"t","template":"n","version":"1","binding_id":"b"})");
  EXPECT_EQ(scope_from_value(tree).value(), s);
  // Unlike a repeated key, an unknown member is still visible in the tree, so this reader refuses
  // it as well.
  EXPECT_FALSE(scope_from_value(nlohmann::json::parse(
      R"({"tenant":"t","template":"n","version":"1","binding_id":"b","x":1})")));
}

TEST(Scope, ReadValuesStayExactlyAsRead) {
  auto s = read_scope(R"({"tenant":" t ","template":"N","version":"1","binding_id":"\u00e9"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->tenant, " t ");
  EXPECT_EQ(s->template_name, "N");
  EXPECT_EQ(s->binding_id, "\u00e9");
}

}  // namespace
}  // namespace qor::agent
