/*
 * Pins the code and the exact message that to_status gives for three deadline errors, so a change
 * to either shows up here.
 */
#include <gtest/gtest.h>

#include "transport/status.hpp"

namespace qor::transport {
namespace {

using base::DeadlineError;

TEST(Deadline, StatusOfEachError) {
  EXPECT_EQ(to_status(DeadlineError::Exceeded), (Status{4, "operation deadline exceeded"}));
  EXPECT_EQ(to_status(DeadlineError::Overflow), (Status{3, "operation deadline overflow"}));
  EXPECT_EQ(to_status(DeadlineError::ClockBeforeEpoch), (Status{13, "system clock before epoch"}));
}

}  // namespace
}  // namespace qor::transport
