// The command-watch frames: what the client link reads and writes, what the
// upstream link reads and writes, and which failed subscriptions ask the
// client to reconnect.

#include "ingress/watch/protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace qor::ingress::watch {
namespace {

using pipeline::IngressOpenError;
using pipeline::StreamError;
using routing::ResolveError;

// Expected texts are compared byte for byte, so the member order is fixed too: op, environmentId,
// commandId, status, stateVersion, error. An absent error writes no key at all, not a null.
TEST(WatchStateTest, EncodingLeavesOutAnEmptyEnvironmentAndAnAbsentError) {
  struct Case {
    WatchState state;
    std::string json;
  };
  // This version is 2^64 - 1, the largest value the field holds. A path through a signed integer
  // or a double would change its digits and fail the comparison.
  WatchState full{"env-1", "cmd-1", "RUNNING", 18446744073709551615ULL, std::nullopt};
  // A zero version is still written as "stateVersion":0, while the empty environment drops its
  // key: zero is a value here, not an absence.
  WatchState bare{"", "cmd-1", "EXITED", 0, std::nullopt};
  WatchState escaped{"e\"1", "c\\1\n", "S", 2, std::string("why \"not\"")};
  const std::vector<Case> cases = {
      {full,
       R"({"op":"state","environmentId":"env-1","commandId":"cmd-1","status":"RUNNING","stateVersion":18446744073709551615})"},
      {bare, R"({"op":"state","commandId":"cmd-1","status":"EXITED","stateVersion":0})"},
      {escaped,
       R"({"op":"state","environmentId":"e\"1","commandId":"c\\1\n","status":"S","stateVersion":2,"error":"why \"not\""})"},
      {WatchState::rejected({"env-2", "cmd-2"}, "command watch subscription limit reached"),
       R"({"op":"state","environmentId":"env-2","commandId":"cmd-2","status":"REJECTED","stateVersion":0,"error":"command watch subscription limit reached"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_state(c.state), c.json);
  // The state passed in has an empty environment, as states read from the upstream link do, and
  // the result carries the given one.
  EXPECT_EQ(WatchState::with_environment(bare, "env-9").environment_id, "env-9");
}

TEST(WatchStateTest, FixedFramesOfBothLinks) {
  // Here the keys stand in alphabetical order, unlike in encode_state, which puts op first. Equal
  // JSON with its keys in another order would fail.
  EXPECT_EQ(
      ready_frame(),
      R"({"capabilities":["multiplexed-command-watch","environment-downstream-aggregation"],"op":"ready","protocolVersion":1})");
  // A single command id is still sent as an array of one, and the request names no environment.
  EXPECT_EQ(upstream_request("subscribe", "cmd-1"), R"({"commandIds":["cmd-1"],"op":"subscribe"})");
  EXPECT_EQ(upstream_request("unsubscribe", "a\"b"),
            R"({"commandIds":["a\"b"],"op":"unsubscribe"})");
}

