// Agent-server responses: which frames are read, which are refused with
// which message, and the push and keepalive tests.

#include "ingress/session/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::ingress::session::response {
namespace {

// A response frame; `rest` is appended inside the object (starting with ",").
std::string frame(std::string_view kind, std::string_view status, bool is_final,
                  std::string_view rest = R"(,"body":{})", std::string_view sequence = "0") {
  // The sequence is pasted in as raw text, not as a number, so that a test can write 1.0, 1e2, a
  // quoted "3" or a value beyond 64 bits. kind and status go in unescaped, so they must not
  // contain quotes.
  return std::string(R"({"protocol_version":"1.0","request_id":"b-1","sequence":)") +
         std::string(sequence) + R"(,"is_final":)" + (is_final ? "true" : "false") +
         R"(,"status":")" + std::string(status) + R"(","response_kind":")" + std::string(kind) +
         "\"" + std::string(rest) + "}";
}

// Uses in_progress with is_final false, the state that the table below shows as accepted for a
// chunk.
std::string chunk(std::string_view rest = R"(,"body":{})", std::string_view sequence = "0") {
  return frame("e2a.chunk", "in_progress", false, rest, sequence);
}

std::string outcome(const std::string& text) {
  auto r = Response::parse(text);
  return r ? "ok" : r.error().display();
}

// A frame of exactly `size` bytes, padded inside the body.
std::string frame_of_size(std::size_t size) {
  // The rest argument ends inside an open string, so the brace that frame() adds lands in the
  // padding's place and is cut off again. The tail then closes the string, the body and the frame.
  // The text around the padding takes 146 bytes, and size must not be smaller.
  const std::string head = frame("e2a.chunk", "in_progress", false, R"(,"body":{"delta":")");
  // frame() closed the object; reopen it at the padding.
  const std::string open = head.substr(0, head.size() - 1);
  const std::string tail = R"("}})";
  return open + std::string(size - open.size() - tail.size(), 'x') + tail;
}

