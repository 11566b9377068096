#include "observability/filter.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "observability/env.hpp"

namespace qor::observability::log {
namespace {

std::optional<int> parse_level(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return c != '[' && c != ']' && c != '{' && c != '}' && c != '=' && c != ' ' && c != '"';
  });
}

}  // namespace

std::optional<EnvFilter> EnvFilter::parse(std::string_view directives) {
  EnvFilter filter;
  for (const auto listed : base::comma_list(directives)) {
    std::string_view item = base::trim_blanks(listed);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          filter.fallback_ = *level;
        } else if (valid_target(item)) {
          filter.targets_.push_back({std::string(item), 0});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.targets_.push_back({std::string(target), *level});
      }
    }
  }
  // Longest target first; among equal targets the later directive wins.
  std::stable_sort(
      filter.targets_.begin(), filter.targets_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  std::vector<Directive> unique;
  for (auto it = filter.targets_.rbegin(); it != filter.targets_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const Directive& d) { return d.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  filter.targets_ = std::move(unique);
  return filter;
}

EnvFilter EnvFilter::info() {
  EnvFilter filter;
  filter.fallback_ = 2;
  return filter;
}

EnvFilter EnvFilter::from_env() {
  auto value = env_var("QOR_LOG");
  if (!value) return info();
  auto parsed = parse(*value);
  return parsed ? std::move(*parsed) : info();
}

bool EnvFilter::enabled(Level level, std::string_view target) const {
  int n = static_cast<int>(level);
  for (const auto& d : targets_) {
    if (target.starts_with(d.target)) return n >= d.threshold;
  }
  return n >= fallback_;
}

int EnvFilter::min_level() const {
  int lowest = fallback_;
  for (const auto& d : targets_) lowest = std::min(lowest, d.threshold);
  return lowest;
}

}  // namespace qor::observability::log
