/*
 * Pins down the store's value types without a server: key texts and their index, revisions, the
 * stored JSON form, transaction rules and error translation. Tables of cases feed one constructor
 * or reader, and the expected error shows which rule fires when several are broken. Records built
 * by of_value carry fresh revisions, which the transaction tests reuse to express matching and
 * conflicting checks.
 */
#include "agent/store/model.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace qor::agent::store {
namespace {

std::vector<std::string> parts(std::initializer_list<std::string_view> list) {
  std::vector<std::string> out;
  for (auto p : list) out.emplace_back(p);
  return out;
}

// Unwraps with value(), which throws on a refused key, so tests of invalid input call Key::make
// directly.
Key key(std::string_view kind, std::initializer_list<std::string_view> list) {
  return Key::make(kind, parts(list)).value();
}

TEST(RecordKey, KindsComponentsAndTheBindingsIndex) {
  const Key tpl = key("template", {"a", "b", "c"});
  EXPECT_EQ(tpl.text, "template:5b2261222c2262222c2263225d");
  EXPECT_FALSE(tpl.index.has_value());

  const Key binding = key("binding", {"t", "a", "1", "b"});
  EXPECT_EQ(binding.text, "binding:5b2274222c2261222c2231222c2262225d");
  ASSERT_TRUE(binding.index.has_value());
  // The index text is built from the first three components and leaves out the last, so bindings
  // that differ only there share one index.
  EXPECT_EQ(binding.index->text, "bindings:5b2274222c2261222c2231225d");
  EXPECT_EQ(*binding.index, Index::bindings("t", "a", "1").value());

  // An index needs both the exact kind "binding" and four components: three, five or the kind
  // "binding-launch" give none.
  EXPECT_FALSE(key("binding", {"t", "a", "1"}).index.has_value());
  EXPECT_FALSE(key("binding", {"t", "a", "1", "b", "x"}).index.has_value());
  EXPECT_FALSE(key("binding-launch", {"t", "a", "1", "b"}).index.has_value());
  EXPECT_EQ(key("binding-launch", {"t", "a", "1", "b"}).text,
            "binding-launch:5b2274222c2261222c2231222c2262225d");

  // 2048 bytes is the longest component accepted; the table below starts with 2049.
  const std::string longest(2048, 'x');
  EXPECT_TRUE(Key::make("template", parts({longest})).has_value());
  const Error invalid = Error::invalid("invalid record key");
  // These break the general rules: component length, at least one component, no empty component,
  // and a known kind in its exact lower-case spelling.
  for (const auto& [kind, comps] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"template", {std::string(2049, 'x')}},
           {"template", {}},
           {"template", {"a", ""}},
           {"Binding", {"t", "a", "1", "b"}},
           {"templates", {"a"}},
           {"", {"a"}},
           // The length rule comes before the identity rule of the index.
           {"binding", {"", "a", "1", "b"}},
       }) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(Key::make(kind, comps).error(), invalid);
  }

  // A binding key holds its scope to the identity rule; a template key does not.
  const std::string scope_message =
      "index scope must be nonempty, at most 512 bytes and contain no control characters";
  // A lone space is refused as a scope although it is not empty, while the template key further
  // down accepts it.
  EXPECT_EQ(Key::make("binding", parts({" ", "a", "1", "b"})).error(),
            Error::invalid(scope_message));
  EXPECT_EQ(Key::make("binding", parts({"t", "a\x01", "1", "b"})).error(),
            Error::invalid(scope_message));
  // 513 bytes passes the 2048-byte component rule but exceeds the 512-byte scope limit, so the
  // scope error is the one reported.
  EXPECT_EQ(Key::make("binding", parts({"t", "a", std::string(513, 'v'), "b"})).error(),
            Error::invalid(scope_message));
  EXPECT_TRUE(Key::make("template", parts({" ", "a\x01", "1"})).has_value());
  EXPECT_EQ(Index::bindings("t", "a", "\t").error(), Error::invalid(scope_message));
}

TEST(RecordKey, OrderingComparesTextThenIndex) {
  const Key plain{"binding:aa", std::nullopt};
  const Key indexed{"binding:aa", Index{"bindings:x"}};
  const Key other{"binding:ab", std::nullopt};
  // An empty optional orders before a filled one, so for equal text the key without an index comes
  // first.
  EXPECT_LT(plain, indexed);
  // The text decides first: "aa" precedes "ab" even though the left key has an index and the right
  // one has none.
  EXPECT_LT(indexed, other);
  EXPECT_NE(plain, indexed);
  EXPECT_LT((Key{"binding:aa", Index{"bindings:x"}}), (Key{"binding:aa", Index{"bindings:y"}}));
}

