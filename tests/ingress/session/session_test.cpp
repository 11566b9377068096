// The request table of one bridge: admission of requests, the way back from
// responses and pushes, id reuse after retirement, and both timeout answers.

#include "ingress/session/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ingress/session/projection_peer.hpp"
#include "tests/ingress/session/session_peer.hpp"

namespace qor::ingress::session {
namespace {

using nlohmann::json;

// The first number bounds the pending requests and the third the busy sessions, as the tests that
// set either of them to 1 show.
constexpr SessionLimits kLimits{4, 1024, 1024};

protocol::Request request(std::string_view id, std::string_view method = "chat.send",
                          std::string_view params = R"({"session_id":"s-1"})") {
  // id, method and params are pasted in unescaped, so params must be complete JSON and the other
  // two free of quotes. The default method needs a session_id, hence the default params.
  auto r = protocol::Request::parse(std::string(R"({"type":"req","id":")") + std::string(id) +
                                    R"(","method":")" + std::string(method) + R"(","params":)" +
                                    std::string(params) + "}");
  EXPECT_TRUE(r) << id;
  return *r;
}

Session make(SessionLimits limits = kLimits) {
  auto s = Session::create("user-1", limits);
  EXPECT_TRUE(s);
  return std::move(*s);
}

// Submits and gives the backend request id.
std::string submit(Session& s, protocol::Request r) {
  // The session draws the backend id itself, so a test has to read it from the E2A request before
  // it can build an answer or trigger a timeout.
  auto p = s.submit(std::move(r));
  EXPECT_TRUE(p) << (p ? "" : p.error().display());
  return p ? p->request["request_id"].get<std::string>() : std::string();
}

response::Response parse(const std::string& text) {
  auto r = response::Response::parse(text);
  EXPECT_TRUE(r) << text;
  return *r;
}

// An answer to `backend` (null: none); `kind` chunk, complete or error.
response::Response answer(std::string_view backend, std::string_view kind, std::string_view body,
                          std::string_view rest = "") {
  // Each branch sets is_final, status and kind together, because Response::parse refuses
  // combinations that disagree. A kind other than chunk or complete, even a misspelt one, gives an
  // error response.
  std::string head;
  if (kind == "chunk") {
    head = R"("is_final":false,"status":"in_progress","response_kind":"e2a.chunk")";
  } else if (kind == "complete") {
    head = R"("is_final":true,"status":"succeeded","response_kind":"e2a.complete")";
  } else {
    head = R"("is_final":true,"status":"failed","response_kind":"e2a.error")";
  }
  // null must go in without quotes; "null" in quotes would be an ordinary id.
  const std::string id = backend.empty() ? "null" : "\"" + std::string(backend) + "\"";
  return parse(R"({"protocol_version":"1.0","request_id":)" + id + R"(,"sequence":0,)" + head +
               R"(,"body":)" + std::string(body) + std::string(rest) + "}");
}

// Starts with a comma because answer() appends it straight after the body.
constexpr std::string_view kPush = R"(,"metadata":{"_vornixbrume_server_push":true})";

// Gives a refusal, a frame and silence three distinct texts, so one comparison covers them all.
std::string show(const std::expected<std::optional<json>, ProtocolError>& r) {
  if (!r) return "error: " + r.error().display();
  return *r ? (*r)->dump() : "none";
}

TEST(SessionCreate, RefusesBadIdentityOrCapacity) {
  struct Case {
    std::string user;
    SessionLimits limits;
    std::string expected;
  };
  // The fifth row breaks two rules, an empty user and a zero third limit, and gets the identity
  // message: the third limit is tested after the user. The last row breaks that limit alone and so
  // reaches its own message.
  const std::vector<Case> cases = {
      {"", kLimits, "invalid Vornix session identity or capacity"},
      {std::string(257, 'u'), kLimits, "invalid Vornix session identity or capacity"},
      {"user-1", {0, 1024, 1024}, "invalid Vornix session identity or capacity"},
      {"user-1", {1, 0, 1024}, "invalid Vornix session identity or capacity"},
      {"", {1, 1024, 0}, "invalid Vornix session identity or capacity"},
      {"user-1", {1, 1024, 0}, "session state capacity must be positive"},
  };
  for (const auto& c : cases) {
    auto s = Session::create(c.user, c.limits);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().display(), c.expected);
  }
}

