#pragma once
// A per-thread source of random words for identifiers that must not repeat
// or be guessed from each other but need no cryptographic strength (request
// and trace ids): xoshiro256**, seeded from the system's random source once
// per thread. Drawing a word is a few instructions, with no lock and no
// system call.

#include <array>
#include <cstdint>

namespace qor::base {

class FastRandom {
 public:
  // Seeded from getrandom(2); a system without a random source ends the
  // process, since no identifier would then be safe.
  FastRandom();

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> state_{};
};

// The calling thread's generator.
FastRandom& thread_random();

}  // namespace qor::base
