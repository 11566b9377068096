/*
 * Turns control-plane records into the JSON bodies of the read endpoints, and makes and checks the
 * page tokens of the instance list. Both node views first blank the figures of closed nodes, then
 * count devices by kind and model and put them beside CPU, disk and memory. The legacy view wraps
 * each number in nested objects and adds totals for the whole cluster. A page token carries its
 * caller's identity and is accepted only from a caller with the same one. Apart from the queue
 * overload that reads the system clock, results depend on the arguments alone.
 */
#include "apiserver/api/views.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "apiserver/api/page_number.hpp"
#include "base/base64.hpp"
#include "json/reader.hpp"
#include "json/schema.hpp"

namespace qor::apiserver::api {

namespace {

using nlohmann::json;
namespace qj = ::qor::json;

// Every refusal in instance_page_after uses this one status, so the answer does not tell which
// check failed.
Status invalid_token() {
  return make_status(StatusCode::InvalidArgument, "invalid instance page token");
}

// The keys must match those instance_page_token writes. Renaming or adding one makes tokens that
// clients already hold unreadable.
const qj::Struct<InstancePageCursor> kCursor{
    "InstancePageCursor",
    qj::UnknownKeys::Refuse,
    {qj::required("after", &InstancePageCursor::after),
     qj::required("tenant_id", &InstancePageCursor::tenant_id),
     qj::required("administrator", &InstancePageCursor::administrator)}};

// Compares before adding, since an unsigned sum would wrap: with b = 5 and a one below the
// maximum, a is greater than maximum - 5, so the result is the maximum. The subtraction itself
// cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// A node that does not take allocations offers nothing, whatever it reports.
void withdraw_if_closed(control::NodeEndpoint& node) {
  // Works in place and leaves id and labels alone, so a closed node is still listed, with status
  // 1.
  if (node.accepting_allocations) return;
  node.capacity = control::Resources{};
  node.allocatable = control::Resources{};
  node.capacity_devices.clear();
  node.allocatable_devices.clear();
}

// Example: 4000 becomes {"scalar":{"value":4000}}.
json scalar(std::uint64_t value) { return json{{"scalar", json{{"value", value}}}}; }

}  // namespace

// ---- instances ----------------------------------------------------------------

StatusOr<std::uint32_t> instance_page_size(const std::map<std::string, std::string>& query) {
  auto it = query.find("pageSize");
  if (it == query.end()) return kDefaultInstancePage;
  auto n = parse_page_number(it->second);
  // Out-of-range sizes are refused, not clamped, so a client never gets a different page size than
  // it asked for.
  if (!n || *n == 0 || *n > kMaxInstancePage) {
    return std::unexpected(make_status(StatusCode::InvalidArgument, "invalid instance page size"));
  }
  return *n;
}

StatusOr<std::optional<std::string>> instance_page_after(const std::optional<std::string>& token,
                                                         const control::CallerContext& caller) {
  // No token means the first page, reported as a success holding an empty optional. An empty token
  // is an error instead, so the empty nextPageToken of a last page must not be sent back.
  if (!token) return std::optional<std::string>();
  // The length limit comes before decoding, so an oversized token costs no decoding or parsing.
  if (token->empty() || token->size() > kMaxPageToken) return std::unexpected(invalid_token());
  auto bytes = base::base64url_decode(*token);
  if (!bytes) return std::unexpected(invalid_token());
  auto cursor = qj::parse<InstancePageCursor>(*bytes, kCursor);
  // A token holds only for the tenant and role it was made for: one issued with administrator true
  // is refused when the same tenant asks without that role.
  if (!cursor || cursor->after.empty() || cursor->tenant_id != caller.tenant_id ||
      cursor->administrator != caller.administrator) {
    return std::unexpected(invalid_token());
  }
  return std::optional<std::string>(std::move(cursor->after));
}

StatusOr<std::string> instance_page_token(std::string_view last_id,
                                          const control::CallerContext& caller) {
  // ordered_json keeps the insertion order, giving text such as
  // {"after":"env-7","tenant_id":"t1","administrator":false}.
  nlohmann::ordered_json cursor = nlohmann::ordered_json::object();
  cursor["after"] = std::string(last_id);
  cursor["tenant_id"] = caller.tenant_id;
  cursor["administrator"] = caller.administrator;
  std::string text;
  // dump throws when a string is not valid UTF-8; the catch turns that into a status, as callers
  // expect no exception.
  try {
    text = cursor.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(
        make_status(StatusCode::Internal, "instance page cursor serialization failed"));
  }
  return base::base64url_encode(text);
}

// ---- node resources -------------------------------------------------------------

std::map<std::string, std::uint64_t> device_counts(const std::vector<control::Device>& devices) {
  // Counts by kind, or by kind and model when the model is known. Two GPUs of model "X" and one
  // without a model give {"GPU":1,"GPU/X":2}, so the plain "GPU" entry is not a total over models.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& device : devices) {
    std::string key;
    switch (device.kind) {
      case control::DeviceKind::Gpu:
        key = "GPU";
        break;
      case control::DeviceKind::Npu:
        key = "NPU";
        break;
      default:
        // Leaves the switch and moves on to the next device, so other kinds are not counted at
        // all.
        continue;
    }
    if (!device.model.empty()) {
      key += '/';
      key += device.model;
    }
    ++counts[key];
  }
  return counts;
}

