/*
 * Stamps outgoing metadata with this process's identity: Caller::call() checks the component text
 * before touching anything, so a refusal leaves the metadata unchanged.
 */
#include "net/grpc/caller.hpp"

#include <algorithm>
#include <string>

namespace qor::net::grpc {
namespace {

// Accepts printable ASCII, 0x20 to 0x7E; an empty value passes, since all_of holds when there are
// no characters.
bool valid_ascii_metadata(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u <= 0x7E;
  });
}

}  // namespace

std::expected<void, Status> Caller::call(Metadata& metadata) const {
  if (!principal_) return {};
  const std::string_view component = principal_->component();
  if (!valid_ascii_metadata(component)) {
    return std::unexpected(Status(Code::Internal, "invalid component identity"));
  }
  if (principal_->role() == transport::Principal::Role::Node) {
    metadata.replace(kNodeIdKey, principal_->node_id());
  }
  metadata.replace(kComponentKey, std::string(component));
  return {};
}

}  // namespace qor::net::grpc
