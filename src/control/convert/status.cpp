#include "control/convert/status.hpp"

#include <array>

namespace qor::control::convert {
namespace {

std::optional<std::string_view> first_value(const Metadata& metadata, std::string_view key) {
  // lower_bound: the first of the equal keys, which is the first one added.
  auto it = metadata.lower_bound(key);
  if (it == metadata.end() || it->first != key) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace



bool is_binary_key(std::string_view key) { return key.ends_with("-bin"); }

std::optional<std::string_view> Status::text_value(std::string_view key) const {
  if (is_binary_key(key)) return std::nullopt;
  return first_value(metadata, key);
}

std::optional<std::string_view> Status::binary_value(std::string_view key) const {
  if (!is_binary_key(key)) return std::nullopt;
  return first_value(metadata, key);
}

}  // namespace qor::control::convert
