#include "observability/filter.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "base/detailed_error.hpp"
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

std::optional<std::string> EnvFilter::silencing(std::string_view directives) {
  if (!parse(directives)) return std::nullopt;
  constexpr int kError = 4;
  // Each directive as written, and what it says.
  struct Written {
    std::string_view text;
    std::string_view target;  // empty: a bare level
    int threshold;
  };
  std::vector<Written> written;
  for (const auto listed : base::comma_list(directives)) {
    const std::string_view item = base::trim_blanks(listed);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        written.push_back({item, {}, *level});
      } else {
        written.push_back({item, item, 0});
      }
    } else {
      written.push_back({item, item.substr(0, eq), *parse_level(item.substr(eq + 1))});
    }
  }
  const auto reaches = [](std::string_view target, std::string_view root) {
    return root.starts_with(target) || target.starts_with(root);
  };
  // The level of the targets a root begins with but no longer directive
  // names, and whether a longer directive lets something through.
  const EnvFilter filter = *parse(directives);
  for (const std::string_view root : kProgramTargets) {
    if (filter.enabled(Level::Error, root)) return std::nullopt;
    for (const auto& d : filter.targets_) {
      if (d.target.starts_with(root) && d.threshold <= kError) return std::nullopt;
    }
  }
  // Nothing passes: name the directives that made it so.
  std::vector<std::string_view> off, strangers;
  const Written* last_level = nullptr;
  for (const auto& w : written) {
    if (w.target.empty()) {
      last_level = &w;
      continue;
    }
    const bool ours = std::any_of(std::begin(kProgramTargets), std::end(kProgramTargets),
                                  [&](std::string_view root) { return reaches(w.target, root); });
    (ours ? off : strangers).push_back(w.text);
  }
  if (last_level != nullptr) off.insert(off.begin(), last_level->text);
  // At most a few directives by name, each cut short: the line stays one
  // line however long the variable is.
  const auto quoted = [](const std::vector<std::string_view>& list) {
    constexpr std::size_t kNamed = 8, kLongest = 64;
    std::string out;
    for (std::size_t i = 0; i < list.size() && i < kNamed; ++i) {
      out += (out.empty() ? "\"" : ", \"") + base::value_shown(list[i].substr(0, kLongest)) +
             (list[i].size() > kLongest ? "...\"" : "\"");
    }
    if (list.size() > kNamed) out += fmt::format(" and {} more", list.size() - kNamed);
    return out;
  };
  std::string why;
  if (!off.empty()) {
    why = (off.size() == 1 ? "the directive " : "the directives ") + quoted(off) +
          (off.size() == 1 ? " turns them off" : " turn them off");
  }
  if (!strangers.empty()) {
    if (!why.empty()) why += "; ";
    why += (strangers.size() == 1 ? "the directive " : "the directives ") + quoted(strangers) +
           (strangers.size() == 1 ? " names no log target" : " name no log target") +
           " of this program";
    if (last_level == nullptr) {
      why += ", and no directive gives the others a level (trace, debug, info, warn, error or off)";
    }
  }
  if (why.empty()) why = "it holds no directive";
  return "QOR_LOG=" + base::value_shown(directives.substr(0, 128)) +
         (directives.size() > 128 ? "..." : "") +
         " lets no warning or error of this program through: " + why;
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
