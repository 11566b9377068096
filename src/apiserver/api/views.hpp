#pragma once
// The read views of the management API, as pure functions from control-plane
// messages to JSON: the instance page tokens (the instance object itself is
// apiserver/contract's), the node resource
// view, and the two views in the older global-scheduler shapes (cluster
// resources and the scheduling queue). Objects are generic JSON values, so
// their members come out in ascending key order.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiserver/common/status.hpp"
#include "control/messages/coordinator.hpp"

namespace qor::apiserver::api {

// ---- instances --------------------------------------------------------------

// Pages are 100 instances unless the query asks for 1 to 1000.
inline constexpr std::uint32_t kDefaultInstancePage = 100;
inline constexpr std::uint32_t kMaxInstancePage = 1000;
// Longest page token accepted, in bytes.
inline constexpr std::size_t kMaxPageToken = 8192;

// What a page token carries: where the next page starts and who it was
// issued to. Not signed: it only ties a position to a caller identity.
struct InstancePageCursor {
  std::string after;
  std::string tenant_id;
  bool administrator = false;
};

// "pageSize": absent 100; else an optional '+' and digits, 1..1000;
// InvalidArgument "invalid instance page size" otherwise.
[[nodiscard]] StatusOr<std::uint32_t> instance_page_size(
    const std::map<std::string, std::string>& query);

// The environment id after which a page starts: none without a token; the
// token's position when it decodes, reads as a cursor with a non-empty
// position, and was issued to this very caller; InvalidArgument "invalid
// instance page token" otherwise.
[[nodiscard]] StatusOr<std::optional<std::string>> instance_page_after(
    const std::optional<std::string>& token, const control::CallerContext& caller);

// The token for the page after `last_id`: URL-safe unpadded Base64 of the
// cursor's compact JSON ({"after","tenant_id","administrator"} in that
// order). Internal "instance page cursor serialization failed" when the
// texts are not valid UTF-8.
[[nodiscard]] StatusOr<std::string> instance_page_token(std::string_view last_id,
                                                        const control::CallerContext& caller);

// ---- node resources ----------------------------------------------------------

// Devices of kind GPU (1) or NPU (2), healthy or not, counted per key: the
// kind name, or the kind name, '/' and the model when it has one.
std::map<std::string, std::uint64_t> device_counts(const std::vector<control::Device>& devices);

// {"CPU","Disk","Memory"} (millicores, whole MiB) plus one count per device key.
nlohmann::json resource_amounts(const std::optional<control::Resources>& resources,
                                const std::vector<control::Device>& devices);

// {"items": [...]}: one item per node, in the given order. A node that does not
// accept allocations shows zero amounts and no devices, with "status" 1.
nlohmann::json resource_view(std::vector<control::NodeEndpoint> nodes);

// ---- global-scheduler shapes ---------------------------------------------------

// {"resources": {"CPU": {"scalar": {"value": n}}, ..., "<device key>": {"vectors": ...}}}
nlohmann::json legacy_resource_amounts(const std::optional<control::Resources>& resources,
                                       const std::vector<control::Device>& devices);

// The whole data plane as one cluster ("qor-cluster") with one fragment per
// node; cluster amounts are saturating sums over the nodes that accept
// allocations.
nlohmann::json legacy_resource_view(std::vector<control::NodeEndpoint> nodes,
                                    std::string_view request_id);

// {"count": n, "instanceInfos": [...]}; environments without a spec or with a
// device request of another kind than GPU or NPU are left out. `now_millis`
// is the wall clock in milliseconds since the Unix epoch.
nlohmann::json scheduling_queue_view(const std::vector<control::PendingEnvironment>& pending,
                                     std::uint64_t now_millis);
// The same at the current wall-clock time.
nlohmann::json scheduling_queue_view(const std::vector<control::PendingEnvironment>& pending);

}  // namespace qor::apiserver::api
