/*
 * Checks how descriptions of structs and enums turn JSON into C++ values, down to the exact error
 * text. A description such as kOuter is a constant listing names, members and, where needed, the
 * reader for a member; the tests hand it to parse for text or to from_value for a document
 * nlohmann has already parsed. Errors from text end in a line and column, errors from a document
 * carry no position. The struct tables run through read_outer and failure, so accepted and refused
 * inputs are compared the same way.
 */
#include "json/schema.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::json {
namespace {

enum class Color { Red, Green, Blue };
enum class Side { Left, Right };

// The order of the names shows in errors: the refusal of an unknown variant lists them as written
// here.
const Enum<Color> kColor{"Color",
                         {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}}};
const Enum<Side> kSide{"Side", {{"left", Side::Left}, {"right", Side::Right}}};

struct Inner {
  std::uint16_t port = 0;
  std::string path = "/";
  bool operator==(const Inner&) const = default;
};

const Struct<Inner> kInner{"Inner",
                           UnknownKeys::Refuse,
                           {required("port", &Inner::port), defaulted("path", &Inner::path)}};

struct Outer {
  std::string name;
  std::optional<std::int32_t> code;
  Color color = Color::Red;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  bool operator==(const Outer&) const = default;
};

// Member order is part of the contract. It gives the positions in the array form, so
// ["n",1,"red",null,[]] fills name, code, color, inner and tags, and it is the order in which an
// unknown-key error lists the names. Moving an entry changes both.
const Struct<Outer> kOuter{
    "Outer",
    UnknownKeys::Refuse,
    {required("name", &Outer::name), optional("code", &Outer::code),
     required("color", &Outer::color, kColor), optional("inner", &Outer::inner, kInner),
     defaulted("tags", &Outer::tags)}};

// The same record, but unknown keys are skipped.
const Struct<Outer> kLenient{
    "Outer",
    UnknownKeys::Skip,
    {required("name", &Outer::name), optional("code", &Outer::code),
     required("color", &Outer::color, kColor), optional("inner", &Outer::inner, kInner),
     defaulted("tags", &Outer::tags)}};

Result<Outer> read_outer(std::string_view text) { return parse<Outer>(text, kOuter); }

// Folds both outcomes into one string, so a table row can expect either "ok" or the full error
// text.
std::string failure(const Result<Outer>& r) { return r ? "ok" : r.error().display(); }

