#pragma once
// The resource triple requested by an environment or reported by a scheduler.

#include <cstdint>

namespace qor::core {

struct Resources {
  std::uint64_t cpu_millis = 0;    // thousandths of a CPU core
  std::uint64_t memory_bytes = 0;  // bytes
  std::uint64_t disk_bytes = 0;    // bytes

  bool operator==(const Resources&) const = default;
};

}  // namespace qor::core
