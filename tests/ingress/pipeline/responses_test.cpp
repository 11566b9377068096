/*
 * Pins how failures become answers: the status, headers and body that clients see for open errors,
 * backend pool errors and passed deadlines. Errors nest, since a stream error can carry the open
 * error that caused it, and much of the testing asks which layer decides which part of the answer.
 * JSON bodies are compared as text, so key order and spacing count. The last tests cover the
 * header list that answers share until one of them changes it.
 */
#include "ingress/pipeline/responses.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/ingress/auth/auth_error_peer.hpp"

namespace qor::ingress::pipeline {
namespace {

using RK = ResolveError::Kind;
using SK = StreamError::Kind;

// Leaves the numeric fields of ResolveError at their defaults; the EnvironmentStatus case needs
// them and is therefore built by hand in the table.
IngressOpenError resolve(RK kind, std::string text = {}) {
  return IngressOpenError{ResolveError{kind, std::move(text)}};
}

// Without an inner error the message supplies the text of the answer; with one, the message is
// passed over, as the cases with "ignored" and "x" show.
IngressOpenError relay(SK kind, std::string message,
                       std::shared_ptr<const IngressOpenError> inner = nullptr) {
  return IngressOpenError{StreamError{kind, std::move(message), std::move(inner)}};
}

TEST(ErrorResponseTest, StatusAndTextTable) {
  struct Case {
    IngressOpenError error;
    unsigned status;
    std::string body;
  };
  // The EnvironmentStatus case gives its four numbers different values, so mixing up code,
  // err_code, exit_code and type would change the text. Stream errors without a status of their
  // own, such as ConnectionAborted and Other, come out as 502.
  const std::vector<Case> cases = {
      {resolve(RK::NotReady), 503, "route cache is not ready"},
      {resolve(RK::NotFound), 404, "environment route not found"},
      {IngressOpenError{ResolveError{RK::EnvironmentStatus, "boot failed", 1, -2, 137, 4}}, 409,
       "environment instance is not connectable: code=1, msg=boot failed, err_code=-2, "
       "exit_code=137, type=4"},
      {resolve(RK::MissingEndpoint), 502, "route does not contain a complete gateway endpoint"},
      {resolve(RK::Unavailable, "resume wait queue is full"), 503,
       "route point-get is temporarily unavailable: resume wait queue is full"},
      {IngressOpenError{auth::AuthError::missing_token()}, 401, "missing bearer token"},
      {IngressOpenError{auth::AuthError::ambiguous("d")}, 400, "ambiguous credentials: d"},
      {IngressOpenError{auth::AuthError::invalid_token("d")}, 401, "invalid bearer token: d"},
      {IngressOpenError{auth::AuthError::expired_token()}, 401, "bearer token is expired"},
      {IngressOpenError{auth::AuthErrorPeer::iam_validation_failed("d")}, 401,
       "IAM validation failed: d"},
      {IngressOpenError{auth::AuthError::iam_unavailable("d")}, 503,
       "IAM service is unavailable: d"},
      {IngressOpenError{IngressOpenError::TenantNotAuthorized{}}, 403,
       "tenant is not authorized for this workload"},
      {IngressOpenError{IngressOpenError::Draining{}}, 503, "Ingress is draining"},
      {IngressOpenError{IngressOpenError::RouteChanged{}}, 503,
       "route changed while opening the stream"},
      {relay(SK::PermissionDenied, "relay said 403"), 403,
       "Relay connection failed: relay said 403"},
      {relay(SK::NotConnected, "gone"), 503, "Relay connection failed: gone"},
      {relay(SK::WouldBlock, "slow down"), 429, "Relay connection failed: slow down"},
      {relay(SK::InvalidData, "bad"), 409, "Relay connection failed: bad"},
      {relay(SK::TimedOut, "late"), 504, "Relay connection failed: late"},
      {relay(SK::ConnectionRefused, "refused"), 502, "Relay connection failed: refused"},
      {relay(SK::ConnectionAborted, "cancelled"), 502, "Relay connection failed: cancelled"},
      {relay(SK::Other, "odd"), 502, "Relay connection failed: odd"},
      // An inner open error gives the text; the outer kind gives the status.
      {relay(SK::TimedOut, "ignored",
             std::make_shared<IngressOpenError>(IngressOpenError{IngressOpenError::Draining{}})),
       504, "Relay connection failed: Ingress is draining"},
  };
  for (const auto& c : cases) {
    const Reply r = error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // Exactly one header: none of these answers, the 401 ones included, carries more than its
    // content type. It is an ASSERT, so a wrong count ends the whole table at that case.
    ASSERT_EQ(r.headers.size(), 1U) << c.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(ErrorResponseTest, ResumingAnswersWithoutIdentifiers) {
  // The keys stand in alphabetical order. An open error knows neither the request nor the
  // instance, so both identifiers are present but empty.
  const std::string body =
      R"({"error":{"code":"ENV_RESUMING","instanceId":"","message":"Environment readiness is )"
      R"(pending; retry the same request","outcome":"not_started","requestForwarded":false,)"
      R"("requestId":"","retry":"same_operation"}})";
  // The second error wraps the first in a stream error of kind Other. By the table above that kind
  // means 502 with a prefixed text, yet the inner Resuming decides the whole answer here: status,
  // headers and body.
  for (const auto& error :
       {resolve(RK::Resuming),
        relay(SK::Other, "x", std::make_shared<IngressOpenError>(resolve(RK::Resuming)))}) {
    const Reply r = error_response(error);
    EXPECT_EQ(r.status, 503U);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"content-type", "application/json"},
        {"retry-after", "1"},
        {"x-qor-error-code", "ENV_RESUMING"}};
    EXPECT_EQ(r.headers, headers);
    EXPECT_EQ(r.body, body);
  }
}

