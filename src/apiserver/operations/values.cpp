/*
 * Checks the loosely typed values around an operation and turns them into plain ones: JSON
 * arguments, operation ids, the page size of a query and the snapshot part of a result. The
 * functions keep no state. Malformed input to the status-returning readers gives InvalidArgument,
 * while incomplete snapshot data from the control plane gives DataLoss.
 */
#include "apiserver/operations/values.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "apiserver/api/page_number.hpp"
#include "core/unicode.hpp"

namespace qor::apiserver::operations {

namespace {

// The pointer refers into `arguments`. A member that is JSON null is still found, and callers
// differ on it: `number` takes it as absent, `snapshot_name` refuses it.
const nlohmann::json* member(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(name);
  return it == arguments.end() ? nullptr : &*it;
}

enum class NumberClass { NonNegative, Negative, Floating };

// Expects a number. Floats and unsigned values are sorted out first, so the last line sees only
// signed integers.
NumberClass number_class(const nlohmann::json& v) {
  if (v.is_number_float()) return NumberClass::Floating;
  if (v.is_number_unsigned()) return NumberClass::NonNegative;
  return v.get<std::int64_t>() < 0 ? NumberClass::Negative : NumberClass::NonNegative;
}

// Plain comparisons keep the result independent of the locale, unlike `std::isalnum`.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Absent, null and 0 all give the fallback. With a maximum of 3600, 3600 passes, while 3601, -1
// and 2.0 are refused.
StatusOr<std::uint64_t> number(const nlohmann::json& arguments, std::string_view name,
                               std::uint64_t fallback, std::uint64_t maximum) {
  const auto* value = member(arguments, name);
  if (value == nullptr || value->is_null()) return fallback;
  auto refuse = [&] {
    return std::unexpected(
        make_status(StatusCode::InvalidArgument, fmt::format("invalid {}", name)));
  };
  std::uint64_t n = 0;
  if (value->is_number_unsigned()) {
    n = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    n = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return refuse();
  }
  if (n == 0) return fallback;
  if (n > maximum) return refuse();
  return n;
}

// An absent or empty name means no name, but one of blanks only is an error. Other names are
// trimmed.
StatusOr<std::optional<std::string>> snapshot_name(const nlohmann::json& arguments) {
  const auto* value = member(arguments, "name");
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) {
    return std::unexpected(make_status(StatusCode::InvalidArgument, "invalid snapshot name"));
  }
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::optional<std::string>();
  auto trimmed = core::unicode::trim(text);
  if (trimmed.empty()) {
    return std::unexpected(
        make_status(StatusCode::InvalidArgument, "snapshot name cannot be blank"));
  }
  return std::optional<std::string>(std::string(trimmed));
}

// Stricter than JSON equality, which takes 5 and 5.0 as equal. A 5 stored as signed still matches
// an unsigned 5. The recursion applies this to nested numbers too.
bool same_arguments(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) {
    const auto ca = number_class(a);
    if (ca != number_class(b)) return false;
    switch (ca) {
      case NumberClass::Floating:
        return a.get<double>() == b.get<double>();
      case NumberClass::Negative:
        return a.get<std::int64_t>() == b.get<std::int64_t>();
      case NumberClass::NonNegative:
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves the key sets equal.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_arguments(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_arguments(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

StatusOr<nlohmann::json> snapshot_value(const control::ReusableSnapshot& snapshot,
                                        const control::CallerContext& caller) {
  if (!snapshot.template_) {
    return std::unexpected(make_status(StatusCode::DataLoss, "invalid snapshot metadata"));
  }
  // An empty tenant id is refused before the comparison below, where a caller with an empty one
  // would match.
  if (snapshot.id.empty() || snapshot.template_->tenant_id.empty()) {
    return std::unexpected(make_status(StatusCode::DataLoss, "invalid snapshot identity"));
  }
  if (!caller.administrator && caller.tenant_id != snapshot.template_->tenant_id) {
    return std::unexpected(
        make_status(StatusCode::PermissionDenied, "snapshot belongs to another tenant"));
  }
  nlohmann::json value = nlohmann::json::object();
  value["names"] = snapshot.names;
  value["snapshotId"] = snapshot.id;
  return value;
}

// For "pause", "pause-a1.b" passes, while "pause-" and "pause--x" fail. The limit of 128 excludes
// the prefix.
bool operation_id(std::string_view value, std::string_view operation) {
  const auto prefix = fmt::format("{}-", operation);
  if (!value.starts_with(prefix)) return false;
  const auto rest = value.substr(prefix.size());
  if (rest.empty() || rest.size() > 128 || !is_ascii_alnum(rest.front())) return false;
  for (char c : rest) {
    if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace qor::apiserver::operations

namespace qor::apiserver::operations {

// A missing size gives 0, not an error; 1000 passes and 1001 is refused.
StatusOr<std::uint32_t> page_size(const std::map<std::string, std::string>& query) {
  auto it = query.find("pageSize");
  if (it == query.end()) return 0u;
  auto n = api::parse_page_number(it->second);
  if (!n || *n > 1000) {
    return std::unexpected(make_status(StatusCode::InvalidArgument, "invalid page size"));
  }
  return *n;
}

}  // namespace qor::apiserver::operations