TEST(Revision, IsAFreshLowerCaseUuidVersion4) {
  // The fixed 4 that opens the third group is the UUID version; the pattern leaves the variant
  // digit in the fourth group open.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto r = Revision::make();
    EXPECT_EQ(r.text.size(), 36u);
    EXPECT_TRUE(std::regex_match(r.text, uuid)) << r.text;
    // The set collapses duplicates, so a size of 100 afterwards means that no revision was
    // repeated.
    seen.insert(r.text);
  }
  EXPECT_EQ(seen.size(), 100u);
  // Equal values still get distinct revisions, so rewriting the same value is a change that a
  // check can detect.
  EXPECT_NE(Record::of_value(1).revision, Record::of_value(1).revision);
}

TEST(StoredRecord, WriterOrdersKeysAtEveryDepthAndReaderIsStrict) {
  // One object nests inside an array, so the ordering must reach "x" and "y" too. The é is written
  // as itself, not as a Unicode escape.
  const auto value = nlohmann::json::parse(R"({"z":{"b":1,"a":[{"y":null,"x":"é"}]},"a":true})");
  const Record rec{Revision{"r-1"}, value};
  const std::string text = write_record(rec).value();
  EXPECT_EQ(text, R"({"revision":"r-1","value":{"a":true,"z":{"a":[{"x":"é","y":null}],"b":1}}})");
  EXPECT_EQ(read_record(text).value(), rec);

  // The value may be anything, null included; the array form reads too.
  EXPECT_EQ(read_record(R"({"value":null,"revision":"r"})").value().value, nullptr);
  // In array form the first element is the revision and the second the value; the braces {1, 2}
  // build a JSON array.
  EXPECT_EQ(read_record(R"(["r",[1,2]])").value(), (Record{Revision{"r"}, {1, 2}}));
  // Whitespace after the document is accepted, unlike the trailing text in the table below.
  EXPECT_EQ(read_record("{\"revision\":\"r\",\"value\":1} \n").value().value, 1);

  // Covers unknown, duplicate, missing and mistyped fields, trailing text, wrong array lengths, a
  // bare string and empty input.
  for (const std::string bad : {
           R"({"revision":"r","value":1,"x":1})",  // unknown key
           R"({"revision":"r","revision":"r","value":1})",
           R"({"revision":"r","value":1,"value":1})",
           R"({"revision":"r"})",
           R"({"value":1})",
           R"({"revision":null,"value":1})",
           R"({"revision":1,"value":1})",
           R"({"revision":"r","value":1}])",
           R"({"revision":"r","value":1} x)",
           R"(["r"])",
           R"(["r",1,2])",
           R"("r")",
           "",
       }) {
    SCOPED_TRACE(bad);
    auto r = read_record(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Error::Kind::Corrupt);
  }
  EXPECT_NE(read_record(R"(["r"])").error().message().find("struct Record with 2 elements"),
            std::string::npos);

  // A value string that is not UTF-8 cannot be written.
  const Record broken{Revision{"r"}, std::string("\xff")};
  // Writing reports Invalid, since the fault lies in the caller's value, where reading reports
  // Corrupt.
  EXPECT_EQ(write_record(broken).error().kind(), Error::Kind::Invalid);
}

TEST(StoredRecord, SealedBytesAreAnArrayOfIntegers) {
  const std::vector<std::uint8_t> bytes = {0, 255, 7};
  const Record rec = Record::of_bytes(bytes);
  EXPECT_EQ(rec.value.dump(), "[0,255,7]");
  EXPECT_EQ(rec.decode_bytes().value(), bytes);
  EXPECT_TRUE(Record::of_bytes({}).decode_bytes().value().empty());
  // Elements must be integers from 0 to 255: 1.0 fails because it is a float, and a string or
  // nested array is not converted.
  for (const char* bad : {"[256]", "[-1]", R"(["1"])", "[1.0]", "{}", "null", "[[1]]"}) {
    SCOPED_TRACE(bad);
    const Record stored{Revision{"r"}, nlohmann::json::parse(bad)};
    auto decoded = stored.decode_bytes();
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().kind(), Error::Kind::Corrupt);
    // A failed decode leaves the stored value as it was.
    EXPECT_EQ(stored.value, nlohmann::json::parse(bad));
  }
}

