#pragma once
// The capability list: what this API server offers beyond the basic
// contract, a fixed answer that needs no control-plane call.

#include "apiserver/api/router.hpp"

namespace qor::apiserver::api {

// 200 {"capabilities":["workload-probes-v1"]}.
RouteHandler capabilities_handler();

}  // namespace qor::apiserver::api