// Kind, status and is_final must agree: a chunk is in_progress and not final, an error is failed
// and final, and a completion or a plan.approval_required is succeeded and final. A mismatch gives
// the state message, while an unknown kind, such as one in capitals, already fails as a malformed
// response.
TEST(ResponseParse, RefusalsCarryTheExactMessages) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // substr(25) drops {"protocol_version":"1.0" from a chunk, exactly 25 characters, so another
  // version can be put in front of the comma that follows. A sequence of -1 is accepted for a
  // keepalive alone, and -2 is refused even there; 9223372036854775807 is the largest signed
  // 64-bit value, and one more fails as a type error. metadata may be absent but not null, whereas
  // session_id, channel, user_id and agent_ref may be null. The bytes ed a0 80 encode a surrogate,
  // which UTF-8 does not allow.
  const std::vector<Case> cases = {
      {chunk(), "ok"},
      {frame("e2a.complete", "succeeded", true, R"(,"body":{"result":{}})"), "ok"},
      {frame("e2a.error", "failed", true), "ok"},
      {frame("plan.approval_required", "succeeded", true), "ok"},
      // Versions and states.
      {std::string(R"({"protocol_version":"1.00")") + chunk().substr(25),
       "invalid E2A response state"},
      {std::string(R"({"protocol_version":"1")") + chunk().substr(25),
       "invalid E2A response state"},
      {frame("e2a.chunk", "in_progress", true), "invalid E2A response state"},
      {frame("e2a.chunk", "succeeded", false), "invalid E2A response state"},
      {frame("e2a.error", "succeeded", true), "invalid E2A response state"},
      {frame("e2a.error", "failed", false), "invalid E2A response state"},
      {frame("e2a.complete", "succeeded", false), "invalid E2A response state"},
      {frame("plan.approval_required", "failed", true), "invalid E2A response state"},
      {frame("plan.approval_required", "succeeded", false), "invalid E2A response state"},
      {frame("E2A.COMPLETE", "succeeded", true), "invalid E2A response"},
      {frame("e2a.done", "succeeded", true), "invalid E2A response"},
      // Push marker.
      {chunk(R"(,"body":{},"metadata":{})"), "ok"},
      {chunk(R"(,"body":{},"metadata":{"_vornixbrume_server_push":false})"), "ok"},
      {chunk(R"(,"body":{},"metadata":{"_vornixbrume_server_push":"true"})"),
       "invalid E2A push marker"},
      {chunk(R"(,"body":{},"metadata":{"_vornixbrume_server_push":null})"),
       "invalid E2A push marker"},
      // Sequences.
      {chunk(R"(,"body":{"event_type":"keepalive"})", "-1"), "ok"},
      {chunk(R"(,"body":{"event_type":"keepalive"})", "7"), "ok"},
      {chunk(R"(,"body":{"event_type":"keepalive","delta":{"event_type":"chat.delta"}})", "-1"),
       "invalid E2A response sequence"},
      {chunk(R"(,"body":{"event_type":"keepalive"})", "-2"), "invalid E2A response sequence"},
      {chunk(R"(,"body":{})", "-1"), "invalid E2A response sequence"},
      {chunk(R"(,"body":{})", "1.0"), "invalid E2A response"},
      {chunk(R"(,"body":{})", "1e2"), "invalid E2A response"},
      {chunk(R"(,"body":{})", "9223372036854775807"), "ok"},
      {chunk(R"(,"body":{})", "9223372036854775808"), "invalid E2A response"},
      {chunk(R"(,"body":{})", "-9223372036854775809"), "invalid E2A response"},
      {chunk(R"(,"body":{})", "\"3\""), "invalid E2A response"},
      // Presence and types.
      {chunk(""), "invalid E2A response"},
      {chunk(R"(,"body":null)"), "invalid E2A response"},
      {chunk(R"(,"body":[])"), "invalid E2A response"},
      {chunk(R"(,"body":{},"metadata":null)"), "invalid E2A response"},
      {chunk(R"(,"body":{},"session_id":null,"channel":null,"user_id":null,"agent_ref":null)"),
       "ok"},
      {chunk(R"(,"body":{},"agent_ref":"a")"), "invalid E2A response"},
      {chunk(R"(,"body":{},"channel":3)"), "invalid E2A response"},
      {chunk(R"(,"body":{},"unknown":[1,2])"), "ok"},
      {chunk(R"(,"body":{},"body":{})"), "invalid E2A response"},
      {R"({"protocol_version":"1.0"})", "invalid E2A response"},
      {chunk().substr(0, 40), "invalid E2A response"},
      {chunk() + " {}", "invalid E2A response"},
      {"", "invalid E2A response"},
      {chunk(",\"body\":{\"delta\":\"\xed\xa0\x80\"}"), "invalid E2A response"},
      {chunk(R"(,"body":{"deep":)" + std::string(200, '[') + std::string(200, ']') + "}"),
       "invalid E2A response"},
      {chunk(R"(,"body":{"deep":)" + std::string(100, '[') + std::string(100, ']') + "}"), "ok"},
      // Array form, in the order of the table; `metadata` may be left out.
      {R"(["1.0","b-1",0,false,"in_progress","e2a.chunk",{},null,null,null,null])", "ok"},
      {R"(["1.0","b-1",0,false,"in_progress","e2a.chunk",{},null,null,null])",
       "invalid E2A response"},
      // Enumerations as one-member objects.
      {R"({"protocol_version":"1.0","sequence":0,"is_final":true,"status":{"succeeded":null},)"
       R"("response_kind":{"e2a.complete":null},"body":{}})",
       "ok"},
      {R"({"protocol_version":"1.0","sequence":0,"is_final":true,"status":{"succeeded":1},)"
       R"("response_kind":"e2a.complete","body":{}})",
       "invalid E2A response"},
  };
  for (const auto& c : cases) {
    // The cut to 160 characters keeps the deeply nested rows readable in a failure, yet still
    // shows the version, state and kind at the front.
    EXPECT_EQ(outcome(c.text), c.expected) << c.text.substr(0, 160);
  }
}

