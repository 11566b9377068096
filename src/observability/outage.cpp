#include "observability/outage.hpp"

#include <algorithm>
#include <utility>

namespace qor::observability {

Outage::Outage(std::string_view target, std::initializer_list<log::Field> identity)
    : Outage(target, identity, Pacing{}) {}

Outage::Outage(std::string_view target, std::initializer_list<log::Field> identity, Pacing pacing)
    : target_(target), identity_(log::own_fields(identity)), pacing_(std::move(pacing)) {
  pacing_.burst = std::max(pacing_.burst, 1u);
  pacing_.interval = std::max(pacing_.interval, std::chrono::nanoseconds::zero());
}

std::uint64_t Outage::code_of(std::string_view cause) {
  // FNV-1a: the causes are a few dozen fixed texts, so two of them sharing a
  // 64-bit code is not a case to plan for; a code is never kUp and never
  // has the kHeld bit.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : cause) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  hash &= ~kHeld;
  return hash == kUp ? 2 : hash;
}

bool Outage::failed(std::string_view message, std::string_view cause,
                    std::initializer_list<log::Field> fields) {
  return report(code_of(cause), log::Level::Warn, message, &cause, fields);
}

bool Outage::recovered(std::string_view message, std::initializer_list<log::Field> fields) {
  return report(kUp, log::Level::Info, message, nullptr, fields);
}

bool Outage::report(std::uint64_t code, log::Level level, std::string_view message,
                    const std::string_view* cause, std::initializer_list<log::Field> fields) {
  // The state as reported and nothing held: the road of nearly every call.
  const std::uint64_t seen = state_.load(std::memory_order_relaxed);
  if (seen == code) return false;
  // The same state while changes are held: a line is due only once the
  // pacing has room, which the clock says without the lock.
  if (seen == (code | kHeld) &&
      pacing_.clock().time_since_epoch().count() < room_at_.load(std::memory_order_relaxed)) {
    return false;
  }

  // Only the call that moves the state counts the change: of many loops
  // failing at once for one cause, one does.
  std::lock_guard lock(mutex_);
  const std::uint64_t state = state_.load(std::memory_order_relaxed);
  const bool changed = (state & ~kHeld) != code;
  if (!changed && (state & kHeld) == 0) return false;
  if (changed) ++changes_;

  const base::MonotonicInstant now = pacing_.clock();
  // Room for a line when the next one's theoretical instant lies no more
  // than a burst's worth of intervals ahead (a generic cell rate).
  const auto ahead = pacing_.interval * (pacing_.burst - 1);
  if (next_line_ - now > ahead) {
    room_at_.store((next_line_ - ahead).time_since_epoch().count(), std::memory_order_relaxed);
    state_.store(code | kHeld, std::memory_order_release);
    return changed;
  }
  next_line_ = std::max(next_line_, now) + pacing_.interval;
  // The changes this line does not itself say: all of them when the log
  // already says this state, all but this one otherwise.
  const std::uint64_t held_back = changes_ - (code != logged_ ? 1 : 0);
  changes_ = 0;
  logged_ = code;
  state_.store(code, std::memory_order_release);
  // Written under the lock, so the lines keep the order of the changes.
  emit(level, message, cause, fields, held_back);
  return changed;
}

void Outage::emit(log::Level level, std::string_view message, const std::string_view* cause,
                  std::initializer_list<log::Field> fields, std::uint64_t held_back) const {
  if (!log::interested(level, target_)) return;
  std::vector<log::Field> all;
  all.reserve(identity_.size() + 2 + fields.size());
  for (const auto& f : identity_) all.push_back({f.name, f.view()});
  if (cause != nullptr) all.push_back({"cause", *cause});
  all.insert(all.end(), fields.begin(), fields.end());
  if (held_back != 0) all.push_back({"held_back", held_back});
  log::detail::dispatch_fields(level, target_, nullptr, message, all);
}

}  // namespace qor::observability
