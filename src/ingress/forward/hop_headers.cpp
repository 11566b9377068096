/*
 * Removes the headers that concern a single connection before a message is forwarded, and reads
 * what Connection asks for. One tokenizer over the Connection values serves the stripping, the
 * upgrade check and the close check, with the caller choosing which values are usable. Stripping
 * also takes Transfer-Encoding away, so the framing helpers save or copy the body's framing
 * separately; where both framing headers are present, Transfer-Encoding wins and Content-Length is
 * dropped.
 */
#include "ingress/forward/hop_headers.hpp"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <string_view>

#include "ingress/pipeline/headers.hpp"

namespace qor::ingress::forward {

namespace {

// Accepts tab, printable ASCII and bytes from 0x80 up. One control character or DEL makes the
// whole value unusable, not just the token it stands in.
bool visible_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c < 0x7f) || c >= 0x80;
  });
}

// Stricter than visible_text: a single byte of 0x80 or above rejects the value, so
// has_connection_close ignores a "close" that shares its line with such a byte.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 'a' (0x61). No other character
  // lands in the range, since '@' becomes 0x60 and '[' becomes 0x7b.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](unsigned char c) { return token_char(c); });
}

// Calls `f` with every comma-separated, trimmed token of every Connection
// value that passes `usable`.
template <class Usable, class F>
void connection_tokens(const Fields& headers, Usable usable, F f) {
  // Beast stores fields of the same name next to each other, so walking on from the first match
  // until the name changes visits every Connection line.
  for (auto it = headers.find(boost::beast::http::field::connection);
       it != headers.end() && it->name() == boost::beast::http::field::connection; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    if (!usable(value)) continue;
    std::size_t start = 0;
    // The "<=" lets an empty last piece through: "close," yields "close" and then "", so `f` must
    // cope with empty tokens.
    while (start <= value.size()) {
      const std::size_t comma = value.find(',', start);
      const std::size_t end = comma == std::string_view::npos ? value.size() : comma;
      f(trim(value.substr(start, end - start)));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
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

}  // namespace

void strip_hop_by_hop_headers(Fields& headers) {
  // One pass over the headers: every name lookup by text would search the
  // whole set with a case-blind comparison, and this runs twice for every
  // forwarded request. The tokens point into the Connection values, which
  // stay until the removals at the end.
  boost::container::small_vector<std::string_view, 8> named;
  connection_tokens(headers, visible_text, [&](std::string_view token) {
    if (valid_header_name(token)) named.push_back(token);
  });
  // Erasing inside the loop would invalidate the iterator it stands on, so matches are only noted
  // here.
  boost::container::small_vector<Fields::const_iterator, 8> doomed;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (fixed_hop_by_hop(it->name())) {
      doomed.push_back(it);
      // Without this, a header that is both fixed and named, as in "Connection: te", would be
      // noted twice and erased twice.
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

std::optional<std::string> requested_upgrade(const Fields& headers) {
  bool asked = false;
  connection_tokens(headers, visible_text, [&](std::string_view token) {
    if (pipeline::ascii_iequals(token, "upgrade")) asked = true;
  });
  // An Upgrade header counts only when a Connection token names it. The result is a copy, so it
  // survives a later stripping of the same headers.
  if (!asked) return std::nullopt;
  auto it = headers.find(boost::beast::http::field::upgrade);
  if (it == headers.end()) return std::nullopt;
  return std::string(it->value());
}

bool has_connection_close(const Fields& headers) {
  bool close = false;
  connection_tokens(headers, visible_ascii, [&](std::string_view token) {
    if (pipeline::ascii_iequals(token, "close")) close = true;
  });
  return close;
}

void copy_body_framing(const Fields& from, Fields& to) {
  namespace bhttp = boost::beast::http;
  // The target's own framing goes first, so if `from` has neither header, `to` ends with neither
  // instead of a stale length.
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
  // Copies, because the stripping frees the Transfer-Encoding field, and a Connection token may
  // name Content-Length too.
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> content_length;
  if (auto te = headers.find(bhttp::field::transfer_encoding); te != headers.end()) {
    transfer_encoding.emplace(te->value());
  } else if (auto cl = headers.find(bhttp::field::content_length); cl != headers.end()) {
    content_length.emplace(cl->value());
  }
  strip_hop_by_hop_headers(headers);
  // Clears a Content-Length that survived the stripping, so a message that came with both headers
  // leaves with Transfer-Encoding alone.
  headers.erase(bhttp::field::content_length);
  headers.erase(bhttp::field::transfer_encoding);
  if (transfer_encoding) {
    headers.set(bhttp::field::transfer_encoding, *transfer_encoding);
  } else if (content_length) {
    headers.set(bhttp::field::content_length, *content_length);
  }
}

bool last_coding_chunked(const Fields& headers) {
  auto it = headers.find(boost::beast::http::field::transfer_encoding);
  if (it == headers.end()) return false;
  std::string_view value(it->value().data(), it->value().size());
  // Only the last coding matters: "gzip, chunked" is cut to " chunked" and matches once trimmed,
  // while "chunked, gzip" does not.
  if (auto comma = value.rfind(','); comma != std::string_view::npos) value.remove_prefix(comma + 1);
  return pipeline::ascii_iequals(trim(value), "chunked");
}

}  // namespace qor::ingress::forward
