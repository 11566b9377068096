// The projection of agent-server responses into frontend frames: one golden
// frame per routing row, the payload shapes, ownership and push checks, and
// the busy-session state.

#include "ingress/session/projection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingress/session/response.hpp"
#include "tests/ingress/session/projection_peer.hpp"

namespace qor::ingress::session::response {
namespace {

using nlohmann::json;

// Builds the request as text and runs it through the real parser, so the tests see what a parsed
// frame gives. The arguments are spliced in unescaped: `params` must be a complete JSON value, and
// `id` and `method` must need no escaping.
protocol::Request request(std::string_view id, std::string_view method,
                          std::string_view params = R"({"session_id":"s-1"})",
                          bool is_stream = false) {
  auto r = protocol::Request::parse(std::string(R"({"type":"req","id":")") + std::string(id) +
                                    R"(","method":")" + std::string(method) + R"(","params":)" +
                                    std::string(params) + R"(,"is_stream":)" +
                                    (is_stream ? "true" : "false") + "}");
  EXPECT_TRUE(r) << method;
  return *r;
}

// A response answering backend request "b-1"; `kind` is chunk, complete,
// error or plan; `rest` is appended inside the object.
Response response(std::string_view kind, std::string_view body, std::string_view rest = "") {
  std::string head;
  // Of the four heads only chunk is non-final, which is why chunk cases never end in " finished".
  // A `kind` that matches none of the three names takes the plan head.
  if (kind == "chunk") {
    head = R"("is_final":false,"status":"in_progress","response_kind":"e2a.chunk")";
  } else if (kind == "complete") {
    head = R"("is_final":true,"status":"succeeded","response_kind":"e2a.complete")";
  } else if (kind == "error") {
    head = R"("is_final":true,"status":"failed","response_kind":"e2a.error")";
  } else {
    head = R"("is_final":true,"status":"succeeded","response_kind":"plan.approval_required")";
  }
  // `rest` lands directly after the body, so it must bring its own leading comma, as in
  // `,"session_id":"s-9"`.
  const std::string text = R"({"protocol_version":"1.0","request_id":"b-1","sequence":1,)" + head +
                           R"(,"body":)" + std::string(body) + std::string(rest) + "}";
  auto r = Response::parse(text);
  EXPECT_TRUE(r) << text;
  return *r;
}

// The same response with the metadata mark that makes it a server push. The mark takes up the
// metadata key, so `rest` should add other keys, such as user_id or session_id, and not a second
// metadata.
Response push(std::string_view kind, std::string_view body, std::string_view rest = "") {
  return response(
      kind, body,
      std::string(R"(,"metadata":{"_vornixbrume_server_push":true})") + std::string(rest));
}

// The frame's bytes (or "none") and " finished" when the request is over, or
// the display text of the error.
std::string show(const std::expected<Projection, ProtocolError>& p) {
  // Frame and finished are reported independently: a final response that yields no frame reads
  // "none finished". Since nlohmann's json keeps object keys sorted, dump() is stable, and
  // expected frames must list their keys alphabetically.
  if (!p) return "error: " + p.error().display();
  return (p->frame ? p->frame->dump() : std::string("none")) + (p->finished ? " finished" : "");
}

// Passes the backend id that response() writes, "b-1", and a fixed user, so the ownership checks
// hold unless a test gives the response a conflicting user, channel or push mark.
std::string unmapped(const Response& r, const protocol::Request& q) {
  return show(r.project_unmapped(q, "b-1", "user-1"));
}

TEST(ProjectionRouting, OneGoldenFramePerRow) {
  struct Case {
    std::string row;
    std::string got;
    std::string expected;
  };
  // A method outside the chat family, once unary and once with is_stream set. Row 3 answers with a
  // chunk and therefore uses the streaming one.
  const auto other = request("o1", "custom.op", "{}");
  const auto other_stream = request("o2", "custom.op", R"({"session_id":"s-1"})", true);
  // chat.send takes chunks although is_stream stays false here, while chat.interrupt with the same
  // params is answered by a single res frame. The method name alone makes that difference.
  const auto chat = request("c1", "chat.send");
  const auto interrupt = request("i1", "chat.interrupt");
  // Two frame shapes appear. A res frame carries the frontend's id, such as "o1" or "i1", while an
  // event payload for chat carries the backend's "b-1" as request_id. In row 4 the renamed
  // chat.error says is_complete, yet the request is not finished, because the response carrying it
  // is a chunk. Row 8 has no fallback session and relies on the push's own "s-9".
  const std::vector<Case> cases = {
      {"1 Other failure", unmapped(response("error", R"({"message":"nope"})"), other),
       R"({"code":"BAD_REQUEST","error":"nope","id":"o1","ok":false,"type":"res"} finished)"},
      {"2 Other final without name", unmapped(response("complete", R"({"result":{"x":1}})"), other),
       R"({"id":"o1","ok":true,"payload":{"x":1},"type":"res"} finished)"},
      {"3 Other chunk without name",
       unmapped(response("chunk", R"({"delta":{"a":1}})"), other_stream),
       R"({"event":"e2a.chunk","payload":{"a":1},"type":"event"})"},
      {"4 runtime.error",
       unmapped(response("chunk", R"({"event_type":"runtime.error","delta":{"message":"x"}})"),
                chat),
       R"({"event":"chat.error","payload":{"event_type":"chat.error","is_complete":true,)"
       R"("message":"x","request_id":"b-1","session_id":"s-1"},"type":"event"})"},
      {"5 deferred status",
       unmapped(response("chunk", R"({"delta":{"event_type":"chat.processing_status_deferred"}})"),
                chat),
       "none"},
      {"6 named event",
       unmapped(
           response("complete",
                    R"({"result":{"event_type":"chat.processing_status","is_processing":true}})"),
           chat),
       R"({"event":"chat.processing_status","payload":{"event_type":"chat.processing_status",)"
       R"("is_processing":true,"request_id":"b-1","session_id":"s-1"},"type":"event"} finished)"},
      {"7 failure without name", unmapped(response("error", R"({"message":"boom"})"), chat),
       R"({"event":"chat.error","payload":{"error":"boom","event_type":"chat.error",)"
       R"("is_complete":true,"message":"boom","request_id":"b-1","session_id":"s-1"},)"
       R"("type":"event"} finished)"},
      {"8 push without name",
       show(push("chunk", R"({"delta":{"text":"hi"}})", R"(,"session_id":"s-9")")
                .project_push("user-1", std::nullopt)),
       R"({"event":"chat.final","payload":{"request_id":"b-1","session_id":"s-9","text":"hi"},)"
       R"("type":"event"})"},
      {"9 streaming request without name", unmapped(response("chunk", R"({"delta":"hi"})"), chat),
       R"({"event":"chat.final","payload":{"content":"hi","request_id":"b-1","session_id":"s-1"},)"
       R"("type":"event"})"},
      {"10 unary answer", unmapped(response("complete", R"({"result":{"ok":1}})"), interrupt),
       R"({"id":"i1","ok":true,"payload":{"ok":1},"type":"res"} finished)"},
      {"10 unary failure", unmapped(response("error", R"({})"), interrupt),
       R"({"code":"BAD_REQUEST","error":"Agent error","id":"i1","ok":false,"type":"res"} finished)"},
  };
  // Each frame was already computed while the table was built, so one mismatch doesn't hide the
  // rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << "row " << c.row;
}

TEST(ProjectionRouting, EmptyCompletionsAndKeepalivesSayNothing) {
  const auto chat = request("c1", "chat.send");
  const auto history = request("h1", "history.get");
  // A streaming request still has to be closed when its last response has nothing to show, hence
  // no frame but finished.
  EXPECT_EQ(unmapped(response("complete", R"({"result":{}})"), chat), "none finished");
  // A lone is_complete of true counts as empty too, since it says no more than the finished flag
  // does.
  EXPECT_EQ(unmapped(response("complete", R"({"result":{"is_complete":true}})"), history),
            "none finished");
  // One further key is enough to make the completion content again, and is_complete then stays in
  // the payload.
  EXPECT_EQ(unmapped(response("complete", R"({"result":{"is_complete":true,"x":1}})"), chat),
            R"({"event":"chat.final","payload":{"is_complete":true,"request_id":"b-1",)"
            R"("session_id":"s-1","x":1},"type":"event"} finished)");
  // The number 1 is not the boolean true, so this result isn't taken for empty and is sent as
  // chat.final.
  EXPECT_EQ(unmapped(response("complete", R"({"result":{"is_complete":1}})"), chat),
            R"({"event":"chat.final","payload":{"is_complete":1,"request_id":"b-1",)"
            R"("session_id":"s-1"},"type":"event"} finished)");
  // A name inside the result replaces the chat.final used for unnamed results.
  EXPECT_EQ(unmapped(response("complete", R"({"result":{"event_type":"chat.done","a":1}})"), chat),
            R"({"event":"chat.done","payload":{"a":1,"event_type":"chat.done","request_id":"b-1",)"
            R"("session_id":"s-1"},"type":"event"} finished)");
  // For a unary chat method the same empty result is an answer.
  EXPECT_EQ(unmapped(response("complete", R"({"result":{}})"), request("i1", "chat.interrupt")),
            R"({"id":"i1","ok":true,"payload":{},"type":"res"} finished)");
  // A keepalive is a chunk, so it is dropped without finishing the request.
  EXPECT_EQ(unmapped(response("chunk", R"({"event_type":"keepalive"})"), chat), "none");
  EXPECT_EQ(show(push("chunk", R"({"event_type":"keepalive"})").project_push("user-1", {})),
            "none");
  // Neither this push nor its fallback gives a session, yet there is no session error: a response
  // that says nothing is dropped without needing one. The keepalive push above behaves alike.
  EXPECT_EQ(show(push("complete", R"({"result":{}})").project_push("user-1", {})), "none finished");
  // A completion whose result is not an object is refused.
  EXPECT_EQ(unmapped(response("complete", R"({"result":[1]})"), chat),
            "error: invalid E2A completion payload");
  // A missing result is refused just like one of the wrong type, for unary requests as well; it
  // isn't read as an empty answer.
  EXPECT_EQ(unmapped(response("complete", R"({})"), request("l1", "session.list", "{}")),
            "error: invalid E2A completion payload");
}

TEST(ProjectionPayload, TextDeltas) {
  const auto chat = request("c1", "chat.send");
  struct Case {
    std::string body;
    std::string payload;
  };
  // A reasoning delta always reports "llm_reasoning" here, overriding the "x" it came with, while
  // a text delta keeps its own source_chunk_type. For chat.delta only known body fields are
  // copied, so "unlisted" disappears. Null fields are left out, but falsy values such as 0 and
  // false survive. A missing or null delta becomes the empty string.
  const std::vector<Case> cases = {
      {R"({"delta_kind":"reasoning","delta":"think","source_chunk_type":"x"})",
       R"({"content":"think","event_type":"chat.delta","request_id":"b-1","session_id":"s-1",)"
       R"("source_chunk_type":"llm_reasoning"})"},
      {R"({"delta_kind":"text","delta":"hi","source_chunk_type":"llm"})",
       R"({"content":"hi","event_type":"chat.delta","request_id":"b-1","session_id":"s-1",)"
       R"("source_chunk_type":"llm"})"},
      {R"({"delta_kind":"text","delta":"hi","source_chunk_type":null})",
       R"({"content":"hi","event_type":"chat.delta","request_id":"b-1","session_id":"s-1"})"},
      {R"({"event_type":"chat.delta"})",
       R"({"content":"","event_type":"chat.delta","request_id":"b-1","session_id":"s-1"})"},
      {R"({"event_type":"chat.delta","delta":null,"role":null,"timestamp":0,"rid":"r",)"
       R"("cross_session":false,"turn_request_id":"t","unlisted":1})",
       R"({"content":"","cross_session":false,"event_type":"chat.delta","request_id":"b-1",)"
       R"("rid":"r","session_id":"s-1","timestamp":0,"turn_request_id":"t"})"},
      {R"({"event_type":"chat.delta","delta":{"nested":[1,2]},"session_id":null})",
       R"({"content":{"nested":[1,2]},"event_type":"chat.delta","request_id":"b-1",)"
       R"("session_id":"s-1"})"},
      // Other chunks: the delta's own event type wins; a scalar delta is wrapped.
      {R"({"event_type":"chat.step","delta":{"event_type":"chat.tool","x":1}})",
       R"({"event_type":"chat.tool","request_id":"b-1","session_id":"s-1","x":1})"},
      {R"({"event_type":"chat.step","delta":7})",
       R"({"content":7,"event_type":"chat.step","request_id":"b-1","session_id":"s-1"})"},
      {R"({"delta":{"session_id":null,"request_id":"own"}})",
       R"({"request_id":"own","session_id":null})"},
  };
  for (const auto& c : cases) {
    // The request supplies "s-1" and the call supplies "b-1" for payloads that lack those keys.
    // Presence decides for an object delta: in the last case its null session_id and its "own"
    // request_id are both kept. A null session_id in the body of a chat.delta, by contrast, gives
    // way to "s-1".
    auto p = response("chunk", c.body).project_unmapped(chat, "b-1", "user-1");
    // These two must stop the test, because the payload comparison dereferences both the result
    // and its frame.
    ASSERT_TRUE(p) << c.body;
    ASSERT_TRUE(p->frame) << c.body;
    EXPECT_EQ((*p->frame)["payload"].dump(), c.payload) << c.body;
    EXPECT_FALSE(p->finished);
  }
  // Without a session in the request the response's own is used.
  auto q = request("o1", "custom.op", "{}", true);
  // is_stream is set because this method would otherwise not be a streaming request, and empty
  // params leave "s-7" as the only session available.
  auto p = response("chunk", R"({"event_type":"chat.delta","delta":"x"})", R"(,"session_id":"s-7")")
               .project_unmapped(q, "b-1", "user-1");
  EXPECT_EQ((*p->frame)["payload"]["session_id"], "s-7");
}

TEST(ProjectionPayload, InteractiveEventsAgentRefAndHeartbeat) {
  const auto chat = request("c1", "chat.send");
  // The response kind fixes the event name, so the body's "other" is overwritten. The event also
  // gains a turn_request_id, filled with the backend request id "b-1".
  EXPECT_EQ(unmapped(response("plan", R"({"plan":"p","event_type":"other"})"), chat),
            R"({"event":"plan.approval_required","payload":{"event_type":"plan.approval_required",)"
            R"("plan":"p","request_id":"b-1","session_id":"s-1","turn_request_id":"b-1"},)"
            R"("type":"event"} finished)");
  // The same fill-in applies to a question for the user, but a turn_request_id already present,
  // here "t-0", is kept.
  EXPECT_EQ(unmapped(response("chunk", R"({"delta":{"event_type":"chat.ask_user_question",)"
                                       R"("turn_request_id":"t-0"}})"),
                     chat),
            R"({"event":"chat.ask_user_question","payload":{"event_type":"chat.ask_user_question",)"
            R"("request_id":"b-1","session_id":"s-1","turn_request_id":"t-0"},"type":"event"})");
  // agent_ref and a heartbeat automation record are lifted from the envelope into the payload, the
  // record whole, with its "n". chat.tool is no interactive event and gets no turn_request_id.
  EXPECT_EQ(unmapped(response("chunk", R"({"delta":{"event_type":"chat.tool"}})",
                              R"(,"agent_ref":{"name":"a"},"metadata":{"automation":)"
                              R"({"kind":"heartbeat","n":1}})"),
                     chat),
            R"({"event":"chat.tool","payload":{"agent_ref":{"name":"a"},"event_type":"chat.tool",)"
            R"("metadata":{"automation":{"kind":"heartbeat","n":1}},"request_id":"b-1",)"
            R"("session_id":"s-1"},"type":"event"})");
  // An automation record of another kind, and a payload metadata that is no object.
  EXPECT_EQ(unmapped(response("chunk", R"({"delta":{"event_type":"chat.tool","metadata":5}})",
                              R"(,"metadata":{"automation":{"kind":"heartbeat"}})"),
                     chat),
            R"({"event":"chat.tool","payload":{"event_type":"chat.tool","metadata":5,)"
            R"("request_id":"b-1","session_id":"s-1"},"type":"event"})");
  // Only the heartbeat kind is passed on. For "cron" the payload gets no metadata key at all.
  EXPECT_EQ(unmapped(response("chunk", R"({"delta":{"event_type":"chat.tool"}})",
                              R"(,"metadata":{"automation":{"kind":"cron"}})"),
                     chat),
            R"({"event":"chat.tool","payload":{"event_type":"chat.tool","request_id":"b-1",)"
            R"("session_id":"s-1"},"type":"event"})");
}

TEST(ProjectionUnary, ErrorAnswers) {
  const auto list = request("l1", "session.list", "{}");
  const auto create = request("n1", "session.create", "{}");
  struct Case {
    // Points at the locals above, which outlive the table.
    const protocol::Request* request;
    std::string body;
    std::string frame;
  };
  // Details, when given, supply code and error, and their other keys don't reach the frame. An
  // empty body gives "Agent error", but an error that is present and not a usable string, such as
  // 42, null or "", gives the method name plus " failed". An empty code counts as absent. The
  // default code is BAD_REQUEST, except for session.create, which has its own; an explicit code
  // such as "QUOTA" beats either.
  const std::vector<Case> cases = {
      {&list, R"({"details":{"code":"NOPE","error":"bad","extra":1},"message":"m"})",
       R"({"code":"NOPE","error":"bad","id":"l1","ok":false,"type":"res"})"},
      {&list, R"({"message":"went wrong"})",
       R"({"code":"BAD_REQUEST","error":"went wrong","id":"l1","ok":false,"type":"res"})"},
      {&list, R"({})",
       R"({"code":"BAD_REQUEST","error":"Agent error","id":"l1","ok":false,"type":"res"})"},
      {&list, R"({"message":42})",
       R"({"code":"BAD_REQUEST","error":"session.list failed","id":"l1","ok":false,"type":"res"})"},
      {&list, R"({"message":null})",
       R"({"code":"BAD_REQUEST","error":"session.list failed","id":"l1","ok":false,"type":"res"})"},
      {&list, R"({"error":"","code":""})",
       R"({"code":"BAD_REQUEST","error":"session.list failed","id":"l1","ok":false,"type":"res"})"},
      {&create, R"({"message":"taken"})",
       R"({"code":"SESSION_CREATE_FAILED","error":"taken","id":"n1","ok":false,"type":"res"})"},
      {&create, R"({"message":"taken","code":"QUOTA"})",
       R"({"code":"QUOTA","error":"taken","id":"n1","ok":false,"type":"res"})"},
  };
  for (const auto& c : cases) {
    // An error response is final, so the suffix is the same for each case and is left out of the
    // table.
    EXPECT_EQ(unmapped(response("error", c.body), *c.request), c.frame + " finished") << c.body;
  }
  // The message is copied into error even when it is null. That explains the table above: a null
  // message ends as "session.list failed" and not as "Agent error".
  EXPECT_EQ(response("error", R"({"message":null,"a":1})").error_payload().dump(),
            R"({"a":1,"error":null,"message":null})");
  EXPECT_EQ(unmapped(response("chunk", R"({"delta":"x"})"), list),
            "error: stream response for unary request");
  // The unary check comes before keepalives are dropped, so even a silent chunk is an error here.
  EXPECT_EQ(unmapped(response("chunk", R"({"event_type":"keepalive"})"), list),
            "error: stream response for unary request");
}

TEST(ProjectionOwnership, UserChannelRequestAndPushChecks) {
  const auto chat = request("c1", "chat.send");
  const std::string mismatch = "error: E2A response ownership mismatch";
  const std::string delta = R"({"event_type":"chat.delta","delta":"x"})";
  // The response names "user-2", but the projection is made for "user-1".
  EXPECT_EQ(unmapped(response("chunk", delta, R"(,"user_id":"user-2")"), chat), mismatch);
  EXPECT_EQ(unmapped(response("chunk", delta, R"(,"channel":"app")"), chat), mismatch);
  // Empty strings count as not stated, so they conflict with nothing. These two checks only rule
  // out the ownership error; the frame itself is covered by the payload tests.
  EXPECT_NE(unmapped(response("chunk", delta, R"(,"user_id":"","channel":"")"), chat), mismatch);
  EXPECT_NE(unmapped(response("chunk", delta, R"(,"user_id":"user-1","channel":"web")"), chat),
            mismatch);
  // The response answers "b-1", so another expected id is refused. The next two lines show that an
  // empty expected id and a blank user are refused as well and don't act as wildcards.
  EXPECT_EQ(show(response("chunk", delta).project_unmapped(chat, "b-2", "user-1")), mismatch);
  EXPECT_EQ(show(response("chunk", delta).project_unmapped(chat, "", "user-1")), mismatch);
  EXPECT_EQ(show(response("chunk", delta).project_unmapped(chat, "b-1", " ")), mismatch);
  // Ids and user match here; the push mark alone bars the response from answering a request.
  EXPECT_EQ(unmapped(push("chunk", delta), chat), mismatch);

  // The reverse holds too: project_push takes only marked responses, even when a good session is
  // supplied.
  EXPECT_EQ(show(response("chunk", delta).project_push("user-1", "s-1")),
            "error: expected E2A server push");
  EXPECT_EQ(show(push("chunk", delta, R"(,"user_id":"user-2")").project_push("user-1", "s-1")),
            mismatch);
  EXPECT_EQ(show(push("chunk", delta, R"(,"channel":"cli")").project_push("user-1", "s-1")),
            mismatch);
  const std::string no_session = "error: server push has no valid session";
  // The second argument is the fallback session. With neither it nor a session in the push, there
  // is nowhere to deliver the event.
  EXPECT_EQ(show(push("chunk", delta).project_push("user-1", std::nullopt)), no_session);
  // A session that is present but malformed is an error; the valid fallback "s-1" doesn't stand in
  // for it. The numeric session_id inside the delta below is treated the same way.
  EXPECT_EQ(show(push("chunk", delta, R"(,"session_id":"a b")").project_push("user-1", "s-1")),
            no_session);
  // The fallback is validated as well: 81 characters are too long.
  EXPECT_EQ(show(push("chunk", delta).project_push("user-1", std::string(81, 's'))), no_session);
  EXPECT_EQ(show(push("chunk", R"({"delta":{"session_id":5}})").project_push("user-1", "s-1")),
            no_session);
  // The push's own session wins over the fallback, so the frame goes to "s-2".
  EXPECT_EQ(show(push("chunk", delta, R"(,"session_id":"s-2")").project_push("user-1", "s-1")),
            R"({"event":"chat.delta","payload":{"content":"x","event_type":"chat.delta",)"
            R"("request_id":"b-1","session_id":"s-2"},"type":"event"})");
}

TEST(SessionStateTest, BusySessionsFollowStatusAndInterruptEvents) {
  // Room for a single busy session, so the second one already meets the limit.
  SessionState state(1);
  // Both helpers return an optional because observe() takes the projection's frame, which may be
  // absent.
  auto status = [](std::string_view session, bool processing) {
    return std::optional<json>(protocol::event_frame(
        "chat.processing_status", {{"session_id", session}, {"is_processing", processing}}));
  };
  auto interrupt = [](std::string_view session, std::string_view intent) {
    return std::optional<json>(protocol::event_frame(
        "chat.interrupt_result", {{"session_id", session}, {"intent", intent}}));
  };
  ASSERT_TRUE(state.observe(status("s-1", true)));
  EXPECT_TRUE(SessionStatePeer::busy(state, "s-1"));
  // "s-1" holds the only slot. The refusal must also leave the state unchanged, so "s-2" is
  // checked not to be busy afterwards.
  auto full = state.observe(status("s-2", true));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ProtocolError::Kind::Capacity);
  EXPECT_EQ(full.error().display(), "too many busy Vornix sessions");
  EXPECT_FALSE(SessionStatePeer::busy(state, "s-2"));
  // Marking a session that is already busy needs no new slot and succeeds at full capacity.
  // Clearing it then frees the slot that "s-2" takes below.
  EXPECT_TRUE(state.observe(status("s-1", true)));
  EXPECT_TRUE(state.observe(status("s-1", false)));
  EXPECT_FALSE(SessionStatePeer::busy(state, "s-1"));
  EXPECT_TRUE(state.observe(status("s-2", true)));

