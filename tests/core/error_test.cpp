/*
 * Checks how core errors turn into text and how backend failure codes map to gRPC numbers. Each
 * table row pairs an error with its display text and its diagnostic text, and one loop compares
 * both. Errors that the Error class offers no public factory for here come from ErrorPeer.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include "tests/core/error_peer.hpp"

namespace qor::core {
namespace {

TEST(ErrorDisplay, EveryVariant) {
  // The message holds a quote and a newline, so the row shows escaping inside nested output. The
  // exit code is set and the HTTP status is not, which covers Some(1) and None.
  probes::ProbeFailure probe{probes::ProbeFailureKind::HealthcheckFailed, "a\"b\nc", 3, 1,
                             std::nullopt};
  struct Case {
    Error error;
    std::string display;
    std::string diagnostic;
  };
  const Case cases[] = {
      {Error::invalid("x"), "invalid request: x", "Invalid(\"x\")"},
      {ErrorPeer::conflict(), "request conflicts with existing state", "Conflict"},
      {ErrorPeer::no_capacity(), "insufficient resources or node admission closed", "NoCapacity"},
      {Error::not_found(), "record not found", "NotFound"},
      {Error::unavailable("u"), "dependency unavailable: u", "Unavailable(\"u\")"},
      {Error::deadline_exceeded("d"), "deadline exceeded: d", "DeadlineExceeded(\"d\")"},
      {Error::response_timeout("r"), "response deadline exceeded: r", "ResponseTimeout(\"r\")"},
      {Error::probe_failed(probe),
       "workload probe failed: ProbeFailure { kind: HealthcheckFailed, message: \"a\\\"b\\nc\", "
       "consecutive_failures: 3, exit_code: Some(1), http_status: None }",
       "ProbeFailed(ProbeFailure { kind: HealthcheckFailed, message: \"a\\\"b\\nc\", "
       "consecutive_failures: 3, exit_code: Some(1), http_status: None })"},
      {ErrorPeer::backend_failure(BackendFailureCode::Unavailable, "x"), "x",
       "BackendFailure { code: Unavailable, message: \"x\" }"},
      {ErrorPeer::backend_failure(BackendFailureCode::Internal, ""), "",
       "BackendFailure { code: Internal, message: \"\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(ErrorQuoted, ControlCharacters) {
  // The explicit length 3 keeps the NUL; without it the string would end after "a".
  EXPECT_EQ(quote_debug(std::string("a\0b", 3)), "\"a\\0b\"");
  EXPECT_EQ(quote_debug("\x01\x7f"), "\"\\u{1}\\u{7f}\"");
  // Bytes C2 85 encode one code point, U+0085, so one escape is expected, not two.
  EXPECT_EQ(quote_debug("\xc2\x85"), "\"\\u{85}\"");
  EXPECT_EQ(quote_debug("é\\"), "\"é\\\\\"");
}

TEST(BackendFailureCode, GrpcNumbers) {
  // 0 is OK in gRPC, not a failure, and 17 lies past the last code, 16.
  EXPECT_FALSE(backend_failure_code_from_grpc(0));
  EXPECT_FALSE(backend_failure_code_from_grpc(17));
  EXPECT_EQ(backend_failure_code_from_grpc(1), BackendFailureCode::Cancelled);
  EXPECT_EQ(backend_failure_code_from_grpc(16), BackendFailureCode::Unauthenticated);
  EXPECT_EQ(grpc_code(BackendFailureCode::Unavailable), 14);
}

}  // namespace
}  // namespace qor::core
