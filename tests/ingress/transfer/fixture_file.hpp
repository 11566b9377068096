#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qor::testing {

// Writes `content` to `path` and returns the path. A short write (a full
// disk) fails the test here: curl would otherwise send a shorter body than
// the test means and the server's answer would look wrong.
inline std::string write_fixture_file(const std::filesystem::path& path,
                                      const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  out.close();
  std::error_code ec;
  EXPECT_TRUE(out && std::filesystem::file_size(path, ec) == content.size() && !ec)
      << "could not write " << content.size() << " bytes to " << path;
  return path.string();
}

}  // namespace qor::testing