TEST(WatchStateTest, FailedSubscriptionsReconnectOnlyWhenARetryMayCureThem) {
  using K = StreamError::Kind;
  // Builds the error of a failed relay stream from its kind and text, with the last member left
  // empty.
  auto relay = [](K kind, const char* text) {
    return IngressOpenError{StreamError{kind, text, {}}};
  };
  // An empty text means that the wording is not pinned for that case; the error is then compared
  // with display() alone.
  struct Case {
    const char* label;
    IngressOpenError error;
    std::string status;
    std::string text;
  };
  // Among the relay errors, PermissionDenied and InvalidData end in REJECTED, while NotConnected,
  // Other and ConnectionRefused end in RECONNECT. The two NotConnected cases differ in text but
  // not in outcome. Among the route errors, a resume still under way reconnects but a rejected one
  // does not.
  const std::vector<Case> cases = {
      {"not ready", IngressOpenError{ResolveError::not_ready()}, "RECONNECT",
       "route cache is not ready"},
      {"unavailable", IngressOpenError{ResolveError::unavailable("x")}, "RECONNECT",
       "route point-get is temporarily unavailable: x"},
      {"resuming", IngressOpenError{ResolveError::resuming()}, "RECONNECT", ""},
      {"not found", IngressOpenError{ResolveError::not_found()}, "REJECTED",
       "environment route not found"},
      {"missing endpoint", IngressOpenError{ResolveError::missing_endpoint()}, "REJECTED", ""},
      {"resume rejected", IngressOpenError{ResolveError::resume_rejected("gone")}, "REJECTED", ""},
      {"tenant", IngressOpenError{IngressOpenError::TenantNotAuthorized{}}, "REJECTED",
       "tenant is not authorized for this workload"},
      {"draining", IngressOpenError{IngressOpenError::Draining{}}, "RECONNECT", ""},
      {"route changed", IngressOpenError{IngressOpenError::RouteChanged{}}, "RECONNECT", ""},
      {"authorization changed",
       relay(K::PermissionDenied, "route authorization changed while opening the stream"),
       "REJECTED", "Relay connection failed: route authorization changed while opening the stream"},
      {"invalid data", relay(K::InvalidData, "bad"), "REJECTED", ""},
      {"passive", relay(K::NotConnected, "passive watch cannot wake a environment"), "RECONNECT",
       "Relay connection failed: passive watch cannot wake a environment"},
      {"closed", relay(K::NotConnected, "command watch closed"), "RECONNECT", ""},
      {"handshake", relay(K::Other, "handshake failed"), "RECONNECT", ""},
      {"refused", relay(K::ConnectionRefused, "refused"), "RECONNECT", ""},
  };
  for (const auto& c : cases) {
    // The environment and command of the reference go into the state, so the client can tell which
    // of its subscriptions failed.
    WatchState s = WatchState::subscription_failure({"env", "cmd"}, c.error);
    EXPECT_EQ(s.status, c.status) << c.label;
    EXPECT_EQ(s.environment_id, "env") << c.label;
    EXPECT_EQ(s.state_version, 0U) << c.label;
    // An assertion, not an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(s.error.has_value()) << c.label;
    // The client is given the open error's own display text unchanged, prefix included, such as
    // "Relay connection failed: " for a stream error.
    EXPECT_EQ(*s.error, c.error.display()) << c.label;
    if (!c.text.empty()) {
      EXPECT_EQ(*s.error, c.text) << c.label;
    }
    // The status alone ties the two together: a state that says RECONNECT also closes the client's
    // connection, and a REJECTED one leaves it open for the other subscriptions.
    EXPECT_EQ(s.closes_connection(), c.status == "RECONNECT") << c.label;
  }
  // Only the exact nine bytes close the connection.
  WatchState lower{"e", "c", "reconnect", 0, std::nullopt};
  // The comparison is case-sensitive.
  EXPECT_FALSE(lower.closes_connection());
  WatchState longer{"e", "c", "RECONNECT ", 0, std::nullopt};
  // With its trailing space this status has ten bytes, so a prefix match would wrongly take it for
  // RECONNECT.
  EXPECT_FALSE(longer.closes_connection());
}

