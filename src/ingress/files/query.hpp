#pragma once
// Query text of the requests environment file access sends.

#include <string>
#include <string_view>

namespace qor::ingress::files {

// application/x-www-form-urlencoded: A-Z a-z 0-9 * - . _ stay, a space is
// "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

// Appends "name=value" form-encoded, with "&" in front unless `out` is empty
// or ends with "?".
void append_query_pair(std::string& out, std::string_view name, std::string_view value);

}  // namespace qor::ingress::files
