#pragma once
// Query parameters as application/x-www-form-urlencoded pairs: each piece
// between "&" (empty pieces skipped), its name and value split at the first
// "=", and the decoded forms ("+" a space, %XX escapes bytes, bytes that are
// not UTF-8 replaced by U+FFFD). The raw piece is kept, so that what is
// forwarded is exactly what the client wrote.

#include <string>
#include <string_view>
#include <vector>

namespace qor::ingress::agent::query {

struct Pair {
  std::string_view raw;  // the piece as written
  std::string name;      // decoded
  std::string value;     // decoded; empty without "="
};

std::vector<Pair> pairs(std::string_view query);

}  // namespace qor::ingress::agent::query
