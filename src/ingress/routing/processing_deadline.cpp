/*
 * Turns a clock reading or a timeout header value into a deadline. Both header functions apply the
 * same checks and differ in when the progress state is allocated: at once, or on the first copy or
 * share.
 */
#include "ingress/routing/processing_deadline.hpp"

#include "base/ascii.hpp"
#include "base/clock.hpp"
#include "process/parse.hpp"

namespace qor::ingress::routing {

ProcessingDeadline::ProcessingDeadline()
    : ProcessingDeadline(base::saturating_after(Clock::now(), kDefaultTimeout)) {}

ProcessingDeadline::ProcessingDeadline(Instant instant)
    : instant_(instant), state_(std::make_shared<std::atomic<State>>(State::Prepared)) {}

std::expected<ProcessingDeadline, std::string> ProcessingDeadline::from_header_value(
    std::size_t occurrences, std::string_view first, Instant now) {
  auto deadline = unshared_from_header_value(occurrences, first, now);
  // Allocating here means later copies only read the pointer, so no copy has to create the state.
  if (deadline) deadline->share();
  return deadline;
}

std::expected<ProcessingDeadline, std::string> ProcessingDeadline::unshared_from_header_value(
    std::size_t occurrences, std::string_view first, Instant now) {
  if (occurrences == 0) {
    return ProcessingDeadline(base::saturating_after(now, kDefaultTimeout), Unshared{});
  }
  if (occurrences > 1) return std::unexpected(std::string("processing timeout must occur once"));
  const auto bad = [] {
    return std::unexpected(
        std::string("processing timeout must be 1 through 86400000 milliseconds"));
  };
  // Refused before parsing, with the same text as a number out of range.
  if (!base::visible_ascii(first)) return bad();
  const auto ms = process::parse_int<std::uint64_t>(first);
  // The upper limit is 24 hours. "1500" gives now plus 1.5 seconds, while "0" and "86400001" are
  // refused.
  if (!ms || *ms < 1 || *ms > 86'400'000) return bad();
  return ProcessingDeadline(base::saturating_after(now, std::chrono::milliseconds(*ms)),
                            Unshared{});
}

}  // namespace qor::ingress::routing
