#pragma once
// The connection strand's way of awaiting work with the caller's cancellation
// carried over safely; see transport/on_strand.hpp.

#include "transport/on_strand.hpp"

namespace qor::net::http2 {
using ::qor::transport::on_strand;
}  // namespace qor::net::http2
