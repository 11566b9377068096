#pragma once
// The caller identity most requests carry.

#include <string>

#include "proto/codec.hpp"

namespace qor::control {

struct CallerContext {
  std::string tenant_id;
  bool administrator = false;
  bool operator==(const CallerContext&) const;
};
QOR_PROTO_MESSAGE(CallerContext);

}  // namespace qor::control