json resource_amounts(const std::optional<control::Resources>& resources,
                      const std::vector<control::Device>& devices) {
  json out = json::object();
  out["CPU"] = resources ? resources->cpu_millis : 0;
  // Shifting by 20 gives whole MiB, rounded down: 1572864 bytes (1.5 MiB) shows as 1. Missing
  // resources show as 0, so the three keys are always present.
  out["Disk"] = resources ? resources->disk_bytes >> 20 : 0;
  out["Memory"] = resources ? resources->memory_bytes >> 20 : 0;
  // Device keys start with "GPU" or "NPU", so they cannot overwrite the three above.
  for (const auto& [key, count] : device_counts(devices)) out[key] = count;
  return out;
}

json resource_view(std::vector<control::NodeEndpoint> nodes) {
  json items = json::array();
  for (auto& node : nodes) {
    // Has to run before the amounts are read, or a closed node would show its reported figures.
    withdraw_if_closed(node);
    json labels = json::object();
    for (const auto& [name, value] : node.labels) labels[name] = value;
    json item = json::object();
    item["allocatable"] = resource_amounts(node.allocatable, node.allocatable_devices);
    item["capacity"] = resource_amounts(node.capacity, node.capacity_devices);
    item["id"] = node.node_id;
    item["labels"] = std::move(labels);
    item["status"] = node.accepting_allocations ? 0 : 1;
    items.push_back(std::move(item));
  }
  return json{{"items", std::move(items)}};
}

// ---- global-scheduler shapes -------------------------------------------------------

json legacy_resource_amounts(const std::optional<control::Resources>& resources,
                             const std::vector<control::Device>& devices) {
  // Holds the same figures and units as resource_amounts; only the nesting differs.
  json inner = json::object();
  inner["CPU"] = scalar(resources ? resources->cpu_millis : 0);
  inner["Disk"] = scalar(resources ? resources->disk_bytes >> 20 : 0);
  inner["Memory"] = scalar(resources ? resources->memory_bytes >> 20 : 0);
  for (const auto& [key, count] : device_counts(devices)) {
    // {"vectors":{"values":{"count":{"vectors":{"cards":{"values":[n]}}}}}}
    json cards = json::object();
    cards["values"] = json::array({count});
    json inner_vectors = json::object();
    inner_vectors["cards"] = std::move(cards);
    json counted = json::object();
    counted["vectors"] = std::move(inner_vectors);
    json values = json::object();
    values["count"] = std::move(counted);
    json outer = json::object();
    outer["values"] = std::move(values);
    json device = json::object();
    device["vectors"] = std::move(outer);
    inner[key] = std::move(device);
  }
  return json{{"resources", std::move(inner)}};
}