TEST(SessionSubmit, CapacityDuplicatesAndRefusedPreparation) {
  Session s = make({1, 1024, 1024});
  auto first = s.submit(request("a"));
  ASSERT_TRUE(first);
  const std::string backend = first->request["request_id"];
  EXPECT_EQ(backend.size(), 36u);
  EXPECT_EQ(first->request["user_id"], "user-1");

  auto full = s.submit(request("b"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ProtocolError::Kind::Capacity);
  EXPECT_EQ(full.error().display(), "too many pending Vornix requests");
  // The refusal for capacity must not record the id, or "b" could not be sent again once there is
  // room.
  EXPECT_FALSE(SessionPeer::active(s, "b"));

  // The duplicate test comes before the capacity test.
  auto duplicate = s.submit(request("a"));
  // At this point the id is taken and the table is full as well, so the Invalid kind shows which
  // test ran first.
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ProtocolError::Kind::Invalid);
  EXPECT_EQ(duplicate.error().display(), "duplicate Vornix request ID");

  // Once the first is over a new request fits, and the first id stays taken.
  ASSERT_TRUE(s.timeout(backend));
  // A timeout frees the place in the table but not the id, which moves from pending to remembered.
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_TRUE(s.submit(request("b")));
  EXPECT_EQ(s.submit(request("a")).error().display(), "duplicate Vornix request ID");

  // A request whose E2A form is too large reserves nothing.
  Session t = make();
  // The frame is 64 bytes longer than pad, so it ends 56 bytes under the limit and parse accepts
  // it. The E2A form adds more than 120 bytes around pad, which puts it over the limit, so the
  // refusal comes from submit.
  const std::string pad(kFrameLimit - 120, 'x');
  auto big = protocol::Request::parse(
      R"({"type":"req","id":"big","method":"custom.op","params":{"p":")" + pad + R"("}})");
  ASSERT_TRUE(big);
  auto refused = t.submit(std::move(*big));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::FrameLimit);
  EXPECT_FALSE(SessionPeer::active(t, "big"));
  EXPECT_EQ(t.pending(), 0u);
  // The same id goes through with small params, which proves that neither the id nor a place was
  // kept by the refusal.
  EXPECT_TRUE(t.submit(request("big", "custom.op", "{}")));
}

TEST(SessionRetire, AnIdIsFreedByThe1024thLaterRetirement) {
  Session s = make({1, 1024, 1024});
  ASSERT_TRUE(s.timeout(submit(s, request("first", "session.list", "{}"))));
  // Together with "first" this makes 1024 retirements. One place in the table is enough, because
  // each request times out before the next one is submitted.
  for (int i = 0; i < 1023; ++i) {
    ASSERT_TRUE(s.timeout(submit(s, request("r" + std::to_string(i), "session.list", "{}"))));
  }
  EXPECT_EQ(SessionPeer::retired(s), 1024u);
  EXPECT_TRUE(SessionPeer::active(s, "first"));
  EXPECT_EQ(s.submit(request("first", "session.list", "{}")).error().display(),
            "duplicate Vornix request ID");
  // Finishing through a final response retires the same way.
  const std::string last = submit(s, request("r1023", "session.list", "{}"));
  EXPECT_EQ(show(s.receive(answer(last, "complete", R"({"result":{"sessions":[]}})"))),
            R"({"id":"r1023","ok":true,"payload":{"sessions":[]},"type":"res"})");
  // The 1025th retirement pushes out the oldest id, so the count stays at 1024. "first" is free
  // again, while "r0", the next in age, is still taken: one id leaves for each that arrives.
  EXPECT_EQ(SessionPeer::retired(s), 1024u);
  EXPECT_FALSE(SessionPeer::active(s, "first"));
  EXPECT_TRUE(SessionPeer::active(s, "r0"));
  EXPECT_TRUE(s.submit(request("first", "session.list", "{}")));
}

