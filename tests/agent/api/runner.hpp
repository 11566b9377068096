#pragma once
// Test helper: the shared io_context runner, with four threads by default.

#include "testing/h2server/io_runner.hpp"

namespace qor::agent_api::test {

class Runner : public qor::testing::IoRunner {
 public:
  explicit Runner(int threads = 4) : IoRunner(threads) {}
};

}  // namespace qor::agent_api::test
