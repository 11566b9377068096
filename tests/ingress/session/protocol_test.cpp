// Frontend request frames: their checks with the exact messages, the E2A
// request bytes and acceptance frames written for them, and the error frame
// for a refused frame.

#include "ingress/session/protocol.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace qor::ingress::session::protocol {
namespace {

using nlohmann::json;

// Dereferences what encode returns without a check, so the value must be encodable. Object keys
// come out sorted, which lets the expected strings below be compared byte for byte.
std::string text(const json& value) { return *encode(value); }

// "ok" or the display text of the refusal.
std::string outcome(std::string_view frame) {
  auto r = Request::parse(frame);
  return r ? "ok" : r.error().display();
}

// A request frame of exactly `size` bytes: the padding sits in a params string.
std::string frame_of_size(std::size_t size) {
  // The fixed text takes 66 bytes, 63 in head and 3 in tail, so kFrameLimit leaves 8,388,542
  // padding characters. A size below 66 would make the unsigned subtraction wrap to a huge count.
  const std::string head = R"({"type":"req","id":"big","method":"custom.op","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The arrays sit inside params, itself inside the frame object, so the total nesting is depth + 2.
// The brackets balance and the rest is a valid request, which leaves depth as the sole ground for
// a refusal.
std::string nested(std::size_t depth) {
  return R"({"type":"req","id":"n1","method":"custom.op","params":{"a":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}}";
}

TEST(RequestParse, RefusalsCarryTheExactMessages) {
  struct Case {
    std::string frame;
    std::string expected;
  };
  const std::string id257(257, 'a');
  // Near pairs of rows show where a rule ends: the control character U+0085 is refused but the
  // no-break space U+00A0 passes; params may be absent but not null; an unknown member is ignored
  // but a repeated id is refused. The array form gives type, id, method, params and the stream
  // flag by position, and the last two may be left out. Nesting of 120 passes and 200 fails, so
  // the exact depth limit is not pinned here.
  const std::vector<Case> cases = {
      {R"({"type":"req","id":"a","method":"session.list"})", "ok"},
      {R"(["req","a","session.list"])", "ok"},
      {R"(["req","a","chat.send",{"session_id":"s"},false])", "ok"},
      {R"({"type":"req","id":"a","method":"session.list","extra":[1,{"x":null}]})", "ok"},
      {R"({"type":"REQ","id":"a","method":"session.list"})", "invalid Vornix request identity"},
      {R"({"type":"req","id":"   ","method":"session.list"})", "invalid Vornix request identity"},
      {R"({"type":"req","id":")" + id257 + R"(","method":"session.list"})",
       "invalid Vornix request identity"},
      {R"({"type":"req","id":"a\tb","method":"session.list"})", "invalid Vornix request identity"},
      {R"({"type":"req","id":"a\u0085","method":"session.list"})",
       "invalid Vornix request identity"},
      {R"({"type":"req","id":"a\u00a0","method":"session.list"})", "ok"},
      {R"({"type":"req","id":"a","method":"x\u0085"})", "invalid Vornix method"},
      {R"({"type":"req","id":"a","method":"x\u00a0y"})", "ok"},
      {R"({"type":"req","id":"a","method":" "})", "invalid Vornix method"},
      {R"({"type":"req","id":"a","method":"session.list","params":null})",
       "invalid Vornix request"},
      {R"({"type":"req","id":"a","method":"session.list","params":[]})", "invalid Vornix request"},
      {R"({"type":"req","id":7,"method":"session.list"})", "invalid Vornix request"},
      {R"({"type":"req","id":"a","method":"session.list","is_stream":"true"})",
       "invalid Vornix request"},
      {R"({"type":"req","id":"a","id":"b","method":"session.list"})", "invalid Vornix request"},
      {R"({"type":"req","id":"a"})", "invalid Vornix request"},
      {R"({"type":"req","id":"a","method":"session.list")", "invalid Vornix request"},
      {R"({"type":"req","id":"a","method":"session.list"} x)", "invalid Vornix request"},
      {"not json", "invalid Vornix request"},
      {"{\"type\":\"req\",\"id\":\"\xff\",\"method\":\"session.list\"}", "invalid Vornix request"},
      {"{\"type\":\"req\",\"id\":\"a\",\"method\":\"m\xc3\"}", "invalid Vornix request"},
      {"", "invalid Vornix request"},
      {R"(["req","a"])", "invalid Vornix request"},
      {R"({"type":"req","id":"a","method":"chat.send"})", "invalid or missing session_id"},
      {R"({"type":"req","id":"a","method":"chat.send","params":{"session_id":5}})",
       "invalid or missing session_id"},
      {R"({"type":"req","id":"a","method":"history.get","params":{"session_id":".s"}})",
       "invalid or missing session_id"},
      {R"({"type":"req","id":"a","method":"session.list","params":{"session_id":"a b"}})",
       "invalid or missing session_id"},
      {R"({"type":"req","id":"a","method":"custom.op","params":{"session_id":null}})",
       "invalid or missing session_id"},
      {R"({"type":"req","id":"a","method":"session.create","params":{"session_id":5}})", "ok"},
      {nested(120), "ok"},
      {nested(200), "invalid Vornix request"},
      {nested(100000), "invalid Vornix request"},
  };
  for (const auto& c : cases) {
    // The failure text is cut to 120 characters because nested(100000) is over 200,000 characters
    // long.
    EXPECT_EQ(outcome(c.frame), c.expected) << c.frame.substr(0, 120);
  }
}

TEST(RequestParse, FrameLimitIsTestedOnTheRawText) {
  const std::string exact = frame_of_size(kFrameLimit);
  ASSERT_EQ(exact.size(), 8'388'608u);
  auto read = Request::parse(exact);
  // The streamed text is evaluated when the assertion fails, so error() is not called on a result
  // that holds a value.
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->id, "big");

  // The E2A request around those params is larger than a frame.
  auto prepared = read->prepare("user-1", "b-1");
  // The frame spends 56 bytes around its params, and the E2A form needs more than that. Params
  // that fit the one can overflow the other, so prepare has to test the size again after parse has
  // passed it.
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), ProtocolError::Kind::FrameLimit);

  const std::string over = frame_of_size(kFrameLimit + 1);
  auto refused = Request::parse(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::FrameLimit);
  EXPECT_EQ(refused.error().display(), "Vornix message exceeds AgentServer frame limit");
  // The id is blank although the frame carries "big": error_frame gives no id back for text over
  // the limit.
  EXPECT_EQ(text(frontend::error_frame(over, refused.error())),
            R"({"code":"BAD_REQUEST","error":"Vornix message exceeds AgentServer frame limit",)"
            R"("id":"","ok":false,"type":"res"})");
}

