#pragma once
// An integer reply, to compare answers with.

#include <cstdint>

#include "net/redis/types.hpp"

namespace qor::net::redis {

inline Reply integer_reply(std::int64_t v) { return Reply{Reply::Type::Integer, {}, v, {}}; }

}  // namespace qor::net::redis