TEST(ClientFrameTest, ReadsRequestsAndRefusesInvalidFrames) {
  // The last three members are compared for valid frames; for the others they are fillers, as the
  // loop moves on after checking the error.
  struct Case {
    const char* text;
    bool valid;
    std::optional<std::uint32_t> version;
    std::string op;
    std::size_t commands;
  };
  // A missing and a null protocolVersion both read as no value, and missing commands read as an
  // empty list. Unknown members are skipped at both levels. Version 7 and op "x" are read as they
  // stand, so judging them is left to the caller. 4294967296 is 2^32, one past the largest 32-bit
  // value, and refuses the frame instead of wrapping to 0.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":1,"op":"subscribe","commands":[{"environmentId":"e","commandId":"c"}]})",
       true, 1, "subscribe", 1},
      {R"({"op":"unsubscribe"})", true, std::nullopt, "unsubscribe", 0},
      {R"({"protocolVersion":null,"op":"x","commands":[],"extra":{"a":[1]}})", true, std::nullopt,
       "x", 0},
      {R"({"protocolVersion":7,"op":"subscribe","commands":[{"commandId":"c","environmentId":"e","z":1},{"environmentId":"f","commandId":"d"}]})",
       true, 7, "subscribe", 2},
      {R"({"protocolVersion":1})", false, {}, "", 0},                            // no op
      {R"({"op":"subscribe","op":"subscribe"})", false, {}, "", 0},              // repeated
      {R"({"op":1})", false, {}, "", 0},                                         // wrong type
      {R"({"op":"subscribe","protocolVersion":"1"})", false, {}, "", 0},         // wrong type
      {R"({"op":"subscribe","protocolVersion":-1})", false, {}, "", 0},          // not u32
      {R"({"op":"subscribe","protocolVersion":4294967296})", false, {}, "", 0},  // not u32
      {R"({"op":"subscribe","commands":[{"environmentId":"e"}]})", false, {}, "", 0},
      {R"({"op":"subscribe","commands":{}})", false, {}, "", 0},
      {R"(not json)", false, {}, "", 0},
      {R"({"op":"subscribe"} {})", false, {}, "", 0},
  };
  for (const auto& c : cases) {
    auto read = read_client_frame(c.text);
    // Stops the test on a mismatch, since the lines below use either the error or the value and
    // the other one would not be there.
    ASSERT_EQ(read.has_value(), c.valid) << c.text;
    if (!c.valid) {
      EXPECT_FALSE(read.error().empty()) << c.text;
      continue;
    }
    EXPECT_EQ(read->protocol_version, c.version) << c.text;
    EXPECT_EQ(read->op, c.op) << c.text;
    EXPECT_EQ(read->commands.size(), c.commands) << c.text;
  }
  auto missing = read_client_frame(R"({"commands":[]})");
  ASSERT_FALSE(missing);
  // The message has to name the missing member, so that whoever sent the frame can tell what to
  // add.
  EXPECT_NE(missing.error().find("op"), std::string::npos) << missing.error();
  auto two = read_client_frame(
      R"({"op":"s","commands":[{"environmentId":"e","commandId":"c"},{"environmentId":"e","commandId":"d"}]})");
  ASSERT_TRUE(two);
  // Commands keep the order of the frame, and two of the same environment stay separate entries.
  EXPECT_EQ(two->commands[1], (WatchCommandRef{"e", "d"}));
}