  // "stop" clears the session, which leaves the slot free for "s-3" in the loop.
  EXPECT_TRUE(state.observe(interrupt("s-2", "stop")));
  EXPECT_FALSE(SessionStatePeer::busy(state, "s-2"));
  // The first intent adds "s-3"; the other two arrive while it is busy and must leave it so.
  for (auto intent : {"supplement", "resume", "pause"}) {
    EXPECT_TRUE(state.observe(interrupt("s-3", intent)));
    EXPECT_TRUE(SessionStatePeer::busy(state, "s-3")) << intent;
  }

  // The state is full with "s-3", yet the error concerns the id, so the id is validated before
  // capacity is considered.
  auto invalid = state.observe(status("a b", true));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().display(), "invalid processing session_id");
  // No session id, a non-string one, another event or a response: no change.
  EXPECT_TRUE(state.observe(protocol::event_frame("chat.processing_status", {{"x", 1}})));
  // A session_id that isn't a string is ignored without an error, unlike the malformed string "a
  // b" above.
  EXPECT_TRUE(state.observe(protocol::event_frame("chat.processing_status",
                                                  {{"session_id", 5}, {"is_processing", true}})));
  EXPECT_TRUE(state.observe(protocol::event_frame("chat.other", {{"session_id", "s-4"}})));
  EXPECT_TRUE(state.observe(std::nullopt));
  // The one entry left is "s-3" from the loop; neither the refused frame nor the ignored ones
  // changed the count.
  EXPECT_EQ(state.size(), 1u);
}

