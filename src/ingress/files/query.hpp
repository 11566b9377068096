#pragma once
// Query text of the requests environment file access sends.

#include <string>
#include <string_view>

namespace qor::ingress::files {

// Appends "name=value" form-encoded (base::append_form_urlencoded), with "&" in front unless `out`
// is empty or ends with "?".
void append_query_pair(std::string& out, std::string_view name, std::string_view value);

}  // namespace qor::ingress::files