// Two outcomes are kept apart: text that is not JSON gives no state, while valid JSON of the wrong
// shape gives a state filled with defaults.
TEST(UpstreamFrameTest, DaemonFramesBecomeStatesWithDefaultsForWhatIsMissing) {
  struct Case {
    const char* text;
    std::optional<WatchState> state;
  };
  // The expected state has an empty environment and no error, since neither is taken from a daemon
  // frame.
  auto st = [](std::string command, std::string status, std::uint64_t version) {
    return WatchState{"", std::move(command), std::move(status), version, std::nullopt};
  };
  // A member of the wrong type counts as missing: an empty id, NOT_FOUND or version 0. A version
  // of 18446744073709551616, one past the 64-bit range, becomes 0 and is not clamped to the
  // maximum. Even an array or a bare string at the top level gives the full set of defaults.
  const std::vector<Case> cases = {
      {R"({"op":"state","commandId":"c","status":"RUNNING","stateVersion":5})",
       st("c", "RUNNING", 5)},
      {R"({"commandId":"c"})", st("c", "NOT_FOUND", 0)},
      {R"({"commandId":"c","status":"X","stateVersion":-1})", st("c", "X", 0)},
      {R"({"commandId":"c","status":"X","stateVersion":1.5})", st("c", "X", 0)},
      {R"({"commandId":"c","status":"X","stateVersion":"3"})", st("c", "X", 0)},
      {R"({"commandId":"c","status":"X","stateVersion":18446744073709551616})", st("c", "X", 0)},
      {R"({"commandId":7,"status":null})", st("", "NOT_FOUND", 0)},
      {R"([1,2])", st("", "NOT_FOUND", 0)},
      {R"("RUNNING")", st("", "NOT_FOUND", 0)},
      {R"({"commandId":"c","status":"RECONNECT"})", st("c", "RECONNECT", 0)},
      // Members of a nested object or array never stand for the top-level
      // ones, also when they come after them.
      {R"({"commandId":"c","status":"RUNNING","detail":{"status":"x"}})", st("c", "RUNNING", 0)},
      {R"({"commandId":"c","status":"S","stateVersion":4,"detail":{"commandId":"d","stateVersion":9}})",
       st("c", "S", 4)},
      {R"({"commandId":"c","status":"S","detail":[{"status":"x","commandId":"d"}]})",
       st("c", "S", 0)},
      {R"(not json)", std::nullopt},
      {R"({"commandId":"c")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_upstream_state(c.text), c.state) << c.text;
}

// Frames from either side are bounded in depth before anything is kept:
// 128 levels read, one more or a frame of 400,000 levels refused.
TEST(FrameDepthTest, DeepFramesAreRefusedFromBothSides) {
  // Gives that many opening brackets and as many closing ones: nest(2) is [[]], two levels deep.
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // A skipped member of a client frame may nest up to the limit.
  const std::string client_ok = R"({"op":"subscribe","x":)" + nest(127) + "}";
  // The frame's own object counts as a level, so 127 arrays inside it make exactly 128.
  EXPECT_TRUE(read_client_frame(client_ok));
  // One array more makes 129 levels. Skipped members therefore count towards the limit although
  // nothing of them is kept.
  const std::string client_deep = R"({"op":"subscribe","x":)" + nest(128) + "}";
  auto refused = read_client_frame(client_deep);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("recursion limit exceeded"), std::string::npos) << refused.error();
  // A reader that called itself for each level with no bound could run out of stack here, so the
  // refusal has to come while reading down, not after the whole text is read.
  auto huge = read_client_frame(R"({"op":"subscribe","x":)" + nest(400000) + "}");
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().find("recursion limit exceeded"), std::string::npos);
  // Truncated and invalid UTF-8 frames are refused too.
  EXPECT_FALSE(read_client_frame(R"({"op":"subscribe","commands":[)"));
  // C3 opens a two-byte UTF-8 sequence, but 28 is an ordinary parenthesis and not a continuation
  // byte.
  EXPECT_FALSE(read_client_frame("{\"op\":\"sub\xC3\x28\"}"));

  // Puts the nested arrays in a member the reader does not use; as above, the outer object adds
  // one level to the given depth.
  const auto daemon = [&](std::size_t depth) {
    return R"({"commandId":"c","status":"RUNNING","extra":)" + nest(depth) + "}";
  };
  EXPECT_EQ(read_upstream_state(daemon(127)), (WatchState{"", "c", "RUNNING", 0, std::nullopt}));
  EXPECT_EQ(read_upstream_state(daemon(128)), std::nullopt);
  EXPECT_EQ(read_upstream_state(daemon(400000)), std::nullopt);
  // The byte FF occurs nowhere in UTF-8, so the whole frame is refused instead of giving an id
  // with a broken byte.
  EXPECT_EQ(read_upstream_state("{\"commandId\":\"c\xFF\"}"), std::nullopt);
}

// A daemon frame read the slow way: the general reader's whole document,
// with the three members looked up in its top-level object.
std::optional<WatchState> reference(std::string_view text) {
  auto parsed = json::parse_value(text);
  // Refused text gives no state, which is also what read_upstream_state must answer for it.
  if (!parsed) return std::nullopt;
  // Initialised with = on purpose to be kept: with braces, some compilers take the value as an
  // initializer list and wrap it in an array of one, and the object test below would fail.
  const nlohmann::json value = std::move(*parsed);
  WatchState s;
  // Set before the look-ups, so it stays when status is missing or is not a string. The other
  // members keep their empty or zero defaults in the same way.
  s.status = std::string(kNotFound);
  if (value.is_object()) {
    // The type is tested before get, which throws on a value of another type. The same holds for
    // the status below.
    if (auto it = value.find("commandId"); it != value.end() && it->is_string())
      s.command_id = it->get<std::string>();
    if (auto it = value.find("status"); it != value.end() && it->is_string())
      s.status = it->get<std::string>();
    // A negative number, a fraction or an integer past 64 bits is not held as unsigned, so the
    // version stays 0.
    if (auto it = value.find("stateVersion"); it != value.end() && it->is_number_unsigned())
      s.state_version = it->get<std::uint64_t>();
  }
  return s;
}

