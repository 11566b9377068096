#pragma once
// The kernel's count of a client's progress, as the HTTP/1.1 layer reads it
// for its own send bound.

#include "net/http1/tcp_progress.hpp"

namespace qor::ingress::watch {

using net::http1::tcp_outstanding;
using net::http1::tcp_progress;
using net::http1::TcpProgress;

}  // namespace qor::ingress::watch
