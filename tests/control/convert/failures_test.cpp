// Received runtime failures into the domain: the order of the checks and what
// passes through unchanged, for the plain and the out-of-line form.

#include "control/convert/failures.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/codec.hpp"

namespace qor::control::convert {
namespace {

namespace c = control;
using core::RuntimeFailureReason;

// Builds received failure messages, converts them with try_from and checks either the error text
// or the domain value. Small helpers make the messages and reduce a result to its error text, so
// one table can list good and bad input side by side. The table runs every message through both
// overloads, the plain one and the boxed one, which must agree. The remaining tests cover the
// numbering of reasons, a negative reason decoded from bytes, and the difference between zero and
// absent.
c::ProbeFailure valid_probe() { return c::ProbeFailure{"healthcheck_failed", "down", 3, 1, 503}; }

// The reason is a raw integer so that tests can build values the enumeration has no name for, such
// as 6 or -1. The exit code is left absent.
c::RuntimeFailure failure(std::int32_t reason,
                          std::optional<c::ProbeFailure> probe = std::nullopt) {
  return c::RuntimeFailure{static_cast<c::RuntimeFailureReason>(reason), std::nullopt, "m",
                           std::move(probe)};
}

// Success becomes the empty string, so a table row with "" means that the conversion must succeed.
// The error kind is checked here for every caller. EXPECT is used because ASSERT cannot appear in
// a function that returns a value.
std::string error_of(const core::Result<core::RuntimeFailure>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), core::Error::Kind::Invalid);
  return r.error().message();
}

TEST(RuntimeFailureConversion, ChecksInOrder) {
  struct Case {
    const char* name;
    c::RuntimeFailure in;
    const char* error;
  };
  const char* bad_reason = "invalid runtime failure reason";
  const char* mismatch = "runtime probe failure metadata does not match reason";
  const char* unknown_kind = "unknown probe failure kind";
  // The rows pin three steps: the reason's range, then the probe failure itself, then whether the
  // two belong together. Reason 2 with kind "crashed" reports the unknown kind and not the
  // mismatch, so the probe is converted before the match is tested. Within the probe, the kind
  // comes before the status, as the row with "x" and 70000 shows.
  const Case cases[] = {
      {"reason 0 with a valid probe failure", failure(0, valid_probe()), bad_reason},
      {"reason 0 with a broken probe failure", failure(0, c::ProbeFailure{}), bad_reason},
      {"reason 6", failure(6), bad_reason},
      {"reason -1", failure(-1), bad_reason},
      {"reason 4 without probe failure", failure(4), mismatch},
      {"reason 4 with an empty probe failure", failure(4, c::ProbeFailure{}), unknown_kind},
      {"reason 2 with an unknown kind", failure(2, c::ProbeFailure{"crashed", "", 0, {}, {}}),
       unknown_kind},
      {"reason 2 with a valid probe failure", failure(2, valid_probe()), mismatch},
      {"reason 4 with status 70000",
       failure(4, c::ProbeFailure{"readiness_timeout", "", 0, {}, 70000}), "invalid HTTP status"},
      {"reason 4 with unknown kind and status 70000",
       failure(4, c::ProbeFailure{"x", "", 0, {}, 70000}), unknown_kind},
      {"reason 4 with a valid probe failure", failure(4, valid_probe()), ""},
      {"reason 1", failure(1), ""},
      {"reason 3", failure(3), ""},
      {"reason 5", failure(5), ""},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(try_from(tc.in)), tc.error) << tc.name;
    // The box gets its own copy of the message, so both forms see the same input.
    EXPECT_EQ(error_of(try_from(proto::Box<c::RuntimeFailure>(tc.in))), tc.error)
        << tc.name << " (boxed)";
  }
}

TEST(RuntimeFailureConversion, ReasonsAreWireValueMinusOne) {
  // Reason 4 is missing from this list because it converts only together with a probe failure. It
  // is checked separately after the loop.
  const std::pair<std::int32_t, RuntimeFailureReason> reasons[] = {
      {1, RuntimeFailureReason::OomKilled},
      {2, RuntimeFailureReason::Exited},
      {3, RuntimeFailureReason::Missing},
      {5, RuntimeFailureReason::DeadlineExceeded},
  };
  for (auto [wire, domain] : reasons) EXPECT_EQ(try_from(failure(wire))->reason, domain) << wire;
  EXPECT_EQ(try_from(failure(4, valid_probe()))->reason, RuntimeFailureReason::ProbeFailed);
}

// Protobuf writes a negative enumeration value as a 64-bit varint, hence nine 0xff bytes and a
// final 0x01. With one tag byte and three bytes for the message, the total is 14.
TEST(RuntimeFailureConversion, NegativeReasonFromATenByteVarint) {
  // reason (field 1) = -1 sign-extended, then message "m".
  const std::string bytes("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x1a\x01m", 14);
  auto decoded = proto::decode<c::RuntimeFailure>(bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  // The decoder keeps the unknown number instead of refusing it or replacing it with 0, which
  // leaves the rejection to the conversion.
  EXPECT_EQ(static_cast<std::int32_t>(decoded->reason), -1);
  EXPECT_EQ(error_of(try_from(std::move(*decoded))), "invalid runtime failure reason");
}

TEST(RuntimeFailureConversion, CarriesValuesAndPresence) {
  auto deadline = try_from(c::RuntimeFailure{c::RuntimeFailureReason::DeadlineExceeded,
                                             std::nullopt, "init deadline passed", std::nullopt});
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, (core::RuntimeFailure{std::nullopt, RuntimeFailureReason::DeadlineExceeded,
                                             std::nullopt, "init deadline passed"}));

  auto probe =
      try_from(c::RuntimeFailure{c::RuntimeFailureReason::ProbeFailed, -9, "probe", valid_probe()});
  ASSERT_TRUE(probe);
  // A negative exit code must keep its sign.
  EXPECT_EQ(probe->exit_code, std::optional<std::int32_t>(-9));
  EXPECT_EQ(probe->probe_failure,
            (core::probes::ProbeFailure{core::probes::ProbeFailureKind::HealthcheckFailed, "down",
                                        3, 1, 503}));

  // Exit code 0 has to stay present, since an absent code would mean that none was reported.
  auto zero = try_from(c::RuntimeFailure{c::RuntimeFailureReason::Exited, 0, "", std::nullopt});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->exit_code, std::optional<std::int32_t>(0));
}

// An empty box reads as a message with every member at its default. Its reason is then 0, which
// fails the first check.
TEST(RuntimeFailureConversion, EmptyBoxConvertsLikeTheDefaultMessage) {
  EXPECT_EQ(error_of(try_from(proto::Box<c::RuntimeFailure>{})), "invalid runtime failure reason");
}

}  // namespace
}  // namespace qor::control::convert