TEST(Transaction, ConstructorRulesInOrder) {
  const Key a = key("template", {"t", "a", "1"});
  const Key b = key("template", {"t", "a", "2"});
  const Key c = key("template", {"t", "a", "3"});
  const Record ra = Record::of_value(1);
  const Record rb = Record::of_value(2);
  auto absent = [](const Key& k) { return Check{k, std::nullopt}; };
  auto holds = [](const Key& k, const Revision& r) { return Check{k, r}; };

  const std::string checks_message = "transaction requires 1..128 checks and at least one write";
  const std::string deletion = "deletion requires a unique checked existing key";
  struct Case {
    std::string name;
    std::vector<Check> checks;
    std::vector<Put> puts;
    std::vector<Key> deletes;
    std::string error;  // empty: accepted
  };
  std::vector<Check> many;
  for (int i = 0; i < 129; ++i)
    many.push_back(absent(key("template", {"t", "a", std::to_string(i)})));
  // Drops the last of the 129 checks to land on the maximum of 128.
  std::vector<Check> limit(many.begin(), many.end() - 1);
  // "same revision" puts the very revision its check expects, which would leave later checks
  // unable to tell old from new. A deletion needs a check that holds a revision, so absent(c) does
  // not qualify, nor does a key that is also put or is listed twice.
  const std::vector<Case> cases = {
      {"create", {absent(a)}, {Put{a, ra}}, {}, ""},
      {"pure check beside a write", {absent(a), holds(b, rb.revision)}, {Put{a, ra}}, {}, ""},
      {"128 checks", limit, {Put{limit[0].key, ra}}, {}, ""},
      {"129 checks", many, {Put{many[0].key, ra}}, {}, checks_message},
      {"no checks", {}, {Put{a, ra}}, {}, checks_message},
      {"no writes", {absent(a)}, {}, {}, checks_message},
      {"duplicate check", {absent(a), holds(a, ra.revision)}, {Put{a, rb}}, {}, "duplicate check"},
      {"duplicate write", {absent(a)}, {Put{a, ra}, Put{a, rb}}, {}, "duplicate write"},
      {"unchecked write", {absent(a)}, {Put{a, ra}, Put{b, rb}}, {}, "unchecked write"},
      {"same revision", {holds(a, ra.revision)}, {Put{a, ra}}, {}, "new revision must differ"},
      {"delete", {holds(a, ra.revision)}, {}, {a}, ""},
      {"put and delete", {holds(a, ra.revision)}, {Put{a, rb}}, {a}, deletion},
      {"delete twice", {holds(a, ra.revision)}, {}, {a, a}, deletion},
      {"delete unchecked", {holds(a, ra.revision)}, {}, {a, b}, deletion},
      {"delete of an absent key", {absent(c)}, {}, {c}, deletion},
      // The check rules come before the write rules.
      {"duplicate check before duplicate write",
       {absent(a), absent(a)},
       {Put{a, ra}, Put{a, rb}},
       {},
       "duplicate check"},
      {"put rules before delete rules",
       {holds(a, ra.revision)},
       {Put{b, rb}},
       {c},
       "unchecked write"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Where a case breaks two rules, the reported error fixes their order: with a put of b and a
    // deletion of c, both unchecked, "unchecked write" wins.
    auto tx = Transaction::with_deletes(cs.checks, cs.puts, cs.deletes);
    if (cs.error.empty()) {
      ASSERT_TRUE(tx.has_value()) << tx.error().display();
      EXPECT_EQ(tx->checks().size(), cs.checks.size());
      EXPECT_EQ(tx->puts().size(), cs.puts.size());
      EXPECT_EQ(tx->deletes(), cs.deletes);
    } else {
      ASSERT_FALSE(tx.has_value());
      EXPECT_EQ(tx.error(), Error::invalid(cs.error));
    }
  }
  // make takes no deletes, so an empty put list leaves the transaction without a write.
  EXPECT_EQ(Transaction::make({absent(a)}, {}).error(), Error::invalid(checks_message));
}

TEST(StoreError, TranslatesIntoTheAgentError) {
  using K = agent::ErrorKind;
  EXPECT_EQ(to_agent_error(Error::invalid("m")), agent::Error(K::Invalid, "m"));
  EXPECT_EQ(to_agent_error(Error::conflict("m")), agent::Error(K::Conflict, "m"));
  // Corrupt is the exception: it becomes Unavailable with a fixed message, so parser positions do
  // not reach the agent's error. The other kinds tested keep their kind and text.
  EXPECT_EQ(to_agent_error(Error::corrupt("missing field `x` at line 1 column 2")),
            agent::Error(K::Unavailable, "invalid stored Agent state"));
  EXPECT_EQ(to_agent_error(Error::unavailable("m")), agent::Error(K::Unavailable, "m"));
  EXPECT_EQ(to_agent_error(Error::outcome_unknown("m")), agent::Error(K::OutcomeUnknown, "m"));
}

}  // namespace
}  // namespace qor::agent::store
