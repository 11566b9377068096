#include "ingress/to_upstream/hop_headers.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <string_view>

#include "base/ascii.hpp"
#include "base/comma_list.hpp"
#include "ingress/pipeline/headers.hpp"

namespace qor::ingress::to_upstream {

namespace {

// Calls `f` with every comma-separated, trimmed token of every Connection
// value that passes `usable`.
template <class Usable, class F>
void connection_tokens(const Fields& headers, Usable usable, F f) {
  // A walk comparing field codes: cheaper than the header set's search by
  // case-blind name for the handful of headers a message has.
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it->name() != boost::beast::http::field::connection) continue;
    std::string_view value(it->value().data(), it->value().size());
    if (!usable(value)) continue;
    for (const std::string_view token : base::comma_list(value)) f(base::trim_blanks(token));
  }
}

// The fixed hop-by-hop set. Beast gives every header it knows its field
// code when the header is stored, whatever the letter case, so comparing
// codes finds each of these without comparing names.
bool fixed_hop_by_hop(boost::beast::http::field name) {
  using boost::beast::http::field;
  switch (name) {
    case field::connection:
    case field::keep_alive:
    case field::proxy_connection:
    case field::proxy_authenticate:
    case field::proxy_authorization:
    case field::te:
    case field::trailer:
    case field::transfer_encoding:
    case field::upgrade:
      return true;
    default:
      return false;
  }
}

// Removes the hop-by-hop headers in one pass over the head: every lookup
// of a name (even by field code) searches the whole set with a case-blind
// comparison, and this runs twice for every forwarded request. `visit` sees
// every header first; it returns true to have the header removed as well.
// The tokens point into the Connection values, which stay until the
// removals at the end.
template <class Visit>
void strip_in_one_pass(Fields& headers, Visit visit) {
  boost::container::small_vector<std::string_view, 8> named;
  connection_tokens(headers, base::valid_header_value, [&](std::string_view token) {
    if (base::http_token(token)) named.push_back(token);
  });
  boost::container::small_vector<Fields::const_iterator, 8> doomed;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (visit(*it) || fixed_hop_by_hop(it->name())) {
      doomed.push_back(it);
      continue;
    }
    const std::string_view name(it->name_string().data(), it->name_string().size());
    if (std::any_of(named.begin(), named.end(),
                    [&](std::string_view token) { return pipeline::ascii_iequals(token, name); })) {
      doomed.push_back(it);
    }
  }
  for (auto it : doomed) headers.erase(it);
}

}  // namespace

void strip_hop_by_hop_headers(Fields& headers) {
  strip_in_one_pass(headers, [](const Fields::value_type&) { return false; });
}

std::optional<std::string> requested_upgrade(const Fields& headers) {
  bool asked = false;
  connection_tokens(headers, base::valid_header_value, [&](std::string_view token) {
    if (pipeline::ascii_iequals(token, "upgrade")) asked = true;
  });
  if (!asked) return std::nullopt;
  auto it = headers.find(boost::beast::http::field::upgrade);
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

bool has_connection_close(const Fields& headers) {
  bool close = false;
  connection_tokens(headers, base::visible_ascii, [&](std::string_view token) {
    if (pipeline::ascii_iequals(token, "close")) close = true;
  });
  return close;
}

void copy_body_framing(const Fields& from, Fields& to) {
  namespace bhttp = boost::beast::http;
  to.erase(bhttp::field::content_length);
  to.erase(bhttp::field::transfer_encoding);
  if (auto te = from.find(bhttp::field::transfer_encoding); te != from.end()) {
    to.set(bhttp::field::transfer_encoding, te->value());
  } else if (auto cl = from.find(bhttp::field::content_length); cl != from.end()) {
    to.set(bhttp::field::content_length, cl->value());
  }
}

void strip_hop_by_hop_keep_framing(Fields& headers) {
  namespace bhttp = boost::beast::http;
  // The first of each framing header, noted in the same pass that removes
  // them all with the hop-by-hop ones.
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> content_length;
  strip_in_one_pass(headers, [&](const Fields::value_type& field) {
    if (field.name() == bhttp::field::transfer_encoding) {
      if (!transfer_encoding) transfer_encoding.emplace(field.value());
      return true;
    }
    if (field.name() == bhttp::field::content_length) {
      if (!content_length) content_length.emplace(field.value());
      return true;
    }
    return false;
  });
  if (transfer_encoding) {
    headers.insert(bhttp::field::transfer_encoding, *transfer_encoding);
  } else if (content_length) {
    headers.insert(bhttp::field::content_length, *content_length);
  }
}

}  // namespace qor::ingress::to_upstream