TEST(RequestParse, MethodTableFixesKindSessionAndStreaming) {
  // With params and is_stream left out, params becomes an empty object rather than null, and the
  // streaming flag is false.
  auto bare = Request::parse(R"({"type":"req","id":"a","method":"session.list"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->kind, Method::SessionList);
  EXPECT_FALSE(bare->session_id);
  EXPECT_EQ(text(bare->params), "{}");
  EXPECT_FALSE(bare->is_stream);

  struct Case {
    std::string method;
    bool frame_stream;
    Method kind;
    bool is_stream;
  };
  // The rows with a known method ask for the opposite of what they get: chat.send sends false and
  // ends up true, chat.interrupt sends true and ends up false. Names match exactly, so a capital
  // letter or a trailing space makes the method Other, and then the frame's own flag is kept.
  const std::vector<Case> cases = {
      {"chat.send", false, Method::ChatSend, true},
      {"history.get", false, Method::HistoryGet, true},
      {"chat.interrupt", true, Method::ChatInterrupt, false},
      {"chat.user_answer", true, Method::ChatUserAnswer, false},
      {"chat.corvelant_reply", true, Method::ChatCorvelantReply, false},
      {"session.get_metadata", true, Method::SessionGetMetadata, false},
      {"Chat.send", true, Method::Other, true},
      {"chat.send ", false, Method::Other, false},
  };
  for (const auto& c : cases) {
    // The doubled braces after params matter: nlohmann reads a list of pairs that start with
    // strings as an object, so this gives {"session_id":"s-1"} and not an array.
    json frame = {{"type", "req"},
                  {"id", "r"},
                  {"method", c.method},
                  {"is_stream", c.frame_stream},
                  {"params", {{"session_id", "s-1"}}}};
    auto r = Request::parse(text(frame));
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ(r->kind, c.kind) << c.method;
    EXPECT_EQ(r->is_stream, c.is_stream) << c.method;
    EXPECT_EQ(r->session_id, "s-1") << c.method;
  }
  auto create = Request::parse(
      R"({"type":"req","id":"a","method":"session.create","is_stream":true,"params":{"session_id":"s-1"}})");
  ASSERT_TRUE(create);
  // session.create drops the session_id, although this one is valid, and does not stream although
  // the frame asks for it.
  EXPECT_FALSE(create->session_id);
  EXPECT_FALSE(create->is_stream);
}

TEST(SessionIdRule, LengthCharactersAndEdges) {
  // 80 characters pass and 81 fail. The edges are stricter than the middle: a-b.c_d9 passes, but a
  // dot at either end or a dash at the end is refused. An underscore may stand alone where a dot
  // or a dash may not. The last row is valid UTF-8 with letters outside ASCII.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a", true},
      {"_", true},
      {"1", true},
      {"a-b.c_d9", true},
      {"A.B-C_1", true},
      {std::string(80, 'x'), true},
      {"", false},
      {".", false},
      {"-", false},
      {".abc", false},
      {"abc.", false},
      {"abc-", false},
      {"a b", false},
      {"a/b", false},
      {std::string(81, 'x'), false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& [id, ok] : cases) EXPECT_EQ(session_id(id), ok) << id;
}

// The backend id b-1 goes into the E2A request, while the frontend id c1 appears in the acceptance
// frame. The user_id in params is dropped in favour of the argument of prepare, the false
// streaming flag becomes true, and content is copied to query.
TEST(RequestPrepare, GoldenChatSendBytes) {
  auto r =
      Request::parse(R"({"type":"req","id":"c1","method":"chat.send","is_stream":false,)"
                     R"("params":{"session_id":"s-1","user_id":"someone-else","content":"hi"}})");
  ASSERT_TRUE(r);
  auto p = r->prepare("user-1", "b-1");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(text(p->request),
            R"({"channel":"web","identity_origin":"user","is_stream":true,"method":"chat.send",)"
            R"("params":{"content":"hi","query":"hi","session_id":"s-1"},"protocol_version":"1.0",)"
            R"("provenance":{"source_protocol":"e2a"},"request_id":"b-1","session_id":"s-1",)"
            R"("user_id":"user-1"})");
  ASSERT_TRUE(p->local_frame);
  EXPECT_EQ(text(*p->local_frame),
            R"({"id":"c1","ok":true,"payload":{"accepted":true,"session_id":"s-1"},"type":"res"})");

  // A query of its own stays as it was; content of any type is copied.
  auto own = Request::parse(
      R"({"type":"req","id":"c2","method":"chat.send","params":{"session_id":"s-1","content":[1],"query":"q"}})");
  ASSERT_TRUE(own);
  // The prepared result is a temporary that lives to the end of the full expression, so the
  // reference into its request stays valid while text encodes it.
  EXPECT_EQ(text(own->prepare("user-1", "b-2")->request["params"]),
            R"({"content":[1],"query":"q","session_id":"s-1"})");
  auto structured = Request::parse(
      R"({"type":"req","id":"c3","method":"chat.send","params":{"session_id":"s-1","content":{"z":1,"a":2}}})");
  ASSERT_TRUE(structured);
  EXPECT_EQ(text(structured->prepare("user-1", "b-3")->request["params"]),
            R"({"content":{"a":2,"z":1},"query":{"a":2,"z":1},"session_id":"s-1"})");
}

// The session_id of 7 does not block this method: it is removed from params, and the one at the
// top level is null. user_id is removed too, while title stays.
TEST(RequestPrepare, GoldenSessionCreateBytes) {
  auto r = Request::parse(R"({"type":"req","id":"n1","method":"session.create",)"
                          R"("params":{"user_id":"x","title":"Plan","session_id":7}})");
  ASSERT_TRUE(r);
  auto p = r->prepare("user-1", "b-2");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->local_frame);
  std::string bytes = text(p->request);
  // The token differs from run to run, so its form of 32 lower-case hexadecimal digits is checked
  // first and the value is then replaced by a fixed word. The raw string needs its own delimiter
  // because the pattern contains a closing parenthesis followed by a quote.
  const std::regex token(R"re("create_token":"([0-9a-f]{32})")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(bytes, m, token)) << bytes;
  bytes = std::regex_replace(bytes, token, R"("create_token":"TOKEN")");
  EXPECT_EQ(
      bytes,
      R"({"channel":"web","identity_origin":"user","is_stream":false,"method":"session.create",)"
      R"("params":{"create_token":"TOKEN","title":"Plan"},"protocol_version":"1.0",)"
      R"("provenance":{"source_protocol":"e2a"},"request_id":"b-2","session_id":null,)"
      R"("user_id":"user-1"})");
  // Each preparation draws its own token; one the frontend sent stays, whatever its type.
  EXPECT_NE(text(r->prepare("user-1", "b-3")->request["params"]["create_token"]),
            text(p->request["params"]["create_token"]));
  auto given = Request::parse(
      R"({"type":"req","id":"n2","method":"session.create","params":{"create_token":5}})");
  EXPECT_EQ(text(given->prepare("user-1", "b-4")->request["params"]), R"({"create_token":5})");
}

// The null cursor still reaches the acceptance payload: for history.get a key that is present is
// copied, null included. The intent of chat.interrupt in the next test is treated differently.
TEST(RequestPrepare, GoldenHistoryGetBytes) {
  auto r = Request::parse(R"({"type":"req","id":"h1","method":"history.get",)"
                          R"("params":{"session_id":"s-1","limit":20,"cursor":null}})");
  ASSERT_TRUE(r);
  auto p = r->prepare("user-1", "b-3");
  ASSERT_TRUE(p);
  EXPECT_EQ(text(p->request),
            R"({"channel":"web","identity_origin":"user","is_stream":true,"method":"history.get",)"
            R"("params":{"cursor":null,"limit":20,"session_id":"s-1"},"protocol_version":"1.0",)"
            R"("provenance":{"source_protocol":"e2a"},"request_id":"b-3","session_id":"s-1",)"
            R"("user_id":"user-1"})");
  ASSERT_TRUE(p->local_frame);
  EXPECT_EQ(text(*p->local_frame),
            R"({"id":"h1","ok":true,"payload":{"accepted":true,"cursor":null,"limit":20,)"
            R"("session_id":"s-1"},"type":"res"})");
}

TEST(RequestPrepare, AcceptanceFramesCopyOnlyTheirKeys) {
  struct Case {
    std::string frame;
    std::string local;  // "" when there is none
  };
  // The three interrupts show the rule for intent: "" and 3 are left out, "pause" is copied.
  // chat.corvelant_reply does not copy intent at all, so "x" is missing from its payload. For
  // chat.user_answer the payload's request_id q-1 comes from params, while the outer id u1 is the
  // frame's own.
  const std::vector<Case> cases = {
      {R"({"type":"req","id":"i1","method":"chat.interrupt","params":{"session_id":"s","intent":""}})",
       R"({"id":"i1","ok":true,"payload":{"accepted":true,"session_id":"s"},"type":"res"})"},
      {R"({"type":"req","id":"i2","method":"chat.interrupt","params":{"session_id":"s","intent":"pause"}})",
       R"({"id":"i2","ok":true,"payload":{"accepted":true,"intent":"pause","session_id":"s"},"type":"res"})"},
      {R"({"type":"req","id":"i3","method":"chat.interrupt","params":{"session_id":"s","intent":3}})",
       R"({"id":"i3","ok":true,"payload":{"accepted":true,"session_id":"s"},"type":"res"})"},
      {R"({"type":"req","id":"u1","method":"chat.user_answer","params":{"session_id":"s","request_id":"q-1"}})",
       R"({"id":"u1","ok":true,"payload":{"accepted":true,"request_id":"q-1","session_id":"s"},"type":"res"})"},
      {R"({"type":"req","id":"v1","method":"chat.corvelant_reply","params":{"session_id":"s","intent":"x"}})",
       R"({"id":"v1","ok":true,"payload":{"accepted":true,"session_id":"s"},"type":"res"})"},
      {R"({"type":"req","id":"g1","method":"history.get","params":{"session_id":"s","page_idx":"2","limit":{"n":1}}})",
       R"({"id":"g1","ok":true,"payload":{"accepted":true,"limit":{"n":1},"page_idx":"2","session_id":"s"},"type":"res"})"},
      {R"({"type":"req","id":"l1","method":"session.list","params":{"session_id":"s"}})", ""},
      {R"({"type":"req","id":"m1","method":"session.get_metadata","params":{"session_id":"s"}})",
       ""},
      {R"({"type":"req","id":"o1","method":"Chat.send","is_stream":true,"params":{"content":"x"}})",
       ""},
  };
  for (const auto& c : cases) {
    auto r = Request::parse(c.frame);
    ASSERT_TRUE(r) << c.frame;
    auto p = r->prepare("user-1", "b-1");
    ASSERT_TRUE(p) << c.frame;
    // An encoded frame has at least its two braces, so "" cannot be mistaken for one.
    EXPECT_EQ(p->local_frame ? text(*p->local_frame) : "", c.local) << c.frame;
  }
  // An `Other` method goes on as it came, with the frame's streaming flag.
  auto other = Request::parse(
      R"({"type":"req","id":"o1","method":"Chat.send","is_stream":true,"params":{"content":"x","user_id":"u"}})");
  // Without a session_id in params the top-level member is still written, as null. user_id is
  // removed for an Other method too.
  auto p = other->prepare("user-1", "b-9");
  EXPECT_EQ(
      text(p->request),
      R"({"channel":"web","identity_origin":"user","is_stream":true,"method":"Chat.send",)"
      R"("params":{"content":"x"},"protocol_version":"1.0","provenance":{"source_protocol":"e2a"},)"
      R"("request_id":"b-9","session_id":null,"user_id":"user-1"})");
}

TEST(RequestPrepare, RefusesUnverifiedIdentities) {
  auto r = Request::parse(R"({"type":"req","id":"a","method":"session.list"})");
  ASSERT_TRUE(r);
  // Each pair spoils one argument and keeps the other good: a user of 257 characters, an empty
  // backend id, a blank user, a backend id with a line break. One parsed request serves them all,
  // since a refused prepare leaves it usable.
  for (auto [user, backend] : std::vector<std::pair<std::string, std::string>>{
           {std::string(257, 'u'), "b-1"}, {"user-1", ""}, {" ", "b-1"}, {"user-1", "b\n1"}}) {
    auto p = r->prepare(user, backend);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().display(), "verified user and backend request identity required");
  }
  // A user id that is not UTF-8 cannot be encoded.
  auto bad = r->prepare("user-\xff", "b-1");
  // The bad byte gets past the identity test and fails later, so the message differs from the one
  // in the loop.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid E2A request");
}