// The daemon's frames are read without building a document; what they give
// must be what reading the whole document gives (the reference below, the
// general reader's value with the members looked up), for every kind of
// text: repeated members (the last counts), members of nested objects (not
// looked at), every JSON type in each member, a byte order mark, white
// space, trailing bytes, escapes, numbers at and past the 64-bit edge,
// truncated text, invalid UTF-8 and nesting at and past the depth limit.
TEST(UpstreamFrameTest, ReadingWithoutADocumentGivesWhatTheDocumentGives) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Texts that are not JSON belong in the list too, since both readers must then give no state. In
  // the second text the last of each repeated member has the wrong type, so the result is an empty
  // id, NOT_FOUND and 0, not the earlier good values. The last text is given its length of 18, 17
  // characters and a zero byte, because a plain C string would end before that byte.
  std::vector<std::string> texts = {
      R"({"commandId":"a","commandId":"b","status":"S","stateVersion":3,"stateVersion":4})",
      R"({"commandId":"a","commandId":7,"status":"S","status":null,"stateVersion":3,"stateVersion":"x"})",
      R"({"commandId":{"commandId":"inner"},"status":["RUNNING"],"stateVersion":{"v":1}})",
      R"({"x":{"commandId":"inner","status":"IN","stateVersion":9},"commandId":"c"})",
      R"({"commandId":"c","x":[{"status":"IN"}],"status":"OUT"})",
      R"({"commandId":true,"status":false,"stateVersion":null})",
      R"({"stateVersion":-0,"commandId":"c"})",
      R"({"stateVersion":0,"commandId":"c"})",
      R"({"stateVersion":18446744073709551615})",
      R"({"stateVersion":18446744073709551616})",
      R"({"stateVersion":1e3})",
      R"({"stateVersion":-5})",
      "\xEF\xBB\xBF{\"commandId\":\"bom\"}",
      " \t\r\n{\"commandId\" : \"c\" , \"status\" : \"S\"}\n ",
      R"({"commandId":"c"} x)",
      R"({"commandId":"c"}{})",
      R"({"commandId":"\u00e9\n\"q\"","status":"\ud83d\ude00"})",
      R"({"commandId":"\ud800"})",
      "{\"commandId\":\"c\xC3\x28\"}",
      R"({"commandId":"c",)",
      R"({"commandId":"c)",
      R"({"commandId")",
      "",
      "   ",
      "null",
      "42",
      R"([{"commandId":"c"}])",
      R"({})",
      R"({"commandId":"c"})" + std::string(1000, ' '),
      R"({"commandId":"c","deep":)" + nest(127) + "}",
      R"({"commandId":"c","deep":)" + nest(128) + "}",
      nest(128),
      nest(129),
      R"({"commandId":"c","deep":)" + std::string(100000, '[') + "}",
      R"({"commandId":")" + std::string(1 << 20, 'x') + R"("})",
      // Nested members after the top-level ones.
      R"({"commandId":"c","status":"RUNNING","detail":{"status":"x"}})",
      R"({"status":"S","stateVersion":2,"a":{"b":{"stateVersion":3,"commandId":"z"}}})",
      // The edges of the daemon's usual form: every kind of value, keys and
      // strings with escapes, bytes past ASCII, DEL and control bytes, and
      // numbers JSON refuses.
      R"({"op":"state","commandId":"c3","status":"RUNNING","stateVersion":17})",
      R"({"status":"S","commandId":"c"})",
      R"({"status":"S!","commandId":"c\/d"})",
      "{\"status\":\"\x7F\",\"commandId\":\"c\"}",
      "{\"status\":\"a\x1F\"}",
      "{\"status\":\"a\tb\"}",
      "{\"status\":\"caf\xC3\xA9\"}",
      R"({"stateVersion":01})",
      R"({"stateVersion":1.})",
      R"({"stateVersion":.5})",
      R"({"stateVersion":+1})",
      R"({"stateVersion":-})",
      R"({"stateVersion":1e})",
      R"({"stateVersion":1E+2})",
      R"({"stateVersion":0.0})",
      R"({"stateVersion":-0.0e-0})",
      R"({"stateVersion":99999999999999999999999})",
      R"({"stateVersion":7,"stateVersion":true})",
      R"({"stateVersion":tru})",
      R"({"stateVersion":nulll})",
      R"({"stateVersion":5x})",
      R"({"commandId":"c",})",
      R"({,"commandId":"c"})",
      R"({"commandId" "c"})",
      R"({"commandId":"c" "status":"S"})",
      R"({"commandId":})",
      R"({"commandId")",
      std::string("{\"commandId\":\"c\"}\0", 18),
  };
  for (const auto& text : texts) {
    // The printed text is cut to 120 bytes because one of the frames holds an id of 1,048,576
    // characters.
    EXPECT_EQ(read_upstream_state(text), reference(text)) << text.substr(0, 120);
  }
}

