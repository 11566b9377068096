/*
 * Grows a query pair by pair: from "/p?", adding a=1 and then b=2 gives "/p?a=1&b=2".
 */
#include "ingress/files/query.hpp"

#include "base/percent.hpp"

namespace qor::ingress::files {

void append_query_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty() && out.back() != '?') out.push_back('&');
  base::append_form_urlencoded(out, name);
  out.push_back('=');
  base::append_form_urlencoded(out, value);
}

}  // namespace qor::ingress::files