// The frame replaces an unwritten "environment resuming" answer with one
// carrying the request's identifiers: the answer the open error gives
// qualifies; one already written, another code or a later value does not.
TEST(ErrorResponseTest, OnlyAnUnwrittenResumingAnswerIsReplaced) {
  const Reply from_error = error_response(resolve(RK::Resuming));
  EXPECT_TRUE(is_resuming_answer(from_error));
  // Only the answered flag differs from the reply that has just qualified, so the headers alone
  // are not enough.
  Reply written = from_error;
  written.answered = true;
  EXPECT_FALSE(is_resuming_answer(written));
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool resuming;
  };
  // The first field of that name decides, the name matches in any case, and the value must match
  // exactly: lower case or a trailing space is enough to fail. A reply without headers does not
  // qualify.
  const std::vector<Case> cases = {
      {{{"X-Qor-Error-Code", "ENV_RESUMING"}, {"x-qor-error-code", "OTHER"}}, true},
      {{{"x-qor-error-code", "OTHER"}, {"x-qor-error-code", "ENV_RESUMING"}}, false},
      {{{"x-qor-error-code", "env_resuming"}}, false},
      {{{"x-qor-error-code", "ENV_RESUMING "}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The status is 503 in each case, so the outcome can only come from the headers.
    Reply r = empty(503);
    r.headers = c.headers;
    EXPECT_EQ(is_resuming_answer(r), c.resuming)
        << (c.headers.empty() ? std::string() : c.headers.front().second);
  }
}

TEST(ErrorResponseTest, ResumeRejectedCarriesTheBareReason) {
  // The reason stands alone, without a "Relay connection failed" prefix, and its quotes are
  // escaped for JSON. Unlike the resuming body, this one has no identifier keys, and it tells the
  // client never to retry.
  const std::string body =
      R"({"error":{"code":"ENV_UNAVAILABLE","message":"snapshot \"s1\" is gone",)"
      R"("outcome":"not_started","requestForwarded":false,"retry":"never"}})";
  // The wrapping error has kind TimedOut, which would give 504 by itself; the inner rejection must
  // win and keep the 409.
  for (const auto& error : {resolve(RK::ResumeRejected, "snapshot \"s1\" is gone"),
                            relay(SK::TimedOut, "x",
                                  std::make_shared<IngressOpenError>(
                                      resolve(RK::ResumeRejected, "snapshot \"s1\" is gone")))}) {
    const Reply r = error_response(error);
    EXPECT_EQ(r.status, 409U);
    ASSERT_EQ(r.headers.size(), 1U);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("x-qor-error-code"));
    EXPECT_EQ(r.body, body);
  }
}