TEST(SessionReceive, LateUnmatchedAndFinishedResponses) {
  Session s = make();
  const std::string list = submit(s, request("l1", "session.list", "{}"));
  // A response for nobody, or with no request id, says nothing and changes nothing.
  EXPECT_EQ(show(s.receive(answer("b-unknown", "complete", R"({"result":{}})"))), "none");
  EXPECT_EQ(show(s.receive(answer("", "complete", R"({"result":{}})"))), "none");
  // Neither of the two answers above matched a request, so l1 must still be open for its real one.
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_EQ(show(s.receive(answer(list, "complete", R"({"result":{"a":1}})"))),
            R"({"id":"l1","ok":true,"payload":{"a":1},"type":"res"})");
  EXPECT_EQ(s.pending(), 0u);
  // Late answers and the deadline of a finished request say nothing.
  EXPECT_EQ(show(s.receive(answer(list, "complete", R"({"result":{"a":2}})"))), "none");
  EXPECT_FALSE(s.timeout(list));

  // A failed projection retires nothing.
  const std::string chat = submit(s, request("c1"));
  // The session belongs to user-1 and the response names user-2. The mismatch is an error rather
  // than silence, and the request stays open, so a later valid answer still gets through.
  EXPECT_EQ(show(s.receive(answer(chat, "chunk", R"({"delta":"x"})", R"(,"user_id":"user-2")"))),
            "error: E2A response ownership mismatch");
  EXPECT_EQ(s.pending(), 1u);
  // Chunks keep the request open; a final empty completion ends it without a frame.
  EXPECT_EQ(show(s.receive(answer(chat, "chunk", R"({"event_type":"chat.delta","delta":"x"})"))),
            R"({"event":"chat.delta","payload":{"content":"x","event_type":"chat.delta",)"
            R"("request_id":"c1","session_id":"s-1"},"type":"event"})");
  // "none" does not tell whether a request is over: this keepalive leaves it pending, while the
  // empty completion two steps on returns the same and ends it. The pending count is what
  // separates them.
  EXPECT_EQ(show(s.receive(answer(chat, "chunk", R"({"event_type":"keepalive"})"))), "none");
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_EQ(show(s.receive(answer(chat, "complete", R"({"result":{}})"))), "none");
  EXPECT_EQ(s.pending(), 0u);
  EXPECT_TRUE(SessionPeer::active(s, "c1"));
}

TEST(SessionReceive, PushesFindTheirSession) {
  Session s = make();
  const std::string chat = submit(s, request("c1", "chat.send", R"({"session_id":"s-1"})"));
  ASSERT_EQ(show(s.receive(answer(chat, "complete", R"({"result":{}})"))), "none");

  // A push naming the retired request is placed in its session.
  EXPECT_EQ(
      show(s.receive(answer(chat, "chunk", R"({"delta":{"event_type":"chat.note"}})", kPush))),
      R"({"event":"chat.note","payload":{"event_type":"chat.note","request_id":"c1",)"
      R"("session_id":"s-1"},"type":"event"})");
  // One naming no known request has no session unless it names one itself.
  EXPECT_EQ(
      show(s.receive(answer("b-x", "chunk", R"({"delta":{"event_type":"chat.note"}})", kPush))),
      "error: server push has no valid session");
  // Here the response names its session itself, so it needs no request; the payload then has no
  // request_id at all.
  EXPECT_EQ(show(s.receive(answer("", "chunk", R"({"delta":{"event_type":"chat.note"}})",
                                  std::string(kPush) + R"(,"session_id":"s-5")"))),
            R"({"event":"chat.note","payload":{"event_type":"chat.note","session_id":"s-5"},)"
            R"("type":"event"})");

  // A push for a pending streaming request retires it only when it ends without a frame.
  const std::string history = submit(s, request("h1", "history.get"));
  EXPECT_EQ(show(s.receive(answer(history, "complete", R"({"result":{"x":1}})", kPush))),
            R"({"event":"chat.final","payload":{"request_id":"h1","session_id":"s-1","x":1},)"
            R"("type":"event"})");
  // The push was a completion and produced chat.final, yet h1 stays pending, since its own answer
  // may still follow. An empty completion produces no frame and does retire it.
  EXPECT_EQ(s.pending(), 1u);
  EXPECT_EQ(show(s.receive(answer(history, "complete", R"({"result":{}})", kPush))), "none");
  EXPECT_EQ(s.pending(), 0u);
}

TEST(SessionReceive, BackendIdsBecomeFrontendIds) {
  Session s = make();
  const std::string done = submit(s, request("c0"));
  ASSERT_TRUE(s.timeout(done));
  const std::string chat = submit(s, request("c1"));
  // done belongs to a request that has already timed out and chat to one still open, so both
  // lookups are exercised: they come back as c0 and c1. "other" matches no backend id and is
  // passed on unchanged.
  const std::string body = R"({"delta":{"event_type":"chat.step","turn_request_id":")" + done +
                           R"(","input_request_id":")" + chat + R"(","request_id":"other"}})";
  EXPECT_EQ(show(s.receive(answer(chat, "chunk", body))),
            R"({"event":"chat.step","payload":{"event_type":"chat.step","input_request_id":"c1",)"
            R"("request_id":"other","session_id":"s-1","turn_request_id":"c0"},"type":"event"})");
  // The interactive events keep the agent server's request id.
  EXPECT_EQ(show(s.receive(
                answer(chat, "chunk", R"({"delta":{"event_type":"chat.ask_user_question"}})"))),
            R"({"event":"chat.ask_user_question","payload":{"event_type":"chat.ask_user_question",)"
            R"("request_id":")" +
                chat +
                R"(","session_id":"s-1","turn_request_id":"c1"},)"
                R"("type":"event"})");
}

