#pragma once
// Every value of one metadata key, in order, to compare with what a peer sent.

#include <string_view>
#include <vector>

#include "net/grpc/status.hpp"

namespace qor::net::grpc {

inline std::vector<std::string_view> get_all(const Metadata& metadata, std::string_view key) {
  std::vector<std::string_view> out;
  for (const auto& [name, value] : metadata.entries())
    if (name == key) out.push_back(value);
  return out;
}

}  // namespace qor::net::grpc
