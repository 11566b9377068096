#pragma once
// Reads the request counts the ingress's metrics page is made from.

#include "ingress/pipeline/frame.hpp"
#include "ingress/server/ingress.hpp"

namespace qor::ingress::server {

class IngressPeer {
 public:
  static const pipeline::IngressRequestMetrics& request_metrics(const Ingress& ingress) {
    return *ingress.request_metrics_;
  }
};

}  // namespace qor::ingress::server
