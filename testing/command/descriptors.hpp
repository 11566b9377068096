#pragma once
// The number of descriptors this process holds open: what a test compares
// before and after work that must give back every socket, file and pipe.

#include <dirent.h>

#include <cstddef>

namespace qor::testing {

// Counts the entries of /proc/self/fd (the directory's own descriptor and
// "." and ".." included, the same each time).
inline std::size_t open_descriptors() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

}  // namespace qor::testing