// Walks one deadline through three states, asking for the answer after each step. The steps build
// on one another, so their order matters.
TEST(ProcessingTimeoutTest, ByDeadlineState) {
  const ProcessingDeadline d;
  const Reply prepared = processing_timeout_response(d, "r-1", "e-1");
  EXPECT_EQ(prepared.status, 504U);
  ASSERT_EQ(prepared.headers.size(), 1U);
  EXPECT_EQ(prepared.body,
            R"({"error":{"code":"PROCESSING_DEADLINE_EXCEEDED","instanceId":"e-1","message":)"
            R"("Request processing deadline exceeded","outcome":"not_started",)"
            R"("requestForwarded":false,"requestId":"r-1","retry":"same_operation"}})");

  // Copies share their state: the change is made through the copy while the answers below are
  // asked from the first object. A deadline that copied its state would still report "not_started"
  // here.
  const ProcessingDeadline copy = d;
  // Once the request has been passed on, its effect cannot be known, so the outcome turns from
  // "not_started" to "unknown" and the retry advice from "same_operation" to "never".
  copy.forwarded();
  const Reply forwarded = processing_timeout_response(d, "r-1", "e-1");
  EXPECT_EQ(forwarded.status, 504U);
  EXPECT_EQ(forwarded.body,
            R"({"error":{"code":"PROCESSING_DEADLINE_EXCEEDED","instanceId":"e-1","message":)"
            R"("Request processing deadline exceeded","outcome":"unknown",)"
            R"("requestForwarded":true,"requestId":"r-1","retry":"never"}})");

  // Waiting for a resume replaces the timeout answer altogether, even though the deadline was
  // marked as forwarded before: the client gets the resuming answer with the identifiers filled
  // in.
  copy.waiting_resume();
  EXPECT_EQ(processing_timeout_response(d, "r-1", "e-1"), resuming_response("r-1", "e-1"));
  const Reply resuming = resuming_response("r-1", "e-1");
  EXPECT_NE(resuming.body.find(R"("instanceId":"e-1")"), std::string::npos);
  EXPECT_NE(resuming.body.find(R"("requestId":"r-1")"), std::string::npos);
  // Identifiers are written as JSON strings whatever they hold.
  EXPECT_NE(resuming_response("a\"b", "").body.find(R"("requestId":"a\"b")"), std::string::npos);
}

// Kind Http gives its text bare with 502, whereas kind Open follows the stream error rules, so
// WouldBlock becomes 429 with the relay prefix. An inner Resuming again takes over the whole
// answer, with empty identifiers.
TEST(BackendPoolErrorTest, Table) {
  const Reply saturated = backend_pool_error_response({BackendPoolError::Kind::Saturated, {}, {}});
  EXPECT_EQ(saturated, plain(429, "environment HTTP pool is saturated"));
  const Reply http =
      backend_pool_error_response({BackendPoolError::Kind::Http, {}, "connection reset"});
  EXPECT_EQ(http, plain(502, "connection reset"));
  const Reply open = backend_pool_error_response(
      {BackendPoolError::Kind::Open, StreamError{SK::WouldBlock, "relay busy", nullptr}, {}});
  EXPECT_EQ(open, plain(429, "Relay connection failed: relay busy"));
  const Reply resuming = backend_pool_error_response(
      {BackendPoolError::Kind::Open,
       StreamError{SK::Other, "", std::make_shared<IngressOpenError>(resolve(RK::Resuming))},
       {}});
  EXPECT_EQ(resuming, resuming_response("", ""));
}

TEST(SmallAnswersTest, Constructors) {
  EXPECT_EQ(tls_required(), plain(426, "this route requires the Ingress TLS listener"));
  // Unlike plain, response_text adds no content type.
  EXPECT_TRUE(response_text(404, "x").headers.empty());
  EXPECT_EQ(empty(200).body, "");
  EXPECT_TRUE(empty(200).headers.empty());
}

// The usual answers share their fixed header lines: a change to one answer
// (a header added, as the binding headers are, or one set in place) makes
// that answer's list its own and leaves the shared lines, every other
// answer and every copy as they were; a shared list and an own list of the
// same lines are equal.
TEST(SmallAnswersTest, ChangingOneAnswersHeadersLeavesTheSharedLinesAlone) {
  using List = ReplyHeaders::List;
  const List text_plain{{"content-type", std::string(kTextPlain)}};
  Reply changed = plain(404, "route not found");
  // Copied before the change, so both replies start from the same lines and the copy must not see
  // what follows.
  const Reply copy = changed;
  // The first change has to part this reply from the shared lines; edit() on the next line then
  // works on a list that is already its own.
  changed.headers.emplace_back("x-qor-binding-id", "b1");
  changed.headers.edit().front().second = "text/html";
  EXPECT_EQ(changed.headers, (List{{"content-type", "text/html"}, {"x-qor-binding-id", "b1"}}));
  EXPECT_EQ(copy.headers, text_plain);
  // A newly made answer shows whether the shared lines themselves were damaged, which the older
  // copy alone might not reveal.
  EXPECT_EQ(plain(400, "x").headers, text_plain);
  EXPECT_EQ(tls_required().header("Content-Type"), kTextPlain);

  Reply resuming = resuming_response("r1", "e1");
  resuming.headers.push_back({"x-qor-binding-urn", "urn"});
  // Three fixed lines and the added one make 4; the next resuming answer must be back at 3.
  EXPECT_EQ(resuming.headers.size(), 4U);
  EXPECT_EQ(resuming_response("r2", "e2").headers.size(), 3U);
  EXPECT_EQ(resuming_response("r2", "e2").header("x-qor-error-code"), "ENV_RESUMING");

  Reply reassigned = plain(404, "x");
  // Assigning replaces the whole list, content type included, and clearing it afterwards must
  // again leave the shared lines alone.
  reassigned.headers = {{"a", "1"}};
  EXPECT_EQ(reassigned.headers, (List{{"a", "1"}}));
  reassigned.headers.clear();
  EXPECT_TRUE(reassigned.headers.empty());
  EXPECT_EQ(plain(404, "x").headers, text_plain);

  Reply own;
  own.status = 404;
  own.headers = text_plain;
  own.body = "x";
  // Compared in both directions, because one side holds a list of its own and the other the shared
  // lines, and equality must not depend on which stands left.
  EXPECT_EQ(own, plain(404, "x"));
  EXPECT_EQ(plain(404, "x"), own);
}

}  // namespace
}  // namespace qor::ingress::pipeline
