/*
 * Cuts a query at "&" and decodes each piece; the raw views point into the caller's text, which
 * must outlive the pairs.
 */
#include "ingress/agent/query.hpp"

#include "base/percent.hpp"

namespace qor::ingress::agent::query {

std::vector<Pair> pairs(std::string_view query) {
  std::vector<Pair> out;
  std::string_view rest = query;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      Pair pair;
      pair.raw = piece;
      pair.name = base::form_decode(piece.substr(0, eq));
      // Later "=" signs stay in the value: "a=b=c" gives "a" and "b=c".
      if (eq != std::string_view::npos) pair.value = base::form_decode(piece.substr(eq + 1));
      out.push_back(std::move(pair));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace qor::ingress::agent::query
