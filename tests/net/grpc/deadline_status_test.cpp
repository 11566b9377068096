/*
 * Pins the code and exact text of the status made from each deadline error: exceeded, overflow,
 * and a clock before the epoch each get a different code.
 */
#include <gtest/gtest.h>

#include "net/grpc/status.hpp"

namespace qor::net::grpc {
namespace {

using base::DeadlineError;

TEST(DeadlineStatus, StatusOfEachError) {
  EXPECT_EQ(to_status(DeadlineError::Exceeded),
            Status(Code::DeadlineExceeded, "operation deadline exceeded"));
  EXPECT_EQ(to_status(DeadlineError::Overflow),
            Status(Code::InvalidArgument, "operation deadline overflow"));
  EXPECT_EQ(to_status(DeadlineError::ClockBeforeEpoch),
            Status(Code::Internal, "system clock before epoch"));
}

}  // namespace
}  // namespace qor::net::grpc