TEST(ResponseParse, FrameLimitIsTestedOnTheRawText) {
  const std::string exact = frame_of_size(kFrameLimit);
  ASSERT_EQ(exact.size(), 8'388'608u);
  auto read = Response::parse(exact);
  ASSERT_TRUE(read) << read.error().display();
  // The wrapper takes 146 bytes, so delta holds 8,388,462 characters; the margin of 300 lets the
  // wrapper change a little without breaking the test. get_ref gives a reference and so avoids a
  // copy of the large string.
  EXPECT_GT(read->body["delta"].get_ref<const std::string&>().size(), kFrameLimit - 300);

  // One more padding byte is the sole difference from the frame accepted above, so the size alone
  // causes the refusal.
  auto refused = Response::parse(frame_of_size(kFrameLimit + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::FrameLimit);
  EXPECT_EQ(refused.error().display(), "Vornix message exceeds AgentServer frame limit");
}

TEST(ResponseParse, TypedFieldsAndDefaults) {
  auto r = Response::parse(
      R"({"protocol_version":"1.0","sequence":3,"is_final":true,"status":"succeeded",)"
      R"("response_kind":"e2a.complete","body":{"result":{"b":1,"a":2}},"session_id":"s-1",)"
      R"("channel":"web","user_id":"u","agent_ref":{"name":"x"}})");
  ASSERT_TRUE(r);
  // The frame has no request_id, which is allowed here and leaves the optional empty; a receiver
  // must be ready for a response that names no request.
  EXPECT_FALSE(r->request_id);
  EXPECT_EQ(r->sequence, 3);
  EXPECT_EQ(r->kind, Kind::Complete);
  EXPECT_EQ(r->status, Status::Succeeded);
  EXPECT_EQ(r->session_id, "s-1");
  EXPECT_EQ(r->channel, "web");
  EXPECT_EQ(r->user_id, "u");
  ASSERT_TRUE(r->agent_ref);
  EXPECT_EQ(r->agent_ref->dump(), R"({"name":"x"})");
  // An absent metadata becomes an empty object rather than null, so its keys can be looked up
  // without a test for null first.
  EXPECT_TRUE(r->metadata.is_object());
  EXPECT_TRUE(r->metadata.empty());
  EXPECT_EQ(r->body.dump(), R"({"result":{"a":2,"b":1}})");
  EXPECT_FALSE(r->is_push());
  EXPECT_FALSE(r->is_keepalive());
}

TEST(ResponseParse, PushAndKeepaliveTests) {
  auto push = Response::parse(chunk(R"(,"body":{},"metadata":{"_vornixbrume_server_push":true})"));
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->is_push());

  struct Case {
    std::string text;
    bool keepalive;
  };
  // An event_type inside a delta object outranks the one in the body, even when it is not a
  // string: 42 there makes the result false although the body says keepalive. When delta is a
  // string or an object without event_type, the body decides. The comparison is case-sensitive,
  // and a completion is no keepalive whatever its body says.
  const std::vector<Case> cases = {
      {chunk(R"(,"body":{"event_type":"keepalive"})"), true},
      {chunk(R"(,"body":{"delta":{"event_type":"keepalive"}})"), true},
      {chunk(R"(,"body":{"event_type":"chat.delta","delta":{"event_type":"keepalive"}})"), true},
      {chunk(R"(,"body":{"event_type":"keepalive","delta":{"event_type":42}})"), false},
      {chunk(R"(,"body":{"event_type":"keepalive","delta":{"x":1}})"), true},
      {chunk(R"(,"body":{"event_type":"keepalive","delta":"text"})"), true},
      {chunk(R"(,"body":{"event_type":"Keepalive"})"), false},
      {chunk(R"(,"body":{})"), false},
      {frame("e2a.complete", "succeeded", true, R"(,"body":{"event_type":"keepalive"})"), false},
  };
  for (const auto& c : cases) {
    auto r = Response::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->is_keepalive(), c.keepalive) << c.text;
  }
}

}  // namespace
}  // namespace qor::ingress::session::response
