#pragma once
// The create budget: how many seconds a whole create (scheduling, runtime
// start, initialization call) may take, from `createTimeoutSeconds` (C),
// `scheduleTimeoutSeconds` (S) and `initCallTimeoutSeconds` (N); 0 means
// "not given". With I = N + 30 (60 when N is 0):
//
//   C alone, C >= 31     (C - 30) + I
//   C with S, or C <= 30 needs S >= 1, C >= S, C - S >= 30; then max(C, S + I)
//   S alone              S + I
//   neither              max(QOR_ENVIRONMENT_CREATE_TIMEOUT or 90, I + 30)
//
// Every sum is checked: one beyond the signed 64-bit range is refused with
// "timeout overflow" rather than wrapped into a short or negative budget.

#include <cstdint>

#include "apiserver/contract/settings.hpp"
#include "apiserver/contract/status.hpp"

namespace qor::apiserver::contract {

inline constexpr std::string_view kCreateTimeoutVariable = "QOR_ENVIRONMENT_CREATE_TIMEOUT";
inline constexpr std::int64_t kDefaultCreateBudgetSeconds = 90;
inline constexpr std::int64_t kDefaultScheduleSeconds = 30;

// The budget of a create and the scheduling timeout it is sent with.
struct CreateTimeouts {
  std::uint64_t create_seconds = 0;
  std::uint64_t schedule_seconds = 0;

  bool operator==(const CreateTimeouts&) const = default;
};

// The budget in seconds, or the first refusal.
StatusOr<std::int64_t> resolve_create_timeout(std::int64_t create, std::int64_t schedule,
                                              std::int64_t init_call,
                                              const Settings& settings = process_settings());

struct Create;

// The budget and the scheduling timeout (S, or 30 when not given) of a
// create body already read (prepare_create reads it once for this and the
// EnvironmentSpec).
StatusOr<CreateTimeouts> timeouts_of(const Create& create,
                                     const Settings& settings = process_settings());

// The text of QOR_ENVIRONMENT_CREATE_TIMEOUT as a signed decimal (one optional
// sign, then digits only); nothing when it cannot be read so.
std::optional<std::int64_t> parse_budget_variable(std::string_view text);

}  // namespace qor::apiserver::contract
