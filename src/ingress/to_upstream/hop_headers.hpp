#pragma once
// Header rules shared by every forwarding path: hop-by-hop headers, the
// requested protocol upgrade, the close token and the body framing a
// forwarded message keeps. Whether a body is chunked is decided by
// net::http1::last_coding_chunked, for every road alike.

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string>

namespace qor::ingress::to_upstream {

using Fields = boost::beast::http::fields;

// Removes every header named in a `Connection` value (values that are not
// visible text skipped, tokens split at ",", trimmed, invalid names skipped,
// names compared without case; collected before anything is removed), and
// connection, keep-alive, proxy-connection, proxy-authenticate,
// proxy-authorization, te, trailer, transfer-encoding and upgrade.
void strip_hop_by_hop_headers(Fields& headers);

// The `Upgrade` value when some `Connection` value holds the token "upgrade"
// (any case); nothing otherwise or without an `Upgrade` header.
std::optional<std::string> requested_upgrade(const Fields& headers);

// True when a `Connection` value (visible ASCII only) holds the token
// "close" in any letter case.
bool has_connection_close(const Fields& headers);

// Gives `to` exactly the body framing `from` states: its Content-Length or
// its Transfer-Encoding (codings before chunked kept), never both; whatever
// `to` had of either is dropped first. For a forwarded request (whose
// framing the server has already checked and stated once) or a relayed
// answer, after its hop-by-hop headers were removed.
void copy_body_framing(const Fields& from, Fields& to);

// strip_hop_by_hop_headers, then the body framing the headers stated before
// put back (as copy_body_framing from a copy would), without copying them.
void strip_hop_by_hop_keep_framing(Fields& headers);

}  // namespace qor::ingress::to_upstream
