#pragma once
// An independent signer of download tokens: Python's hmac and base64
// modules sign every token, so the format (URL-safe padded Base64, lowercase
// hex HMAC-SHA256 over the encoded payload) is pinned by something other
// than the code under test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/command/run_command.hpp"

namespace qor::ingress::transfer {

inline const std::string kSecret = "0123456789abcdef0123456789abcdef";

inline constexpr std::string_view kSigner = R"PY(
import base64, hashlib, hmac, sys
for line in open(sys.argv[1], encoding="utf-8"):
    secret, mode, claims = line.rstrip("\n").split("\t", 2)
    payload = base64.urlsafe_b64encode(claims.encode()).decode()
    if mode == "nopad":
        payload = payload.rstrip("=")
    tag = hmac.new(secret.encode(), payload.encode(), hashlib.sha256).hexdigest()
    if mode == "upper":
        tag = tag.upper()
    print(payload + "." + tag)
)PY";

struct Signed {
  std::string secret = kSecret;
  std::string mode = "pad";
  std::string claims;
};

// Signs every entry with the Python signer; one token per entry.
inline std::vector<std::string> sign(const std::vector<Signed>& entries) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qor-token-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "signer.py") << kSigner;
    std::ofstream input(dir / "input.tsv");
    for (const auto& e : entries) input << e.secret << '\t' << e.mode << '\t' << e.claims << '\n';
  }
  const auto ran =
      testing::run_command("\"${QOR_PYTHON:-python3}\" " + (dir / "signer.py").string() + " " +
                           (dir / "input.tsv").string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(ran.exit_code, 0);
  std::vector<std::string> tokens;
  std::istringstream lines(ran.output);
  for (std::string line; std::getline(lines, line);) tokens.push_back(line);
  EXPECT_EQ(tokens.size(), entries.size());
  tokens.resize(entries.size());
  return tokens;
}

}  // namespace qor::ingress::transfer