TEST(SessionReceive, BusyStateReachesMetadataAnswers) {
  // Room for a single busy session, so that a second one overflows at the end of the test.
  Session s = make({4, 1024, 1});
  const std::string chat = submit(s, request("c1"));
  EXPECT_EQ(show(s.receive(answer(chat, "chunk",
                                  R"({"delta":{"event_type":"chat.processing_status",)"
                                  R"("is_processing":true}})"))),
            R"({"event":"chat.processing_status","payload":{"event_type":"chat.processing_status",)"
            R"("is_processing":true,"request_id":"c1","session_id":"s-1"},"type":"event"})");
  // The chunk had two effects, a frame for the frontend and this stored mark, which the metadata
  // answer below depends on.
  EXPECT_TRUE(response::SessionStatePeer::busy(s.state(), "s-1"));
  const std::string meta =
      submit(s, request("m1", "session.get_metadata", R"({"session_id":"s-1"})"));
  // The agent server sent just the title; is_processing is added from the stored mark for s-1.
  EXPECT_EQ(show(s.receive(answer(meta, "complete", R"({"result":{"title":"t"}})"))),
            R"({"id":"m1","ok":true,"payload":{"is_processing":true,"title":"t"},"type":"res"})");
  // A second busy session does not fit: the frame is dropped and the request stays.
  EXPECT_EQ(show(s.receive(answer(chat, "chunk",
                                  R"({"delta":{"event_type":"chat.processing_status",)"
                                  R"("is_processing":true,"session_id":"s-2"}})"))),
            "error: too many busy Vornix sessions");
  // The one still open is c1, as m1 ended with its completion.
  EXPECT_EQ(s.pending(), 1u);
}

TEST(SessionTimeout, BothAnswerShapes) {
  Session s = make();
  // These four requests fill the table, whose limit is 4, so the fifth below can be submitted
  // after they have timed out.
  const std::string list = submit(s, request("l1", "session.list", "{}"));
  const std::string interrupt = submit(s, request("i1", "chat.interrupt"));
  const std::string other = submit(s, request("o1", "custom.op", "{}"));
  const std::string create = submit(s, request("n1", "session.create", "{}"));
  EXPECT_EQ(s.timeout(list)->dump(),
            R"({"code":"AGENT_SERVER_TIMEOUT","error":"AgentServer request timed out",)"
            R"("id":"l1","ok":false,"type":"res"})");
  // chat.interrupt does not stream, yet it gets the event shape with an unknown result, unlike
  // session.list above. The shape therefore cannot be chosen from the streaming flag alone.
  EXPECT_EQ(s.timeout(interrupt)->dump(),
            R"({"event":"chat.error","payload":{"code":"SESSION_INPUT_DELIVERY_UNKNOWN",)"
            R"("error":"AgentServer request timed out; result is unknown","is_complete":true,)"
            R"("request_id":"i1","session_id":"s-1"},"type":"event"})");
  EXPECT_EQ(s.timeout(other)->dump(),
            R"({"code":"AGENT_SERVER_TIMEOUT","error":"AgentServer request timed out",)"
            R"("id":"o1","ok":false,"type":"res"})");
  EXPECT_EQ((*s.timeout(create))["code"], "AGENT_SERVER_TIMEOUT");
  // The same method as o1, but with the flag set, and now the answer is the event: for an Other
  // method the flag decides. Without params there is no session, so session_id is null in the
  // payload.
  auto streaming =
      protocol::Request::parse(R"({"type":"req","id":"o2","method":"custom.op","is_stream":true})");
  ASSERT_TRUE(streaming);
  const std::string stream = submit(s, std::move(*streaming));
  EXPECT_EQ(s.timeout(stream)->dump(),
            R"({"event":"chat.error","payload":{"code":"SESSION_INPUT_DELIVERY_UNKNOWN",)"
            R"("error":"AgentServer request timed out; result is unknown","is_complete":true,)"
            R"("request_id":"o2","session_id":null},"type":"event"})");
  // A second deadline for a finished request yields no frame, so the frontend is not told twice.
  EXPECT_FALSE(s.timeout(list));
  EXPECT_FALSE(s.timeout("b-unknown"));
  EXPECT_EQ(s.pending(), 0u);
  // l1, i1, o1, n1 and o2 were retired once each; the repeated timeout and the one for an unknown
  // id added nothing.
  EXPECT_EQ(SessionPeer::retired(s), 5u);
}

}  // namespace
}  // namespace qor::ingress::session