TEST(SessionStateTest, MetadataAnswersSayWhetherTheSessionIsBusy) {
  SessionState state(4);
  ASSERT_TRUE(state.observe(protocol::event_frame(
      "chat.processing_status", {{"session_id", "s-1"}, {"is_processing", true}})));
  // The answers below name no session, so the lookup has to use the session_id in the request's
  // params.
  const auto busy = request("m1", "session.get_metadata", R"({"session_id":"s-1"})");
  const auto idle = request("m2", "session.get_metadata", R"({"session_id":"s-2"})");
  // The answer claims false while "s-1" is marked busy; the tracked state must replace the claim.
  std::optional<json> frame = protocol::response_frame("m1", {{"is_processing", false}});
  state.augment_metadata(busy, frame);
  EXPECT_EQ((*frame)["payload"]["is_processing"], true);
  // The correction works in the other direction too: "s-2" was never marked, so true becomes
  // false, and the unrelated title stays.
  frame = protocol::response_frame("m2", {{"is_processing", true}, {"title", "t"}});
  state.augment_metadata(idle, frame);
  EXPECT_EQ(frame->dump(),
            R"({"id":"m2","ok":true,"payload":{"is_processing":false,"title":"t"},"type":"res"})");
  // An error answer has no payload to correct and must pass through unchanged, even for a busy
  // session.
  frame = protocol::error_response_frame("m1", "e", "C");
  state.augment_metadata(busy, frame);
  EXPECT_EQ(frame->dump(), R"({"code":"C","error":"e","id":"m1","ok":false,"type":"res"})");
  // Other methods are left alone: the empty payload doesn't gain an is_processing key.
  frame = protocol::response_frame("l1", json::object());
  state.augment_metadata(request("l1", "session.list", "{}"), frame);
  EXPECT_EQ(frame->dump(), R"({"id":"l1","ok":true,"payload":{},"type":"res"})");
}

}  // namespace
}  // namespace qor::ingress::session::response
