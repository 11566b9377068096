#pragma once
// One HTTP/1.1 exchange with an environment over a stream of its own: the
// request head and body go out, the answer comes back (small whole bodies as
// a Reply, everything else streamed to the client as it arrives), and an
// upgrade the environment accepts becomes a byte relay between the client
// connection and the stream until either side closes or the route changes.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "ingress/pipeline/headers.hpp"
#include "ingress/services/family.hpp"
#include "ingress/services/sessions.hpp"
#include "observability/trace.hpp"

namespace qor::ingress::to_environment {

struct ForwardOptions {
  // Connection-scoped headers are removed from the request and the answer
  // (the ordinary request path); an upgrade keeps them, they carry it.
  bool strip_hop_by_hop = false;
};

// Sends `head` (already rewritten for the environment) and the client's body
// from `call.exchange`, and answers. Handshake and exchange failures answer
// 502 with the failure's text; an answer already being streamed when the
// environment's side fails is cut off (the client connection closes).
// "x-qor-error-code" never reaches the client. The request's deadline is
// marked forwarded just before the head goes out.
boost::asio::awaitable<pipeline::Reply> proxy_http(services::RequestCall& call,
                                                   pipeline::RequestHead head,
                                                   services::IngressStream stream,
                                                   ForwardOptions options = {});

// Writes the span's context into the request as "traceparent" (and
// "tracestate" when it has one), replacing what the client sent.
void inject_trace(const observability::trace::SpanContext& span, pipeline::Fields& fields);

}  // namespace qor::ingress::to_environment
