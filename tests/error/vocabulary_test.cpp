/*
 * Pins the exact text the error vocabulary produces: the spelling of the enum values and the JSON
 * members that write_member adds. The detail helper fills one object from four optional arguments
 * and three fixed enum values, and the tests compare its dump with a literal string, character for
 * character. A default nlohmann::json object keeps its keys sorted, so the expected strings are
 * alphabetical and do not show the order of the write_member calls.
 */
#include "error/vocabulary.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qor::error {
namespace {

TEST(ErrorVocabulary, JsonStringsExactly) {
  // The table is written by hand, so a code added to the enum stays untested until it gets a row
  // here.
  const std::pair<ErrorCode, std::string_view> codes[] = {
      {ErrorCode::InvalidArgument, "INVALID_ARGUMENT"},
      {ErrorCode::Unauthenticated, "UNAUTHENTICATED"},
      {ErrorCode::PermissionDenied, "PERMISSION_DENIED"},
      {ErrorCode::NotFound, "NOT_FOUND"},
      {ErrorCode::Conflict, "CONFLICT"},
      {ErrorCode::ResourceExhausted, "RESOURCE_EXHAUSTED"},
      {ErrorCode::Unsupported, "UNSUPPORTED"},
      {ErrorCode::DeadlineExceeded, "DEADLINE_EXCEEDED"},
      {ErrorCode::Unavailable, "UNAVAILABLE"},
      {ErrorCode::DataLoss, "DATA_LOSS"},
      {ErrorCode::OutcomeUnknown, "OUTCOME_UNKNOWN"},
      {ErrorCode::Internal, "INTERNAL"},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(to_string(code), text);
  EXPECT_EQ(to_string(RetryDirective::Never), "never");
  EXPECT_EQ(to_string(RetryDirective::SameOperation), "same_operation");
  EXPECT_EQ(to_string(RetryDirective::AfterBackoff), "after_backoff");
  EXPECT_EQ(to_string(OperationOutcome::NotStarted), "not_started");
  EXPECT_EQ(to_string(OperationOutcome::Unknown), "unknown");
  EXPECT_EQ(to_string(OperationOutcome::Committed), "committed");
  EXPECT_EQ(to_string(OperationOutcome::Terminal), "terminal");
}

// Writes a detail the way the API server does: failures first, then code,
// retry, outcome, then the plain strings.
nlohmann::json detail(std::optional<core::probes::ProbeFailure> probe,
                      std::optional<core::scheduling::SchedulingFailure> scheduling,
                      std::optional<std::string> operation_id,
                      std::optional<std::string> environment_id) {
  nlohmann::json d = nlohmann::json::object();
  // An empty optional leaves its key out instead of writing null: with four nullopt arguments only
  // code, outcome, requestId and retry remain.
  write_member(d, "probeFailure", probe);
  write_member(d, "schedulingFailure", scheduling);
  write_member(d, "code", ErrorCode::OutcomeUnknown);
  write_member(d, "retry", RetryDirective::SameOperation);
  write_member(d, "outcome", OperationOutcome::NotStarted);
  write_member(d, "requestId", "req-1");
  write_member(d, "operationId", operation_id);
  write_member(d, "environmentId", environment_id);
  return d;
}

TEST(ErrorDetailMembers, PlainFailureHasOnlyItsMembers) {
  EXPECT_EQ(detail(std::nullopt, std::nullopt, std::nullopt, std::nullopt).dump(),
            R"({"code":"OUTCOME_UNKNOWN","outcome":"not_started","requestId":"req-1",)"
            R"("retry":"same_operation"})");
  EXPECT_EQ(detail(std::nullopt, std::nullopt, "op", "env").dump(),
            R"({"code":"OUTCOME_UNKNOWN","environmentId":"env","operationId":"op",)"
            R"("outcome":"not_started","requestId":"req-1","retry":"same_operation"})");
}

TEST(ErrorDetailMembers, FailuresInValueFormSortedByKey) {
  // The two trailing nullopt values must leave no trace in the nested object, which ends up with
  // three keys.
  core::probes::ProbeFailure probe{core::probes::ProbeFailureKind::ReadinessTimeout, "m", 2,
                                   std::nullopt, std::nullopt};
  // The values are positional: 7 is snapshotRevision, 2 is nodeCount and 0 is eligibleNodes. Each
  // resource triple runs cpu, memory, disk, so {1, 2, 3} prints as cpu_millis 1, disk_bytes 3,
  // memory_bytes 2. Distinct numbers make a swapped field show up.
  core::scheduling::SchedulingFailure scheduling{7,         2,         0,           {1, 2, 3},
                                                 {4, 5, 6}, {0, 0, 0}, {{"cpu", 2}}};
  EXPECT_EQ(detail(probe, scheduling, "op", "env").dump(),
            R"({"code":"OUTCOME_UNKNOWN","environmentId":"env","operationId":"op",)"
            R"("outcome":"not_started",)"
            R"("probeFailure":{"consecutive_failures":2,"kind":"readiness_timeout","message":"m"},)"
            R"("requestId":"req-1","retry":"same_operation",)"
            R"("schedulingFailure":{"eligibleNodes":0,)"
            R"("maxAvailable":{"cpu_millis":0,"disk_bytes":0,"memory_bytes":0},)"
            R"("maxCapacity":{"cpu_millis":4,"disk_bytes":6,"memory_bytes":5},"nodeCount":2,)"
            R"("rejections":{"cpu":2},)"
            R"("requested":{"cpu_millis":1,"disk_bytes":3,"memory_bytes":2},)"
            R"("snapshotRevision":7}})");
}

TEST(ErrorDetailMembers, LaterWriteReplacesSameKey) {
  nlohmann::json d;  // starts as null: the first member makes it an object
  write_member(d, "code", ErrorCode::Internal);
  // The second write assigns over the first, so the dump holds one code member.
  write_member(d, "code", ErrorCode::NotFound);
  EXPECT_EQ(d.dump(), R"({"code":"NOT_FOUND"})");
}

}  // namespace
}  // namespace qor::error