json legacy_resource_view(std::vector<control::NodeEndpoint> nodes, std::string_view request_id) {
  control::Resources capacity_total;
  control::Resources allocatable_total;
  std::vector<control::Device> capacity_devices;
  std::vector<control::Device> allocatable_devices;
  // Adds bytes, not MiB, so rounding happens once, on the total: two nodes of 1.5 MiB each show 1
  // apiece, but the cluster shows 3. A node without resources adds nothing.
  auto add = [](control::Resources& total, const std::optional<control::Resources>& r) {
    if (!r) return;
    total.cpu_millis = saturating_add(total.cpu_millis, r->cpu_millis);
    total.memory_bytes = saturating_add(total.memory_bytes, r->memory_bytes);
    total.disk_bytes = saturating_add(total.disk_bytes, r->disk_bytes);
  };
  json fragment = json::object();  // keyed by node id, so in byte order
  for (auto& node : nodes) {
    // Comes before the sums, so closed nodes add nothing to the cluster totals either.
    withdraw_if_closed(node);
    add(capacity_total, node.capacity);
    add(allocatable_total, node.allocatable);
    // Joining the lists lets device_counts merge equal models across nodes: 2 and 3 GPUs of model
    // "X" give "GPU/X" a total of 5.
    capacity_devices.insert(capacity_devices.end(), node.capacity_devices.begin(),
                            node.capacity_devices.end());
    allocatable_devices.insert(allocatable_devices.end(), node.allocatable_devices.begin(),
                               node.allocatable_devices.end());
    json labels = json::object();
    for (const auto& [name, value] : node.labels) {
      // The label's value becomes a key with count 1: zone=a turns into "zone":{"items":{"a":1}}.
      labels[name] = json{{"items", json{{value, 1}}}};
    }
    json entry = json::object();
    entry["allocatable"] = legacy_resource_amounts(node.allocatable, node.allocatable_devices);
    entry["capacity"] = legacy_resource_amounts(node.capacity, node.capacity_devices);
    entry["id"] = node.node_id;
    entry["nodeLabels"] = std::move(labels);
    entry["status"] = node.accepting_allocations ? 0 : 1;
    // Should two nodes share an id, the later entry replaces the earlier one here, while the
    // totals include both.
    fragment[node.node_id] = std::move(entry);
  }
  json resource = json::object();
  resource["allocatable"] = legacy_resource_amounts(allocatable_total, allocatable_devices);
  resource["capacity"] = legacy_resource_amounts(capacity_total, capacity_devices);
  resource["fragment"] = std::move(fragment);
  resource["id"] = "qor-cluster";
  // Fixed for the cluster as a whole; it does not depend on the state of the nodes.
  resource["status"] = 0;
  return json{{"requestID", std::string(request_id)}, {"resource", std::move(resource)}};
}

json scheduling_queue_view(const std::vector<control::PendingEnvironment>& pending,
                           std::uint64_t now_millis) {
  json infos = json::array();
  for (const auto& item : pending) {
    // Without a spec there is no id and no request to show, so the entry is left out and not
    // counted.
    if (!item.spec) continue;
    const auto& spec = *item.spec;
    std::uint64_t gpu = 0;
    std::uint64_t npu = 0;
    // Cleared by a device request that is neither GPU nor NPU. The whole entry is then skipped, so
    // its needs are not shown incompletely.
    bool counted = true;
    if (spec.scheduling) {
      for (const auto& request : spec.scheduling->devices) {
        if (request.kind == control::DeviceKind::Gpu) {
          // Sums over all requests of the kind, whatever else they ask for: requests for 2 and 1
          // show as "3".
          gpu += request.count;
        } else if (request.kind == control::DeviceKind::Npu) {
          npu += request.count;
        } else {
          counted = false;
          break;
        }
      }
    }
    if (!counted) continue;
    const auto& r = spec.resources;
    json resources = json::object();
    // Quantities are strings with units: 1500 millis become "1500m", and 536870912 bytes become
    // "512Mi".
    resources["cpu"] = std::to_string(r ? r->cpu_millis : 0) + "m";
    resources["memory"] = std::to_string(r ? r->memory_bytes >> 20 : 0) + "Mi";
    resources["Disk"] = std::to_string(r ? r->disk_bytes >> 20 : 0) + "Mi";
    // Unlike the amounts above, devices appear only when some are requested.
    if (gpu != 0) resources["GPU"] = std::to_string(gpu);
    if (npu != 0) resources["NPU"] = std::to_string(npu);
    // An enqueue time ahead of this clock gives 0, where the unsigned difference would wrap. With
    // now at 10000, an enqueue time of 7500 gives 2500 and one of 10500 gives 0.
    const std::uint64_t waited =
        now_millis > item.enqueue_time_millis ? now_millis - item.enqueue_time_millis : 0;
    json entry = json::object();
    entry["enqueueTimeMs"] = std::to_string(item.enqueue_time_millis);
    entry["instanceID"] = spec.id;
    entry["requestID"] = spec.id;
    entry["resources"] = std::move(resources);
    entry["schedulingRequirements"] = json{{"runtimeClass", spec.runtime_class}};
    entry["waitDurationMs"] = std::to_string(waited);
    infos.push_back(std::move(entry));
  }
  // Taken after the skips, so it matches the entries shown, not the queue's length, and before
  // infos is moved away.
  const auto count = infos.size();
  return json{{"count", count}, {"instanceInfos", std::move(infos)}};
}

json scheduling_queue_view(const std::vector<control::PendingEnvironment>& pending) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which the cast would turn into a huge
  // time; 0 makes the waits 0 instead.
  return scheduling_queue_view(pending, millis > 0 ? static_cast<std::uint64_t>(millis) : 0);
}

}  // namespace qor::apiserver::api