TEST(FrontendErrorFrame, EchoesOnlyASafeId) {
  struct Case {
    std::string frame;
    std::string id;
  };
  // Echoing is looser than accepting: three spaces come back although parse refuses them as an id.
  // 256 characters are echoed, 257 are not. The text must be one complete JSON object, so a cut
  // frame, trailing text, the array form and 200 levels of nesting give an empty id.
  const std::vector<Case> cases = {
      {R"({"id":"r1"})", "r1"},
      {R"({"type":"x","id":"   ","method":1})", "   "},
      {R"({"id":""})", ""},
      {R"({"id":7})", ""},
      {R"({"id":"a\tb"})", ""},
      {R"({"id":"a\u0085"})", ""},
      {R"({"id":")" + std::string(257, 'a') + R"("})", ""},
      {R"({"id":")" + std::string(256, 'a') + R"("})", std::string(256, 'a')},
      {R"({"id":"r1")", ""},
      {R"({"id":"r1"} trailing)", ""},
      {R"(["req","r1","m"])", ""},
      {"not json", ""},
      {R"({"id":"r1","deep":)" + std::string(200, '[') + std::string(200, ']') + "}", ""},
  };
  for (const auto& c : cases) {
    auto refused = Request::parse(c.frame);
    // The row ["req","r1","m"] is a valid request with an Other method, so it has no error to take
    // and one is made here. Reading error() from a result that holds a value would be undefined
    // behaviour.
    const ProtocolError error =
        refused ? ProtocolError::invalid("invalid Vornix request") : refused.error();
    json frame = frontend::error_frame(c.frame, error);
    EXPECT_EQ(frame["id"], c.id) << c.frame.substr(0, 80);
    EXPECT_EQ(frame["code"], "BAD_REQUEST");
  }
  auto refused = Request::parse(R"({"id":"r1"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      text(frontend::error_frame(R"({"id":"r1"})", refused.error())),
      R"({"code":"BAD_REQUEST","error":"invalid Vornix request","id":"r1","ok":false,"type":"res"})");
}

}  // namespace
}  // namespace qor::ingress::session::protocol
