/*
 * Works out how long a create may take from its three optional timeouts and one environment
 * variable. timeouts_of is the entry for a body already read: it gets the budget from
 * resolve_create_timeout and adds the scheduling timeout. Casting both to unsigned is sound
 * because negative input has been refused by then.
 */
#include "apiserver/contract/timeouts.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "apiserver/contract/create.hpp"

namespace qor::apiserver::contract {

namespace {

StatusOr<std::int64_t> add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::unexpected(invalid("timeout overflow"));
  return sum;
}

// Used in two roles: the margin added to an init call, and the part of a create budget that
// scheduling may not use.
constexpr std::int64_t kReserveSeconds = 30;

}  // namespace

std::optional<std::int64_t> parse_budget_variable(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no "+" and, for an unsigned target,
  // no "-" either. "+90" gives 90; "", "-" and " 90" give nothing.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The magnitude 9223372036854775808 has no positive signed counterpart to negate, so the
    // minimum is returned directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

StatusOr<std::int64_t> resolve_create_timeout(std::int64_t create, std::int64_t schedule,
                                              std::int64_t init_call, const Settings& settings) {
  if (create < 0 || schedule < 0 || init_call < 0) {
    return std::unexpected(invalid("timeouts cannot be negative"));
  }
  std::int64_t init = 60;
  if (init_call != 0) {
    auto sum = add(init_call, kReserveSeconds);
    if (!sum) return sum;
    init = *sum;
  }
  // With 100 alone and no init call this gives 70 + 60 = 130. A lone 30 falls through to the next
  // branch and is refused there, as its schedule is 0.
  if (create != 0 && schedule == 0 && create > kReserveSeconds) {
    return add(create - kReserveSeconds, init);
  }
  if (create != 0) {
    if (schedule < 1 || create < schedule || create - schedule < kReserveSeconds) {
      return std::unexpected(
          invalid("create budget must reserve at least 30 seconds beyond scheduling"));
    }
    auto scheduled = add(schedule, init);
    if (!scheduled) return scheduled;
    // The budget may come out longer than asked: create 60, schedule 30 and no init call give
    // max(60, 90) = 90.
    return std::max(create, *scheduled);
  }
  if (schedule != 0) return add(schedule, init);
  std::int64_t configured = kDefaultCreateBudgetSeconds;
  if (auto text = settings.variable(kCreateTimeoutVariable)) {
    configured = parse_budget_variable(*text).value_or(kDefaultCreateBudgetSeconds);
  }
  auto floor = add(init, kReserveSeconds);
  if (!floor) return floor;
  // The floor also absorbs a variable that is negative or too small: "-5" without an init call
  // ends as 90, while "300" stays 300.
  return std::max(configured, *floor);
}

StatusOr<CreateTimeouts> timeouts_of(const Create& create, const Settings& settings) {
  auto budget =
      resolve_create_timeout(create.create_timeout_seconds, create.schedule_timeout_seconds,
                             create.init_call_timeout_seconds, settings);
  if (!budget) return std::unexpected(std::move(budget.error()));
  const std::int64_t schedule = create.schedule_timeout_seconds > 0
                                    ? create.schedule_timeout_seconds
                                    : kDefaultScheduleSeconds;
  return CreateTimeouts{static_cast<std::uint64_t>(*budget), static_cast<std::uint64_t>(schedule)};
}

}  // namespace qor::apiserver::contract
