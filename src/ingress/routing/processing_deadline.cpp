#include "ingress/routing/processing_deadline.hpp"

namespace qor::ingress::routing {

namespace {
ProcessingDeadline::Instant default_instant() {
  const auto now = ProcessingDeadline::Clock::now();
  // Saturate: a clock this close to its end cannot add the budget.
  if (ProcessingDeadline::Instant::max() - now < ProcessingDeadline::kDefaultBudget) {
    return ProcessingDeadline::Instant::max();
  }
  return now + ProcessingDeadline::kDefaultBudget;
}
}  // namespace

ProcessingDeadline::ProcessingDeadline() : ProcessingDeadline(default_instant()) {}

ProcessingDeadline::ProcessingDeadline(Instant instant)
    : instant_(instant), state_(std::make_shared<std::atomic<State>>(State::Prepared)) {}

}  // namespace qor::ingress::routing