TEST(StructReader, ObjectFormInAnyOrder) {
  auto r = read_outer(
      R"({"tags":["x"],"inner":{"path":"/p","port":8080},"color":"blue","code":-3,"name":"n"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Outer{"n", -3, Color::Blue, Inner{8080, "/p"}, {"x"}}));

  auto minimal = read_outer(R"({"name":"n","color":"green"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (Outer{"n", std::nullopt, Color::Green, std::nullopt, {}}));

  auto nulls = read_outer(R"({"name":"n","color":"red","code":null,"inner":null})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->code);
  EXPECT_FALSE(nulls->inner);

  auto defaulted_path = read_outer(R"({"name":"n","color":"red","inner":{"port":1}})");
  ASSERT_TRUE(defaulted_path);
  EXPECT_EQ(defaulted_path->inner->path, "/");
}

TEST(StructReader, RefusalsName) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The column counts characters up to and including the one blamed, which for a bad key or scalar
  // is its last. In the first row the second "name" spans columns 27 to 32, so 32 is reported. A
  // missing field is known at the closing brace, hence 12 for the twelve characters of
  // {"name":"n"}. In the second row a null still counts as having seen `code`, so the later 1 is a
  // duplicate.
  const Case cases[] = {
      {R"({"name":"n","color":"red","name":"m"})", "duplicate field `name` at line 1 column 32"},
      {R"({"code":null,"name":"n","color":"red","code":1})",
       "duplicate field `code` at line 1 column 44"},
      {R"({"name":"n","color":"red","extra":1})",
       "unknown field `extra`, expected one of `name`, `code`, `color`, `inner`, `tags` at line 1 "
       "column 33"},
      {R"({"name":"n","color":"red","inner":{"port":1,"x":2}})",
       "unknown field `x`, expected `port` or `path` at line 1 column 47"},
      {R"({"color":"red"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"n"})", "missing field `color` at line 1 column 12"},
      {R"({"name":"n","color":"red","inner":{}})", "missing field `port` at line 1 column 36"},
      {R"({"name":null,"color":"red"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"n","color":"red","code":1.0})",
       "invalid type: floating point, expected i32 at line 1 column 36"},
      {R"({"name":"n","color":"red","inner":{"port":70000}})",
       "invalid value: integer, expected u16 at line 1 column 47"},
      {R"("x")", "invalid type: string, expected struct Outer at line 1 column 3"},
      {R"({"name":"n","color":"red","inner":5})",
       "invalid type: integer, expected struct Inner at line 1 column 35"},
      {R"({"name":"n","color":"red"} x)", "trailing characters at line 1 column 28"},
      // The first problem in document order wins, syntax or not.
      {R"({"extra":1,)",
       "unknown field `extra`, expected one of `name`, `code`, `color`, "
       "`inner`, `tags` at line 1 column 8"},
      {R"({"name" "n","extra":1})", "expected `:` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_outer(c.text)), c.expected) << c.text;
}

TEST(StructReader, SkipsUnknownKeysWhenAsked) {
  // The key `x` comes twice here and is still accepted: the duplicate check does not apply to
  // skipped keys.
  auto r = parse<Outer>(R"({"x":{"deep":[1,{"y":null}]},"name":"n","color":"red","x":2,"z":[]})",
                        kLenient);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "n");
  // Skipping never hides a syntax error inside the skipped value.
  auto broken = parse<Outer>(R"({"x":[1,},"name":"n","color":"red"})", kLenient);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "expected value at line 1 column 9");
}

TEST(StructReader, ArrayForm) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // In the array form an optional member may be null but not left off, while a trailing defaulted
  // one may be missing. So ["n",1,"red"] stops at inner with length 3, and [7] is a complete Inner
  // whose path stays "/". Elements beyond the last member are refused where the first of them
  // begins, at column 22 for "extra".
  const Case cases[] = {
      {R"(["n",null,"red",null,[]])", "ok"},
      {R"(["n",1,"red",[7],["a"]])", "ok"},
      {R"(["n",1,"red",[7,"/x"]])", "ok"},  // trailing defaulted element left off
      {R"(["n",1,"red"])",
       "invalid length 3, expected struct Outer with 5 elements at line 1 "
       "column 13"},
      {R"([])", "invalid length 0, expected struct Outer with 5 elements at line 1 column 2"},
      {R"(["n",1,"red",[],[]])",
       "invalid length 0, expected struct Inner with 2 elements at "
       "line 1 column 15"},
      {R"(["n",1,"red",null,[],"extra"])", "trailing characters at line 1 column 22"},
      {R"(["n",1,"red",[1,"/",{}],[]])", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(read_outer(c.text)), c.expected) << c.text;
  auto r = read_outer(R"(["n",1,"red",[7],["a"]])");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Outer{"n", 1, Color::Red, Inner{7, "/"}, {"a"}}));
}

TEST(StructReader, ValueReaderCountsExtraElements) {
  // A parsed document knows its array size up front, so the error counts all 7 elements, where the
  // text reader stops at the first extra one.
  auto extra = from_value<Outer>(nlohmann::json::parse(R"(["n",1,"red",null,[],"x",{}])"), kOuter);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().display(), "invalid length 7, expected fewer elements in array");
  auto missing = from_value<Outer>(nlohmann::json::parse(R"({"name":"n"})"), kOuter);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "missing field `color`");
  auto ok =
      from_value<Outer>(nlohmann::json::parse(R"({"name":"n","color":{"green":null}})"), kOuter);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->color, Color::Green);
}