// Random frames, most of them of the daemon's usual flat form and many a
// step away from it (an escape, a byte past ASCII, a nested value, a number
// JSON refuses, a missing or extra byte, a cut): each is read as the
// document reads it. Seeded, so a failure repeats.
TEST(UpstreamFrameTest, RandomFramesAreReadAsTheDocumentReadsThem) {
  // The engine gives the same numbers everywhere, but how the distributions use them is left to
  // the standard library, so another library may build other frames from this seed.
  std::mt19937 random(20240607);
  // Both bounds of the distribution are inclusive, hence the minus one; the list must not be
  // empty, or the upper bound would wrap around.
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  // Draws 0 to 99, so chance(10) is true for the ten values 0 to 9.
  auto chance = [&](int percent) {
    return std::uniform_int_distribution<int>(0, 99)(random) < percent;
  };
  const std::vector<std::string> keys = {R"("commandId")", R"("status")", R"("stateVersion")",
                                         R"("op")",        R"("x")",      R"("st\u0061tus")",
                                         R"("commandid")", R"("")"};
  // Valid and invalid values are mixed: 01, -, nul and the string with a raw control byte make the
  // whole frame invalid. The nested ones repeat the wanted names one or more levels down, where
  // they must be ignored.
  const std::vector<std::string> values = {R"("c1")",
                                           R"("RUNNING")",
                                           R"("")",
                                           R"("a\"b")",
                                           "\"\xC3\xA9\"",
                                           "\"\x7F\"",
                                           "\"\x01\"",
                                           R"(0)",
                                           R"(17)",
                                           R"(-3)",
                                           R"(1.5)",
                                           R"(2e3)",
                                           R"(01)",
                                           R"(-)",
                                           R"(18446744073709551615)",
                                           R"(18446744073709551616)",
                                           R"(true)",
                                           R"(false)",
                                           R"(null)",
                                           R"(nul)",
                                           R"({})",
                                           R"([])",
                                           R"({"status":"in"})",
                                           R"([{"commandId":"in"}])",
                                           R"({"a":[1,{"stateVersion":2}]})"};
  // The empty entry stands three times, so that about three draws in seven add no white space and
  // compact frames stay common.
  const std::vector<std::string> spaces = {"", "", "", " ", "\n", "\t ", "\r\n"};
  for (int round = 0; round < 20000; ++round) {
    std::string text = pick(spaces) + "{";
    // Zero members give an empty object. With up to five drawn from eight keys, repeated members
    // come up often without being set up.
    const int members = std::uniform_int_distribution<int>(0, 5)(random);
    for (int m = 0; m < members; ++m) {
      // The comma goes before each member but the first, so the frame is well formed in its
      // structure until a later step damages it.
      if (m > 0) text += pick(spaces) + "," + pick(spaces);
      text += pick(keys) + pick(spaces) + ":" + pick(spaces) + pick(values);
    }
    text += pick(spaces) + "}" + pick(spaces);
    if (chance(10)) {  // one byte changed
      // The text holds at least its two braces here, so size() - 1 cannot wrap. This step has to
      // stay before the cut, which may leave nothing to index.
      const auto at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(random);
      // The new byte may be a zero, break the UTF-8 or happen to equal the old one; the comparison
      // holds in each case.
      text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    }
    // The new length runs from 0 to the full size, so the cut may leave an empty text or change
    // nothing.
    if (chance(5)) text.resize(std::uniform_int_distribution<std::size_t>(0, text.size())(random));
    // After a whole object this makes trailing bytes, which JSON refuses; after a cut to nothing
    // the value stands alone, such as 17, and gives a state of defaults.
    if (chance(3)) text += pick(values);
    // Stops at the first difference, so one fault does not print thousands of frames. Each round
    // depends on all the draws before it, so the message carries the text itself, which can be
    // added to the fixed list above.
    ASSERT_EQ(read_upstream_state(text), reference(text)) << "round " << round << ": " << text;
  }
}

}  // namespace
}  // namespace qor::ingress::watch
