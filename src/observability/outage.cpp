#include "observability/outage.hpp"

namespace qor::observability {

Outage::Outage(std::string_view target, std::initializer_list<log::Field> identity)
    : target_(target), identity_(log::own_fields(identity)) {}

std::uint64_t Outage::code_of(std::string_view cause) {
  // FNV-1a: the causes are a few dozen fixed texts, so two of them sharing a
  // 64-bit code is not a case to plan for; a code is never kUp.
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : cause) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash == kUp ? 1 : hash;
}

bool Outage::failed(std::string_view message, std::string_view cause,
                    std::initializer_list<log::Field> fields) {
  const std::uint64_t code = code_of(cause);
  // Only the call that moves the state logs: of many loops failing at once
  // for one cause, one writes the WARN.
  if (state_.load(std::memory_order_relaxed) == code) return false;
  if (state_.exchange(code, std::memory_order_acq_rel) == code) return false;
  emit(log::Level::Warn, message, &cause, fields);
  return true;
}

bool Outage::recovered(std::string_view message, std::initializer_list<log::Field> fields) {
  if (state_.load(std::memory_order_relaxed) == kUp) return false;
  if (state_.exchange(kUp, std::memory_order_acq_rel) == kUp) return false;
  emit(log::Level::Info, message, nullptr, fields);
  return true;
}

void Outage::emit(log::Level level, std::string_view message, const std::string_view* cause,
                  std::initializer_list<log::Field> fields) const {
  if (!log::interested(level, target_)) return;
  std::vector<log::Field> all;
  all.reserve(identity_.size() + 1 + fields.size());
  for (const auto& f : identity_) all.push_back({f.name, f.view()});
  if (cause != nullptr) all.push_back({"cause", *cause});
  all.insert(all.end(), fields.begin(), fields.end());
  log::detail::dispatch_fields(level, target_, nullptr, message, all);
}

}  // namespace qor::observability
