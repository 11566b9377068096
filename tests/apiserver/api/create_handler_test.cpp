// The pieces of the create endpoint that need no server: the error object of
// a failed streamed create, the legacy result, and the event framing.

#include "apiserver/api/create_handler.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qor::apiserver::api;
using nlohmann::json;
using qor::net::grpc::StatusCode;
using Status = qor::control::convert::Status;

// Runs one failure per row through create_error_event and checks both levels of the result: the
// HTTP number and status on top, the retry advice and outcome in the nested "error" object.
TEST(CreateErrorEvent, CodeStatusAndDetailFollowTheFailure) {
  struct Case {
    StatusCode code;
    int http;
    const char* status;
    // Not a plain respelling of the gRPC code: Unavailable and Internal both become
    // OUTCOME_UNKNOWN, and AlreadyExists becomes CONFLICT.
    const char* error_code;
    // In these rows "same_operation" goes with an "unknown" outcome, while "after_backoff" goes
    // with a create that never started.
    const char* retry;
    const char* outcome;
  };
  const Case cases[] = {
      {StatusCode::DeadlineExceeded, 504, "timeout", "DEADLINE_EXCEEDED", "same_operation",
       "unknown"},
      {StatusCode::InvalidArgument, 400, "failed", "INVALID_ARGUMENT", "never", "not_started"},
      // The create may have happened: the client must check before retrying.
      {StatusCode::Unavailable, 503, "failed", "OUTCOME_UNKNOWN", "same_operation", "unknown"},
      {StatusCode::Internal, 500, "failed", "OUTCOME_UNKNOWN", "same_operation", "unknown"},
      {StatusCode::AlreadyExists, 409, "failed", "CONFLICT", "never", "not_started"},
      {StatusCode::ResourceExhausted, 429, "failed", "RESOURCE_EXHAUSTED", "after_backoff",
       "not_started"},
      {StatusCode::DataLoss, 500, "failed", "DATA_LOSS", "never", "terminal"},
  };
  for (const auto& c : cases) {
    const auto event = create_error_event(Status(c.code, "went wrong"), "r1", "default-web");
    SCOPED_TRACE(event.dump());
    EXPECT_EQ(event["errorCode"], c.http);
    EXPECT_EQ(event["status"], c.status);
    EXPECT_EQ(event["message"], "went wrong");
    EXPECT_EQ(event["requestId"], "r1");
    EXPECT_EQ(event["error"]["code"], c.error_code);
    EXPECT_EQ(event["error"]["retry"], c.retry);
    EXPECT_EQ(event["error"]["outcome"], c.outcome);
    EXPECT_EQ(event["error"]["environmentId"], "default-web");
    EXPECT_EQ(event["error"]["requestId"], "r1");
    EXPECT_FALSE(event["error"].contains("operationId"));
    // The five keys are errorCode, status, message, requestId and error, so an extra top-level
    // field fails here. The event must stay const: on a mutable json, operator[] inserts a missing
    // key and would change this count.
    EXPECT_EQ(event.size(), 5u);
  }
  // Without a specification id the detail names no environment.
  EXPECT_FALSE(
      create_error_event(Status(StatusCode::Unknown, "m"), "r", std::nullopt)["error"].contains(
          "environmentId"));
}

TEST(LegacyCreateResult, KeepsOnlyTheEnvironmentId) {
  using Answer = qor::apiserver::environment::CreateAnswer;
  // The id is copied with its JSON type, so 7 stays a number. A result without the id, or one that
  // is not an object, gives a null instance_id rather than a failure.
  const std::pair<json, json> cases[] = {
      {{{"environmentId", "default-web"}, {"status", "running"}}, {{"instance_id", "default-web"}}},
      {{{"status", "running"}}, {{"instance_id", nullptr}}},
      {json::array({1}), {{"instance_id", nullptr}}},
      {{{"environmentId", 7}}, {{"instance_id", 7}}},
  };
  for (const auto& [result, shortened] : cases) {
    auto out = legacy_create_result(Answer(result));
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, shortened) << result.dump();
  }
  // A failed create keeps its code and message instead of turning into a null instance_id.
  auto failure = legacy_create_result(Answer(std::unexpected(Status(StatusCode::NotFound, "x"))));
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().code, StatusCode::NotFound);
  EXPECT_EQ(failure.error().message, "x");
}

TEST(EventChunk, OneCompactLinePerEvent) {
  // nlohmann's json sorts object keys, so requestId precedes status although it is given second.
  // The newline inside "a\nb" is escaped, which keeps the data on one line; the blank line ends
  // the event.
  EXPECT_EQ(event_chunk("accepted", json{{"status", "creating"}, {"requestId", "a\nb"}}),
            "event: accepted\ndata: {\"requestId\":\"a\\nb\",\"status\":\"creating\"}\n\n");
  // A failed stream's completion log line carries this text as its status_code.
  EXPECT_EQ(status_code_description(StatusCode::DeadlineExceeded),
            "Deadline expired before operation could complete");
  EXPECT_EQ(status_code_description(StatusCode::Unauthenticated),
            "The request does not have valid authentication credentials");
  EXPECT_EQ(status_code_description(StatusCode::Ok), "The operation completed successfully");
}

}  // namespace
