#pragma once
// Test helper for validators: "" on success, else the message of the Invalid
// error (any other error kind fails the test).

#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace qor::core::testing_support {

template <class T>
std::string invalid_message(const Result<T>& r) {
  if (r) return "";
  EXPECT_EQ(r.error().kind(), Error::Kind::Invalid) << r.error().diagnostic();
  return r.error().message();
}

}  // namespace qor::core::testing_support
