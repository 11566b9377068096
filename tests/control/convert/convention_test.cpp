// Domain errors into statuses and typed failures back out of them, checked on
// the exact detail bytes a peer receives.

#include "control/convert/convention.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/failure_json.hpp"
#include "tests/core/error_peer.hpp"

namespace qor::control::convert {
namespace {

using core::Error;
using core::probes::ProbeFailure;
using core::probes::ProbeFailureKind;

// Spelled out as literal text rather than through kBackendFailureKey, so the rows that use it pin
// the exact key and value a peer sees.
const Metadata kBackendFlag = {{"qor-backend-failure", "true"}};

// Each row pairs a domain error with the whole Status it must become. Only deadline_exceeded and
// probe_failed rows carry details, and only backend failures carry metadata. Two variants share
// the DeadlineExceeded code: deadline_exceeded adds a JSON body while response_timeout leaves
// details empty, and that difference is what lets deadline_failure tell them apart later.
TEST(StatusOfError, EveryVariant) {
  struct Case {
    Error error;
    StatusCode code;
    std::string message;
    std::string details;
    Metadata metadata;
  };
  // The two JSON shapes treat a missing exit code differently: the deadline body writes
  // "exit_code":null, while the probe body drops exit_code and http_status when they are empty.
  // The row with 4294967295, -2147483648 and 65535 checks that extreme numbers are printed in full
  // and with the right sign; the minimum is written as -2147483647 - 1 to keep the expression an
  // int.
  const Case cases[] = {
      {Error::invalid(""), StatusCode::InvalidArgument, "", "", {}},
      {Error::invalid("bad field"), StatusCode::InvalidArgument, "bad field", "", {}},
      {core::ErrorPeer::conflict(),
       StatusCode::FailedPrecondition,
       "identity or version conflict",
       "",
       {}},
      {core::ErrorPeer::no_capacity(),
       StatusCode::ResourceExhausted,
       "capacity unavailable",
       "",
       {}},
      {Error::not_found(), StatusCode::NotFound, "environment or node not found", "", {}},
      {Error::unavailable("redis down"), StatusCode::Unavailable, "redis down", "", {}},
      {Error::deadline_exceeded("took too long"),
       StatusCode::DeadlineExceeded,
       "took too long",
       R"({"reason":"DeadlineExceeded","exit_code":null,"message":"took too long"})",
       {}},
      {Error::response_timeout("no answer"), StatusCode::DeadlineExceeded, "no answer", "", {}},
      {Error::probe_failed(
           ProbeFailure{ProbeFailureKind::ReadinessTimeout, "not ready", 3, {}, {}}),
       StatusCode::FailedPrecondition,
       "not ready",
       R"({"kind":"readiness_timeout","message":"not ready","consecutive_failures":3})",
       {}},
      {Error::probe_failed(ProbeFailure{ProbeFailureKind::HealthcheckFailed, "m", 3, 1, {}}),
       StatusCode::FailedPrecondition,
       "m",
       R"({"kind":"healthcheck_failed","message":"m","consecutive_failures":3,"exit_code":1})",
       {}},
      {Error::probe_failed(ProbeFailure{ProbeFailureKind::HealthcheckFailed, "m", 0, {}, 503}),
       StatusCode::FailedPrecondition,
       "m",
       R"({"kind":"healthcheck_failed","message":"m","consecutive_failures":0,"http_status":503})",
       {}},
      {Error::probe_failed(ProbeFailure{ProbeFailureKind::HealthcheckFailed, "m", 4294967295u,
                                        -2147483647 - 1, 65535}),
       StatusCode::FailedPrecondition,
       "m",
       R"({"kind":"healthcheck_failed","message":"m","consecutive_failures":4294967295,"exit_code":-2147483648,"http_status":65535})",
       {}},
      {core::ErrorPeer::backend_failure(core::BackendFailureCode::Unauthenticated, "who are you"),
       StatusCode::Unauthenticated, "who are you", "", kBackendFlag},
      {core::ErrorPeer::backend_failure(core::BackendFailureCode::Cancelled, ""),
       StatusCode::Cancelled, "", "", kBackendFlag},
      {core::ErrorPeer::backend_failure(core::BackendFailureCode::ResourceExhausted, "quota"),
       StatusCode::ResourceExhausted, "quota", "", kBackendFlag},
  };
  for (const auto& tc : cases) {
    const auto s = status(tc.error);
    // Details are compared as text, so key order and spacing in the JSON are part of the contract,
    // not just its meaning. A mismatch prints the error's diagnostic to identify the row, and the
    // loop goes on to the rest.
    EXPECT_EQ(s, (Status{tc.code, tc.message, tc.details, tc.metadata})) << tc.error.diagnostic();
  }
}

TEST(StatusOfError, BackendCodesAreTheirGrpcNumbers) {
  // The range covers the gRPC error codes; 0 is left out because it means OK and is no failure.
  for (std::int32_t n = 1; n <= 16; ++n) {
    const auto code = core::backend_failure_code_from_grpc(n);
    // Stops the test before the dereference below if a number has no matching backend code.
    ASSERT_TRUE(code);
    const auto s = status(core::ErrorPeer::backend_failure(*code, "x"));
    // Closes the round trip: number n becomes a backend code, then an error, then a status whose
    // code must be n again, so 14 has to come back as 14.
    EXPECT_EQ(number(s.code), n);
    EXPECT_EQ(s.text_value(kBackendFailureKey), "true");
  }
}

TEST(StatusOfError, DetailTextIsEscapedAndReadsBack) {
  const std::string message = "a\"b\\c\n\t\x01 \xe2\x98\x83";
  const auto s = status(Error::deadline_exceeded(message));
  EXPECT_EQ(
      s.details,
      "{\"reason\":\"DeadlineExceeded\",\"exit_code\":null,\"message\":\"a\\\"b\\\\c\\n\\t\\u0001 "
      "\xe2\x98\x83\"}");
  // Feeds the produced status straight into the reader, so writer and reader are checked against
  // each other; the null exit code must come back as empty, not as 0.
  auto back = deadline_failure(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (core::RuntimeFailure{std::nullopt, core::RuntimeFailureReason::DeadlineExceeded,
                                         std::nullopt, message}));

  // An HTTP status of 0 is present, not absent, and an exit code of -1 is negative; both must
  // survive the trip, which a writer that skipped zero values would break.
  const ProbeFailure probe{ProbeFailureKind::ReadinessTimeout, message, 2, -1, 0};
  const auto p = status(Error::probe_failed(probe));
  EXPECT_EQ(p.message, message);
  auto read = core::probe_failure_from_json(p.details);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, probe);
}

TEST(DeadlineFailure, ReadsOnlyTypedDeadlineStatuses) {
  const std::string valid = R"({"reason":"DeadlineExceeded","exit_code":null,"message":"late"})";
  struct Case {
    const char* name;
    Status status;
    bool found;
  };
  // Acceptance needs the DeadlineExceeded code and a details body that parses with exactly that
  // reason. The code 14 and code 9 rows reuse the valid JSON, so the code alone rejects them.
  // Surrounding whitespace is tolerated, but a second JSON value after the first is not, and the
  // reason is case-sensitive.
  const Case cases[] = {
      {"deadline JSON", {StatusCode::DeadlineExceeded, "late", valid, {}}, true},
      {"whitespace around the JSON",
       {StatusCode::DeadlineExceeded, "", " \r\n\t" + valid + "\n ", {}},
       true},
      {"code 14", {StatusCode::Unavailable, "late", valid, {}}, false},
      {"code 9", {StatusCode::FailedPrecondition, "late", valid, {}}, false},
      {"reason Exited",
       {StatusCode::DeadlineExceeded,
        "",
        R"({"reason":"Exited","exit_code":null,"message":"m"})",
        {}},
       false},
      {"empty details", {StatusCode::DeadlineExceeded, "late", "", {}}, false},
      {"not JSON", {StatusCode::DeadlineExceeded, "late", "deadline", {}}, false},
      {"a second value after it", {StatusCode::DeadlineExceeded, "", valid + valid, {}}, false},
      {"missing message",
       {StatusCode::DeadlineExceeded, "", R"({"reason":"DeadlineExceeded"})", {}},
       false},
      {"reason in other case",
       {StatusCode::DeadlineExceeded, "", R"({"reason":"deadlineexceeded","message":"m"})", {}},
       false},
      {"response timeout", status(Error::response_timeout("late")), false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(deadline_failure(tc.status).has_value(), tc.found) << tc.name;
}

TEST(DeadlineFailure, KeepsExitCodeAndProbeFailureOfTheDetails) {
  // The two raw strings join into one JSON object. It puts probe_failure first and adds an unknown
  // "extra" key, so neither key order nor extra members may stop the parse. The status message is
  // empty, which means the "m" expected below can only come from the details.
  const Status s{
      StatusCode::DeadlineExceeded,
      "",
      R"({"probe_failure":{"kind":"healthcheck_failed","message":"p","consecutive_failures":1},)"
      R"("reason":"DeadlineExceeded","exit_code":137,"message":"m","extra":[1]})",
      {}};
  auto f = deadline_failure(s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->exit_code, 137);
  EXPECT_EQ(f->message, "m");
  EXPECT_EQ(f->probe_failure, (ProbeFailure{ProbeFailureKind::HealthcheckFailed, "p", 1, {}, {}}));
}

// The memory figures 8589934592 and 4294967296 are 2^33 and 2^32, so a reader that cut them to 32
// bits would yield 0 and fail the comparison in ReturnsTheParsedFailure.
const std::string kSchedulingJson =
    R"({"snapshotRevision":7,"nodeCount":3,"eligibleNodes":0,)"
    R"("requested":{"cpu_millis":4000,"memory_bytes":8589934592,"disk_bytes":0},)"
    R"("maxCapacity":{"cpu_millis":2000,"memory_bytes":4294967296,"disk_bytes":100},)"
    R"("maxAvailable":{"cpu_millis":1000,"memory_bytes":1024,"disk_bytes":50},)"
    R"("rejections":{"memory":2,"cpu":3}})";

// Keeps the message the same for accepted and rejected rows, so the outcome can depend only on the
// code, details and metadata passed in.
Status cancelled(StatusCode code, std::string details, Metadata metadata) {
  return Status{code, "scheduling cancelled", std::move(details), std::move(metadata)};
}

TEST(SchedulingFailure, ReadsOnlyCancelledSchedulingStatuses) {
  const Metadata flag = {{"qor-scheduling-cancelled", "true"}};
  struct Case {
    const char* name;
    Status status;
    bool found;
  };
  // Three things must hold together: the DeadlineExceeded code, a flag whose value is exactly
  // "true", and details that parse as a scheduling failure. The flag is matched without case
  // folding or trimming, and when the key occurs twice the first value decides, so "false"
  // followed by "true" is rejected. Unrelated metadata entries do not matter.
  const Case cases[] = {
      {"flag and JSON", cancelled(StatusCode::DeadlineExceeded, kSchedulingJson, flag), true},
      {"flag among other entries",
       cancelled(StatusCode::DeadlineExceeded, kSchedulingJson,
                 {{"a", "b"}, {"qor-scheduling-cancelled", "true"}, {"z-bin", "\x01"}}),
       true},
      {"no flag", cancelled(StatusCode::DeadlineExceeded, kSchedulingJson, {}), false},
      {"flag True",
       cancelled(StatusCode::DeadlineExceeded, kSchedulingJson,
                 {{"qor-scheduling-cancelled", "True"}}),
       false},
      {"flag TRUE",
       cancelled(StatusCode::DeadlineExceeded, kSchedulingJson,
                 {{"qor-scheduling-cancelled", "TRUE"}}),
       false},
      {"flag with a blank",
       cancelled(StatusCode::DeadlineExceeded, kSchedulingJson,
                 {{"qor-scheduling-cancelled", "true "}}),
       false},
      {"first flag value is not true",
       cancelled(StatusCode::DeadlineExceeded, kSchedulingJson,
                 {{"qor-scheduling-cancelled", "false"}, {"qor-scheduling-cancelled", "true"}}),
       false},
      {"code 9 with the flag", cancelled(StatusCode::FailedPrecondition, kSchedulingJson, flag),
       false},
      {"flag but not JSON", cancelled(StatusCode::DeadlineExceeded, "cancelled", flag), false},
      {"flag but empty details", cancelled(StatusCode::DeadlineExceeded, "", flag), false},
      {"flag but no snapshotRevision",
       cancelled(
           StatusCode::DeadlineExceeded,
           R"({"nodeCount":3,"eligibleNodes":0,"requested":[1,2,3],"maxCapacity":[1,2,3],"maxAvailable":[1,2,3],"rejections":{}})",
           flag),
       false},
      {"flag but a deadline failure",
       cancelled(StatusCode::DeadlineExceeded, status(Error::deadline_exceeded("x")).details, flag),
       false},
      {"response timeout", status(Error::response_timeout("late")), false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(admission::scheduling_failure(tc.status).has_value(), tc.found) << tc.name;
}

TEST(SchedulingFailure, ReturnsTheParsedFailure) {
  auto f = admission::scheduling_failure(cancelled(StatusCode::DeadlineExceeded, kSchedulingJson,
                                                   {{"qor-scheduling-cancelled", "true"}}));
  ASSERT_TRUE(f);
  core::scheduling::SchedulingFailure want;
  want.snapshot_revision = 7;
  want.node_count = 3;
  want.eligible_nodes = 0;
  // Values are in the order CPU, memory, disk, matching cpu_millis, memory_bytes and disk_bytes in
  // the JSON.
  want.requested = {4000, 8589934592u, 0};
  want.max_capacity = {2000, 4294967296u, 100};
  want.max_available = {1000, 1024, 50};
  // Lists cpu before memory although the JSON has them the other way round, so the order of
  // rejections in the document must not affect equality.
  want.rejections = {{"cpu", 3}, {"memory", 2}};
  EXPECT_EQ(*f, want);
  // A status made locally never carries it.
  EXPECT_FALSE(admission::scheduling_failure(status(Error::deadline_exceeded("x"))));
}

}  // namespace
}  // namespace qor::control::convert
