/*
 * Pins the glibc mmap threshold and runs a thread that trims the heap, then sleeps until the
 * interval passes or the destructor stops it.
 */
#include "process/allocator.hpp"

#include <malloc.h>

namespace qor::process::allocator {

void apply() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
#endif
}

Trimmer::Trimmer(std::chrono::milliseconds interval) {
  thread_ = std::thread([this, interval] {
    std::unique_lock lock(mutex_);
    while (!stop_) {
#if defined(__GLIBC__)
      // Trimming runs unlocked so the destructor can set stop_ meanwhile.
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
#endif
      wake_.wait_for(lock, interval, [this] { return stop_; });
    }
  });
}

Trimmer::~Trimmer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

}  // namespace qor::process::allocator
