/*
 * Covers an error value made of a kind and a message, in its two outward forms. The display text
 * quotes and escapes the message for people and logs; the JSON form is written as a tree and read
 * back by a reader that tolerates unknown members but little else. Not-found is the special case
 * throughout: it carries no message, in either form. Refusals by the reader are themselves errors,
 * so their texts are checked as well.
 */
#include "agent/core/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::agent::error {
namespace {

TEST(AgentError, DisplayNamesTheKindAndQuotesTheMessage) {
  struct Case {
    Error error;
    std::string display;
  };
  const Case cases[] = {
      {Error::not_found(), "NotFound"},
      {Error(Kind::NotFound, "ignored"), "NotFound"},
      {Error(Kind::Invalid, "a\"b\\c\nd"), R"(Invalid("a\"b\\c\nd"))"},
      {Error(Kind::Unsupported, ""), R"(Unsupported(""))"},
      {Error(Kind::NotReady, "tab\there\r"), R"(NotReady("tab\there\r"))"},
      {Error(Kind::Conflict, std::string("nul\0!", 5)), R"(Conflict("nul\0!"))"},
      {Error(Kind::Unavailable, "it's caf\u00e9"), "Unavailable(\"it's caf\u00e9\")"},
      {Error(Kind::OutcomeUnknown, "e\u0301"), R"(OutcomeUnknown("e\u{301}"))"},
      {Error(Kind::Invalid, "zero\u200bwidth"), R"(Invalid("zero\u{200b}width"))"},
      // Space separators other than U+0020, line separator, private use, bell, DEL.
      {Error(Kind::Invalid,
             "a b\u00a0c\u2028d\ue000e\x07"
             "f\x7f"),
       R"(Invalid("a b\u{a0}c\u{2028}d\u{e000}e\u{7}f\u{7f}"))"},
      // Unassigned code point; printable emoji and CJK stay unchanged.
      {Error(Kind::Invalid, "\U000e0fff \U0001f600\u4e2d"),
       "Invalid(\"\\u{e0fff} \U0001f600\u4e2d\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(AgentError, FormatsAsTheDisplayText) {
  // fmt must give the same text as display(), escapes included, so log lines and direct output
  // agree.
  EXPECT_EQ(fmt::format("{}", Error(Kind::Conflict, "x\"y")), R"(Conflict("x\"y"))");
  EXPECT_EQ(fmt::format("{}", Error::not_found()), "NotFound");
}

TEST(AgentError, TreeFormHasKindAndMessageButNoMessageForNotFound) {
  EXPECT_EQ(Error::not_found().to_value().dump(), R"({"kind":"not_found"})");
  EXPECT_EQ(Error(Kind::Conflict, "m").to_value().dump(), R"({"kind":"conflict","message":"m"})");
  // An empty message is still written for other kinds; just not-found leaves the member out.
  EXPECT_EQ(Error(Kind::OutcomeUnknown, "").to_value().dump(),
            R"({"kind":"outcome_unknown","message":""})");
}

TEST(AgentError, EveryKindRoundTripsThroughItsJsonForm) {
  // The cast relies on the kinds being numbered 0 to 6 without gaps, so a new kind needs a higher
  // bound here. Not-found is among them: its JSON drops the message given here, and the result
  // must still equal the original.
  for (int k = 0; k < 7; ++k) {
    const Error e(static_cast<Kind>(k), "msg \"quoted\"");
    auto back = read_error(e.to_value().dump());
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, e);
  }
}

TEST(AgentError, LenientReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<Error> expected;  // nullopt: a reader error
  };
  // The rules behind the rows: not-found accepts a missing or null message but no other value, not
  // even an empty string, while other kinds need a string. A repeated "kind" or "message" is
  // refused even when both values agree. The array form takes exactly two elements, so not-found
  // needs an explicit null there, and its kind must be a plain string, not the object spelling.
  // Whitespace around the value is fine; anything else after it is not.
  const Case cases[] = {
      {R"({"message":"m","kind":"conflict"})", Error(Kind::Conflict, "m")},
      {R"({"kind":"conflict"})", std::nullopt},
      {R"({"kind":"not_found"})", Error::not_found()},
      {R"({"kind":"not_found","message":null})", Error::not_found()},
      {R"({"kind":"not_found","message":""})", std::nullopt},
      {R"({"kind":"not_found","message":1})", std::nullopt},
      {R"({"kind":"not_found","message":[]})", std::nullopt},
      {R"({"kind":"invalid","message":null})", std::nullopt},
      {R"({"kind":"invalid","message":5})", std::nullopt},
      {R"({"status":503,"kind":"unavailable","message":"m","extra":{"a":[1]}})",
       Error(Kind::Unavailable, "m")},
      {R"({"kind":"Conflict","message":"m"})", std::nullopt},
      {R"({"kind":"conflict","kind":"conflict","message":"m"})", std::nullopt},
      {R"({"kind":"conflict","message":"a","message":"a"})", std::nullopt},
      {R"({"kind":{"not_ready":null},"message":"later"})", Error(Kind::NotReady, "later")},
      {R"({"kind":{"not_ready":1},"message":"later"})", std::nullopt},
      {R"({"kind":5,"message":"m"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["unavailable","down"])", Error(Kind::Unavailable, "down")},
      {R"(["not_found",null])", Error::not_found()},
      {R"(["not_found"])", std::nullopt},
      {R"(["unavailable","down","x"])", std::nullopt},
      {R"([{"unavailable":null},"down"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("invalid")", std::nullopt},
      {R"(null)", std::nullopt},
      {" \t{\"kind\":\"invalid\",\"message\":\"m\"}\r\n ", Error(Kind::Invalid, "m")},
      {R"({"kind":"invalid","message":"m"} x)", std::nullopt},
      {R"({"kind":"invalid","message":"m"}{})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_error(c.text);
    // Rows with an expected error must be read and compare equal; the others must fail to read at
    // all.
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().display();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text << " read as " << got->display();
    }
  }
}

TEST(AgentError, EveryTruncationIsRefusedCleanly) {
  const std::string_view text =
      R"({"extra":[1,{"a":null}],"message":"m","kind":{"conflict":null}})";
  ASSERT_TRUE(read_error(text));
  // Runs over each proper prefix, from the empty text to the one lacking just the final brace. The
  // sample nests an array, an object and the object spelling of a kind, so cuts fall inside each
  // of these.
  for (std::size_t n = 0; n < text.size(); ++n) EXPECT_FALSE(read_error(text.substr(0, n))) << n;
}

TEST(AgentError, ReaderDiagnosticsNameTheCause) {
  auto missing = read_error(R"({"message":"m"})");
  ASSERT_FALSE(missing);
  // Searches for a fragment instead of the whole message, so the rest of the wording may change as
  // long as the member at fault is named.
  EXPECT_NE(missing.error().message().find("`kind`"), std::string::npos);
  auto unknown = read_error(R"({"kind":"nope","message":"m"})");
  ASSERT_FALSE(unknown);
  // An unknown kind must be answered with the full list of accepted names in this order.
  EXPECT_NE(unknown.error().message().find("`invalid`, `unsupported`, `not_found`, `not_ready`, "
                                           "`conflict`, `unavailable`, `outcome_unknown`"),
            std::string::npos)
      << unknown.error().message();
  auto no_message = read_error(R"({"kind":"conflict"})");
  ASSERT_FALSE(no_message);
  EXPECT_NE(no_message.error().message().find("`message`"), std::string::npos);
}

}  // namespace
}  // namespace qor::agent::error
