#pragma once
// Which runtime ids belong to an environment generation.

#include <cstdint>
#include <string_view>

namespace qor::core::checkpoint {

// True when `runtime_id` is "{environment_id}-{generation}", or that followed
// by "-r" and a positive decimal number that fits 64 bits (leading zeros
// allowed): env-a at generation 7 owns env-a-7, env-a-7-r1 and env-a-7-r012.
bool valid_runtime_id(std::string_view environment_id, std::uint64_t generation,
                      std::string_view runtime_id);

}  // namespace qor::core::checkpoint
