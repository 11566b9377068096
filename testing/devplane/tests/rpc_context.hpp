#pragma once
// The client context of the development control plane's tests: a deadline
// generous enough that a loaded machine fails no call, short enough that a
// hung server fails the test.

#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>

#include "testing/timeout/factor.hpp"

namespace qor::testing::devplane_tests {

inline std::unique_ptr<grpc::ClientContext> context(
    std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + qor::testing::scaled(timeout));
  return ctx;
}

}  // namespace qor::testing::devplane_tests