TEST(EnumReader, NameOrOneMemberObject) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The object form needs exactly one member, whose value must be null; a second key is refused
  // where it opens, at column 15. Refusing an empty object or an array reports column 0, the
  // position before the container begins.
  const Case cases[] = {
      {R"("right")", "ok"},
      {R"({"right":null})", "ok"},
      {R"( { "right" : null } )", "ok"},
      {R"("Right")", "unknown variant, expected `left` or `right` at line 1 column 7"},
      {R"({"up":null})", "unknown variant, expected `left` or `right` at line 1 column 5"},
      {R"({"right":1})", "invalid type: integer, expected unit at line 1 column 10"},
      {R"({"right":null,"left":null})",
       "invalid value: map, expected map with a single key at line 1 column 15"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 0"},
      {R"(1)", "invalid type: integer, expected enum Side at line 1 column 1"},
      {R"(null)", "invalid type: null, expected enum Side at line 1 column 4"},
      {R"(["right"])", "invalid type: sequence, expected enum Side at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse<Side>(c.text, kSide);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.expected) << c.text;
    if (r) {
      EXPECT_EQ(*r, Side::Right);
    }
  }
  auto three = parse<Color>(R"("purple")", kColor);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error().message(), "unknown variant, expected one of `red`, `green`, `blue`");
  EXPECT_EQ(kColor.name_of(Color::Green), "green");
}

// A member with its own rule, reported at the value like the kit's own errors.
Status read_port_text(Reader& r, std::uint16_t& out) {
  // Peeking keeps hold of the value's token before read_json consumes it, so the rule's own error
  // below can still point at the value.
  auto t = r.peek();
  if (!t) return std::unexpected(std::move(t.error()));
  std::string text;
  if (auto s = read_json(r, text); !s) return s;
  // The conditions run left to right and guard std::stoul, which throws on text without digits or
  // on a number too large for it. At most five digits reach it, so the largest input is 99999, and
  // anything above 65535 is refused before the narrowing cast. Leading zeros pass: "00080" gives
  // 80.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos ||
      std::stoul(text) > 65535) {
    return std::unexpected(r.error("invalid port text", **t));
  }
  out = static_cast<std::uint16_t>(std::stoul(text));
  return {};
}

struct Settings {
  std::uint16_t port = 0;
  std::uint64_t entries = 0;
  std::optional<std::string> note;
};

// `note` is a std::optional but listed as defaulted, which lets the array form leave it off, as
// ["1",2] does below; an explicit null is accepted too.
const Struct<Settings> kSettings{
    "Settings",
    UnknownKeys::Refuse,
    {required("port", &Settings::port, read_port_text),
     required("entries", &Settings::entries, read_usize), defaulted("note", &Settings::note)}};

TEST(StructReader, CustomMemberReaders) {
  auto ok = parse<Settings>(R"({"port":"8080","entries":3,"note":null})", kSettings);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->port, 8080);
  EXPECT_FALSE(ok->note);
  auto short_array = parse<Settings>(R"(["1",2])", kSettings);
  ASSERT_TRUE(short_array);
  auto bad = parse<Settings>("{\"entries\":1,\n \"port\":\"80a\"}", kSettings);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid port text at line 2 column 13");
  auto negative = parse<Settings>(R"({"port":"1","entries":-1})", kSettings);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().display(),
            "invalid value: integer, expected usize at line 1 column 24");
}

TEST(OneOf, SerdeStyleLists) {
  EXPECT_EQ(one_of({"a"}), "`a`");
  EXPECT_EQ(one_of({"a", "b"}), "`a` or `b`");
  EXPECT_EQ(one_of({"a", "b", "c"}), "one of `a`, `b`, `c`");
}

}  // namespace
}  // namespace qor::json
