#pragma once
// How a long-running server uses the C allocator, so that memory taken by
// bursts (large WebSocket messages, many short sessions) goes back to the
// system once they are over instead of staying with the process:
//
//   process::allocator::apply();                       // once, before threads start
//   process::allocator::Trimmer trimmer(process::allocator::kTrimInterval);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace qor::process::allocator {

// How often the process's trimmer runs.
inline constexpr std::chrono::seconds kTrimInterval{10};

// Blocks of this size and more get pages of their own, unmapped when freed.
inline constexpr std::size_t kMapThreshold = 256 * 1024;

// Fixes the threshold above. Left to itself the allocator raises it to the
// largest block freed so far (up to 32 MiB), after which every large message
// is carved from an arena whose pages the process then keeps.
void apply();

// Hands the freed pages of every arena back to the system, once now and
// then every `interval`, on a thread of its own until destroyed.
class Trimmer {
 public:
  explicit Trimmer(std::chrono::milliseconds interval);
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace qor::process::allocator
