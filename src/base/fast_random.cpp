#include "base/fast_random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace qor::base {

FastRandom::FastRandom() {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(state_.data());
  while (got < sizeof state_) {
    const ssize_t n = getrandom(bytes + got, sizeof state_ - got, 0);
    if (n <= 0) {
      // Interrupted: again. Anything else leaves no safe seed.
      if (n < 0 && errno == EINTR) continue;
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  // An all-zero state would stay zero.
  if (state_[0] == 0 && state_[1] == 0 && state_[2] == 0 && state_[3] == 0) state_[0] = 1;
}

FastRandom& thread_random() {
  thread_local FastRandom generator;
  return generator;
}

}  // namespace qor::base
