/*
 * Checks how a failed gRPC status becomes the API's error detail, and how that detail is written
 * as JSON. map_status turns a code and an uncertain outcome into a code, a retry directive and an
 * outcome; ErrorDetail::from_status puts rules for metadata flags and typed failures in the
 * details text on top of it. The helpers build such statuses, with the details made by the same
 * JSON writer the core types use. The last tests fix the member order of the tree and hold
 * append_json, which writes text directly, to the tree's dump byte for byte.
 */
#include "apiserver/api/error_detail.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/failure_json.hpp"
#include "json/writer.hpp"

namespace {

using qor::apiserver::api::Classification;
using qor::apiserver::api::ErrorDetail;
using qor::apiserver::api::map_status;
using qor::control::convert::Status;
using qor::error::ErrorCode;
using qor::error::OperationOutcome;
using qor::error::RetryDirective;
using qor::net::grpc::StatusCode;
using Code = StatusCode;
using EC = ErrorCode;
using RD = RetryDirective;
using OO = OperationOutcome;

// Runs each gRPC code through map_status twice: once knowing the operation did not start, once not
// knowing what became of it.
TEST(MapStatus, EveryCodeUnderBothReadings) {
  struct Row {
    Code code;
    Classification definite;   // uncertain outcome NotStarted
    Classification uncertain;  // uncertain outcome Unknown
  };
  // Only five codes depend on the reading. Cancelled, Unknown, Internal and Unavailable turn into
  // OutcomeUnknown with SameOperation when uncertain. DeadlineExceeded keeps its code and retry
  // and changes the outcome alone. The others give the same answer in both columns, NotFound and
  // DataLoss being Terminal even when the caller passes NotStarted.
  const std::vector<Row> rows = {
      {Code::Ok,
       {EC::Internal, RD::AfterBackoff, OO::NotStarted},
       {EC::Internal, RD::AfterBackoff, OO::NotStarted}},
      {Code::Cancelled,
       {EC::Internal, RD::AfterBackoff, OO::NotStarted},
       {EC::OutcomeUnknown, RD::SameOperation, OO::Unknown}},
      {Code::Unknown,
       {EC::Internal, RD::AfterBackoff, OO::NotStarted},
       {EC::OutcomeUnknown, RD::SameOperation, OO::Unknown}},
      {Code::InvalidArgument,
       {EC::InvalidArgument, RD::Never, OO::NotStarted},
       {EC::InvalidArgument, RD::Never, OO::NotStarted}},
      {Code::DeadlineExceeded,
       {EC::DeadlineExceeded, RD::SameOperation, OO::NotStarted},
       {EC::DeadlineExceeded, RD::SameOperation, OO::Unknown}},
      {Code::NotFound,
       {EC::NotFound, RD::Never, OO::Terminal},
       {EC::NotFound, RD::Never, OO::Terminal}},
      {Code::AlreadyExists,
       {EC::Conflict, RD::Never, OO::NotStarted},
       {EC::Conflict, RD::Never, OO::NotStarted}},
      {Code::PermissionDenied,
       {EC::PermissionDenied, RD::Never, OO::NotStarted},
       {EC::PermissionDenied, RD::Never, OO::NotStarted}},
      {Code::ResourceExhausted,
       {EC::ResourceExhausted, RD::AfterBackoff, OO::NotStarted},
       {EC::ResourceExhausted, RD::AfterBackoff, OO::NotStarted}},
      {Code::FailedPrecondition,
       {EC::Conflict, RD::Never, OO::NotStarted},
       {EC::Conflict, RD::Never, OO::NotStarted}},
      {Code::Aborted,
       {EC::Conflict, RD::Never, OO::NotStarted},
       {EC::Conflict, RD::Never, OO::NotStarted}},
      {Code::OutOfRange,
       {EC::InvalidArgument, RD::Never, OO::NotStarted},
       {EC::InvalidArgument, RD::Never, OO::NotStarted}},
      {Code::Unimplemented,
       {EC::Unsupported, RD::Never, OO::NotStarted},
       {EC::Unsupported, RD::Never, OO::NotStarted}},
      {Code::Internal,
       {EC::Internal, RD::AfterBackoff, OO::NotStarted},
       {EC::OutcomeUnknown, RD::SameOperation, OO::Unknown}},
      {Code::Unavailable,
       {EC::Unavailable, RD::AfterBackoff, OO::NotStarted},
       {EC::OutcomeUnknown, RD::SameOperation, OO::Unknown}},
      {Code::DataLoss,
       {EC::DataLoss, RD::Never, OO::Terminal},
       {EC::DataLoss, RD::Never, OO::Terminal}},
      {Code::Unauthenticated,
       {EC::Unauthenticated, RD::Never, OO::NotStarted},
       {EC::Unauthenticated, RD::Never, OO::NotStarted}},
  };
  // gRPC defines the codes 0 to 16, so a row dropped by mistake is noticed here.
  ASSERT_EQ(rows.size(), 17u);
  for (const auto& row : rows) {
    EXPECT_EQ(map_status(row.code, OO::NotStarted), row.definite) << to_string(row.code);
    EXPECT_EQ(map_status(row.code, OO::Unknown), row.uncertain) << to_string(row.code);
  }
  // Any value but not_started takes the uncertain reading; deadline reports it as is.
  EXPECT_EQ(map_status(Code::Unavailable, OO::Committed).code, EC::OutcomeUnknown);
  // The outcome passed in only selects the reading: Terminal goes in and Unknown comes out, unlike
  // for the deadline below.
  EXPECT_EQ(map_status(Code::Internal, OO::Terminal).outcome, OO::Unknown);
  EXPECT_EQ(map_status(Code::DeadlineExceeded, OO::Committed).outcome, OO::Committed);
  EXPECT_EQ(map_status(Code::DeadlineExceeded, OO::Terminal).outcome, OO::Terminal);
}

// Details text holding a probe failure. from_status has to recognise it from the JSON alone, as no
// metadata flag goes with it in most of the cases below.
std::string probe_json() {
  qor::core::probes::ProbeFailure f;
  f.kind = qor::core::probes::ProbeFailureKind::ReadinessTimeout;
  f.message = "readiness probe timed out";
  f.consecutive_failures = 3;
  return qor::core::to_json_text(f);
}

// Details text holding a scheduling failure. Unlike a probe failure it counts only together with
// the cancelled flag and a DeadlineExceeded code.
std::string scheduling_json() {
  qor::core::scheduling::SchedulingFailure f;
  f.snapshot_revision = 7;
  f.node_count = 2;
  f.rejections = {{"cpu", 2}};
  return qor::core::to_json_text(f);
}

// The message stays the same whatever the reason, so a case that passes OomKilled shows that the
// reason decides and not the words "deadline exceeded".
std::string deadline_json(qor::core::RuntimeFailureReason reason) {
  qor::core::RuntimeFailure f;
  f.reason = reason;
  f.message = "create deadline exceeded";
  return qor::core::to_json_text(f);
}

// Builds a status with a fixed message. Metadata pairs are appended in the given order and a
// repeated key is kept, which the case with two backend values needs.
Status status(Code code, std::string details = {},
              std::vector<std::pair<std::string, std::string>> metadata = {}) {
  Status s{code, "message", std::move(details), {}};
  for (auto& [k, v] : metadata) s.metadata.append(k, v);
  return s;
}

TEST(ErrorDetailFromStatus, TypedFailureRules) {
  using qor::core::RuntimeFailureReason;
  const std::string cancelled = "qor-scheduling-cancelled";
  const std::string backend = "qor-backend-failure";
  // `uncertain` is what the caller would assume without a typed failure; `probe` and `scheduling`
  // say whether the parsed failure must be carried in the detail, apart from how it is classified.
  struct Case {
    const char* name;
    Status status;
    OO uncertain;
    Classification expected;
    bool probe;
    bool scheduling;
  };
  // Most rules come with near misses that must fall back to plain map_status. The scheduling flag
  // must be exactly "true": "True" is ignored, so DeadlineExceeded with Unknown stays
  // SameOperation and Unknown instead of Never and NotStarted. The backend flag counts only on
  // ResourceExhausted and only by its first value, so "false" followed by "true" is off. Probe
  // details override the code whatever it is, except that the backend rule goes first. Unreadable
  // details are ignored and do not cause an error of their own.
  const std::vector<Case> cases = {
      {"not found ignores uncertainty",
       status(Code::NotFound),
       OO::Unknown,
       {EC::NotFound, RD::Never, OO::Terminal},
       false,
       false},
      {"unavailable, definite",
       status(Code::Unavailable),
       OO::NotStarted,
       {EC::Unavailable, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"unavailable, uncertain",
       status(Code::Unavailable),
       OO::Unknown,
       {EC::OutcomeUnknown, RD::SameOperation, OO::Unknown},
       false,
       false},
      {"deadline with plain details",
       status(Code::DeadlineExceeded, "plain"),
       OO::Committed,
       {EC::DeadlineExceeded, RD::SameOperation, OO::Committed},
       false,
       false},
      {"scheduling cancelled",
       status(Code::DeadlineExceeded, scheduling_json(), {{cancelled, "true"}}),
       OO::Unknown,
       {EC::DeadlineExceeded, RD::Never, OO::NotStarted},
       false,
       true},
      {"scheduling details without the flag",
       status(Code::DeadlineExceeded, scheduling_json()),
       OO::Unknown,
       {EC::DeadlineExceeded, RD::SameOperation, OO::Unknown},
       false,
       false},
      {"scheduling flag not exactly true",
       status(Code::DeadlineExceeded, scheduling_json(), {{cancelled, "True"}}),
       OO::Unknown,
       {EC::DeadlineExceeded, RD::SameOperation, OO::Unknown},
       false,
       false},
      {"scheduling flag on another code",
       status(Code::Unavailable, scheduling_json(), {{cancelled, "true"}}),
       OO::NotStarted,
       {EC::Unavailable, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"deadline failure",
       status(Code::DeadlineExceeded, deadline_json(RuntimeFailureReason::DeadlineExceeded)),
       OO::Unknown,
       {EC::DeadlineExceeded, RD::Never, OO::Terminal},
       false,
       false},
      {"runtime failure of another reason",
       status(Code::DeadlineExceeded, deadline_json(RuntimeFailureReason::OomKilled)),
       OO::Unknown,
       {EC::DeadlineExceeded, RD::SameOperation, OO::Unknown},
       false,
       false},
      {"backend resource exhausted",
       status(Code::ResourceExhausted, {}, {{backend, "true"}}),
       OO::Unknown,
       {EC::ResourceExhausted, RD::Never, OO::Terminal},
       false,
       false},
      {"backend flag TRUE",
       status(Code::ResourceExhausted, {}, {{backend, "TRUE"}}),
       OO::Unknown,
       {EC::ResourceExhausted, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"backend flag yes",
       status(Code::ResourceExhausted, {}, {{backend, "yes"}}),
       OO::Unknown,
       {EC::ResourceExhausted, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"backend flag only its first value counts",
       status(Code::ResourceExhausted, {}, {{backend, "false"}, {backend, "true"}}),
       OO::Unknown,
       {EC::ResourceExhausted, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"backend flag on another code",
       status(Code::Unavailable, {}, {{backend, "true"}}),
       OO::Unknown,
       {EC::OutcomeUnknown, RD::SameOperation, OO::Unknown},
       false,
       false},
      {"capacity without flag",
       status(Code::ResourceExhausted),
       OO::Unknown,
       {EC::ResourceExhausted, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"probe on failed precondition",
       status(Code::FailedPrecondition, probe_json()),
       OO::Unknown,
       {EC::Unavailable, RD::Never, OO::Terminal},
       true,
       false},
      {"probe on not found",
       status(Code::NotFound, probe_json()),
       OO::NotStarted,
       {EC::Unavailable, RD::Never, OO::Terminal},
       true,
       false},
      {"probe on internal",
       status(Code::Internal, probe_json()),
       OO::Unknown,
       {EC::Unavailable, RD::Never, OO::Terminal},
       true,
       false},
      {"backend rule before probe",
       status(Code::ResourceExhausted, probe_json(), {{backend, "true"}}),
       OO::Unknown,
       {EC::ResourceExhausted, RD::Never, OO::Terminal},
       true,
       false},
      {"unreadable details",
       status(Code::Internal, "{not json"),
       OO::NotStarted,
       {EC::Internal, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
      {"ok as a failure",
       status(Code::Ok),
       OO::Unknown,
       {EC::Internal, RD::AfterBackoff, OO::NotStarted},
       false,
       false},
  };
  for (const auto& c : cases) {
    auto d = ErrorDetail::from_status(c.status, "r", std::nullopt, std::nullopt, c.uncertain);
    // Put back into one Classification so that a wrong code, retry or outcome fails in a single
    // comparison, labelled with the case's name.
    EXPECT_EQ((Classification{d.code, d.retry, d.outcome}), c.expected) << c.name;
    // Independent of the classification: in "backend rule before probe" the backend flag decides
    // the result, yet the probe failure is still carried.
    EXPECT_EQ(d.probe_failure.has_value(), c.probe) << c.name;
    // True for one case only. A runtime failure with a deadline reason changes the classification
    // but fills neither of these two members.
    EXPECT_EQ(d.scheduling_failure.has_value(), c.scheduling) << c.name;
  }
}

TEST(ErrorDetailJson, MembersAndOrder) {
  // Unknown goes in but NotFound stays terminal, and the two missing ids leave no member behind.
  auto not_found = ErrorDetail::from_status(status(Code::NotFound), "req-1", std::nullopt,
                                            std::nullopt, OO::Unknown);
  EXPECT_EQ(not_found.to_json().dump(),
            R"({"code":"NOT_FOUND","outcome":"terminal","requestId":"req-1","retry":"never"})");

  // An empty request id is still written as "", whereas an absent operation or environment id is
  // omitted.
  auto empty_id = ErrorDetail::from_status(status(Code::Unavailable), "", std::nullopt,
                                           std::nullopt, OO::NotStarted);
  EXPECT_EQ(
      empty_id.to_json().dump(),
      R"({"code":"UNAVAILABLE","outcome":"not_started","requestId":"","retry":"after_backoff"})");

  // Members come out in alphabetical order, not in the order of the arguments: environmentId
  // stands before operationId although it is passed after it.
  auto ids = ErrorDetail::from_status(status(Code::Aborted), "req", std::string_view("op"),
                                      std::string_view("env"), OO::NotStarted);
  EXPECT_EQ(
      ids.to_json().dump(),
      R"({"code":"CONFLICT","environmentId":"env","operationId":"op","outcome":"not_started",)"
      R"("requestId":"req","retry":"never"})");

  auto probe = ErrorDetail::from_status(status(Code::FailedPrecondition, probe_json()), "r",
                                        std::nullopt, std::string_view("e"), OO::Unknown);
  // Kept in a named variable because items() refers to the object it is called on; a temporary in
  // the range-for below could be gone before the loop runs.
  const auto probe_json_value = probe.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : probe_json_value.items()) keys.push_back(k);
  // The optional probeFailure has to fall into its sorted place between outcome and requestId
  // instead of being added at the end.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "environmentId", "outcome", "probeFailure",
                                            "requestId", "retry"}));
  EXPECT_EQ(probe_json_value["probeFailure"]["message"], "readiness probe timed out");

  // Needs all three parts: the DeadlineExceeded code, the scheduling details and the flag. Without
  // any one of them no scheduling failure would be carried.
  auto scheduling = ErrorDetail::from_status(
      status(Code::DeadlineExceeded, scheduling_json(), {{"qor-scheduling-cancelled", "true"}}),
      "r", std::string_view("o"), std::nullopt, OO::Unknown);
  const auto sj = scheduling.to_json();
  // An ASSERT, since the checks below make sense only when the member is there.
  ASSERT_TRUE(sj.contains("schedulingFailure"));
  EXPECT_FALSE(sj.contains("probeFailure"));
  // Searches the whole text, nested failure included: absent values must be left out and never
  // written as null.
  EXPECT_EQ(sj.dump().find("null"), std::string::npos);
  // "schedulingFailure" sorts after "retry", so it must be the last key.
  EXPECT_EQ(std::prev(sj.end()).key(), "schedulingFailure");
}

// The text written without the tree is the tree's compact dump, byte for
// byte, whatever the members hold: typed failures, quotes, control bytes,
// text outside ASCII and bytes that are not UTF-8.
TEST(ErrorDetailJson, AppendedTextIsTheDumpOfTheTree) {
  // The row owns its strings, so the views made from them in the loop stay valid while the detail
  // is built and written.
  struct Row {
    Status status;
    std::string request_id;
    std::optional<std::string> operation_id;
    std::optional<std::string> environment_id;
    OO uncertain;
  };
  // The rows cover both ids absent, present or mixed, with hard text in each string position.
  // "cut\xe2\x82" is a three-byte character missing its last byte, a different kind of bad UTF-8
  // from the lone 0xff in "bad\xff".
  const std::vector<Row> rows = {
      {status(Code::NotFound), "req-1", std::nullopt, std::nullopt, OO::NotStarted},
      {status(Code::Unavailable), "", "op", "env", OO::Unknown},
      {status(Code::Aborted), "q\"uote\\back", "tab\there", "nl\nx\x01\x1f\x7f", OO::NotStarted},
      {status(Code::Internal), "caf\xc3\xa9", "bad\xff", "cut\xe2\x82", OO::Unknown},
      {status(Code::FailedPrecondition, probe_json()), "r", std::nullopt, "e", OO::Unknown},
      {status(Code::DeadlineExceeded, scheduling_json(), {{"qor-scheduling-cancelled", "true"}}),
       "r", "o", std::nullopt, OO::Unknown},
  };
  for (const auto& row : rows) {
    // Takes the optional by reference: the view points into the row's string, and a by-value
    // parameter would leave it dangling on return.
    auto optional_view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    const auto d =
        ErrorDetail::from_status(row.status, row.request_id, optional_view(row.operation_id),
                                 optional_view(row.environment_id), row.uncertain);
    std::string text;
    d.append_json(text);
    // The dump must use the replace handler, since the default one throws on the row with bad
    // UTF-8. Indent -1 gives the compact form, and ASCII escaping is off.
    EXPECT_EQ(text, d.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << row.request_id;
  }
  // Tries the string writer on its own: empty text, quote and backslash, the control characters
  // with short escapes, DEL, two- and four-byte characters, and bytes that can never begin one.
  // DEL (0x7f) is above the control range that JSON escapes, so it stays as it is.
  for (std::string_view s : {"", "plain", "\"", "\\", "a\bb\fc\nd\re\tf", "\x7f", "\xc3\xa9",
                             "\xff\xfe", "\xf0\x9f\x98\x80"}) {
    std::string text;
    qor::json::append_string_lossy(text, s);
    EXPECT_EQ(text,
              nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Scanned eight bytes at a time: a byte to escape anywhere in a word or
  // after the last one sends the text through the escaping.
  for (const char byte : {'"', '\\', '\n', '\x1f', '\x7f', '\xc3', ' '}) {
    // 19 is two words of eight and a tail of three: places 0 to 7 and 8 to 15 lie in the words, 16
    // to 18 in the rest. A shorter text would miss the second word or the tail.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string s(19, 'v');
      s[at] = byte;
      std::string text;
      // Appends to its first argument, so `text` is made new for each place and holds this
      // string's output alone.
      qor::json::append_string_lossy(text, s);
      EXPECT_EQ(text,
                nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          << int(byte) << " at " << at;
    }
  }
}

}  // namespace
