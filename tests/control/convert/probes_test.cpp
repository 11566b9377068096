// Received probe failures into the domain: which check reports first, and what
// passes through unchanged.

#include "control/convert/probes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/codec.hpp"

namespace qor::control::convert {
namespace {

namespace c = control;
using core::probes::ProbeFailureKind;

// Feeds received probe failures to probes::try_from and checks the error text or the converted
// value. The helper here fixes the message and count and leaves the exit code absent, so table
// rows vary only in kind and status. Later tests build full messages to check values and presence,
// and the last one starts from encoded bytes.
c::ProbeFailure wire(std::string kind, std::optional<std::uint32_t> http_status = std::nullopt) {
  return c::ProbeFailure{std::move(kind), "m", 2, std::nullopt, http_status};
}

// An empty string stands for success. Every failure is also checked to be of the Invalid kind.
std::string error_of(const core::Result<core::probes::ProbeFailure>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), core::Error::Kind::Invalid);
  return r.error().message();
}

TEST(ProbeFailureConversion, Checks) {
  struct Case {
    c::ProbeFailure in;
    const char* error;
  };
  // The kind must match exactly: other letter case, a leading space or a trailing newline make it
  // unknown. It is checked before the status, so "nope" with 70000 reports the kind. A status may
  // be 0 to 65535, the range of the 16-bit domain field, and 65536 is the first value refused.
  const Case cases[] = {
      {wire("readiness_timeout"), ""},
      {wire("healthcheck_failed"), ""},
      {wire(""), "unknown probe failure kind"},
      {wire("Readiness_Timeout"), "unknown probe failure kind"},
      {wire("HEALTHCHECK_FAILED"), "unknown probe failure kind"},
      {wire(" readiness_timeout"), "unknown probe failure kind"},
      {wire("healthcheck_failed\n"), "unknown probe failure kind"},
      {wire("readiness", 200), "unknown probe failure kind"},
      {wire("nope", 70000), "unknown probe failure kind"},
      {wire("healthcheck_failed", 0), ""},
      {wire("healthcheck_failed", 65535), ""},
      {wire("healthcheck_failed", 65536), "invalid HTTP status"},
      {wire("healthcheck_failed", 0xffffffffu), "invalid HTTP status"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(error_of(probes::try_from(tc.in)), tc.error)
        << tc.in.kind << " " << tc.in.http_status.value_or(0);
  }
}

TEST(ProbeFailureConversion, CarriesValuesAndPresence) {
  auto r = probes::try_from(c::ProbeFailure{"healthcheck_failed", "probe said no", 7, -9, 65535});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (core::probes::ProbeFailure{ProbeFailureKind::HealthcheckFailed, "probe said no", 7,
                                            -9, 65535}));

  // Zero is a real value for both optionals and must not become absent. The next block checks the
  // reverse, that absent does not become zero.
  auto zero = probes::try_from(c::ProbeFailure{"readiness_timeout", "", 0, 0, 0});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->kind, ProbeFailureKind::ReadinessTimeout);
  EXPECT_EQ(zero->exit_code, std::optional<std::int32_t>(0));
  EXPECT_EQ(zero->http_status, std::optional<std::uint16_t>(0));

  auto absent = probes::try_from(wire("readiness_timeout"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->exit_code);
  EXPECT_FALSE(absent->http_status);
}

// The low 32 bits of this varint are 4294967295, far above 65535, so the range check has to run
// before the value is narrowed to 16 bits. Narrowing first would give 65535, which is accepted.
TEST(ProbeFailureConversion, NegativeStatusOnTheWireIsOutOfRange) {
  // kind "healthcheck_failed", http_status (field 5) = -1 as a ten-byte varint.
  std::string bytes("\x0a\x12healthcheck_failed", 20);
  // Tag 0x28 is 5 << 3 with varint type 0, followed by ten bytes of value.
  bytes += std::string("\x28\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  auto decoded = proto::decode<c::ProbeFailure>(bytes);
  ASSERT_TRUE(decoded) << decoded.error().display();
  EXPECT_EQ(error_of(probes::try_from(*decoded)), "invalid HTTP status");
}

}  // namespace
}  // namespace qor::control::convert
