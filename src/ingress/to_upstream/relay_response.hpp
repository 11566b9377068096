#pragma once
// Writing a pooled backend answer back to the client's exchange.

#include <boost/asio/awaitable.hpp>

#include "ingress/pipeline/responses.hpp"
#include "ingress/to_upstream/backend_pool.hpp"

namespace qor::net::http1 {
class Exchange;
}  // namespace qor::net::http1

namespace qor::ingress::to_upstream {

// Sends `response` (not a 101) to the client: its status and headers with
// the hop-by-hop headers and "x-qor-error-code" removed but its framing kept
// (a sized body stays sized, a chunked one chunked; HEAD, 204 and 304
// answers carry their headers and no body), then its body streamed as it
// arrives; body bytes that came with the head go out in one write with it. A body that breaks off
// ends the client's answer unfinished, so the client sees it truncated and the connection closes.
// Gives the answered Reply (status only) for the request record.
boost::asio::awaitable<pipeline::Reply> relay_response(PooledResponse& response,
                                                       net::http1::Exchange& exchange);

}  // namespace qor::ingress::to_upstream
