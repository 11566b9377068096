#pragma once
// What every fuzz target uses: a property that must hold for any input
// stops the run (libFuzzer keeps the input as a crash).

#include <cstdlib>

namespace qor::fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace qor::fuzz
