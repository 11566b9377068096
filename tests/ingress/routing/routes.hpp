/*
 * Builds the inputs of the routing tests: stored routes, published routes, and the frames that
 * carry published routes as a full snapshot or as a delta. Fixed tenant, relay and address values
 * let a test spell out just what it varies.
 */
#pragma once
// Routes and published routes for the routing tests.

#include <cstdint>
#include <string>
#include <vector>

#include "control/messages/all.hpp"
#include "ingress/routing/route.hpp"

namespace qor::ingress::routing::fixtures {

// A running route of tenant "t1" on relay "relay.local:7000", runtime "{id}-1".
inline RouteInfo running_route(const std::string& id, const std::string& runtime_ip) {
  RouteInfo r;
  r.instance_id = id;
  r.tenant_id = "t1";
  r.runtime_id = id + "-1";
  r.relay_address = "relay.local:7000";
  r.runtime_ip = runtime_ip;
  r.code = kRouteRunning;
  return r;
}

// A valid published route of environment `id` at `generation`.
inline control::PublishedRoute published(const std::string& id, std::uint64_t generation = 1,
                                         std::uint64_t environment_revision = 1) {
  control::PublishedRoute p;
  p.environment_id = id;
  p.tenant_id = "t1";
  // The generation is part of the runtime id, so "env" at generation 2 runs as "env-2" and a new
  // generation also changes the runtime.
  p.runtime_id = id + "-" + std::to_string(generation);
  p.runtime_ip = "10.0.0.1";
  p.relay_address = "relay.local:7000";
  p.generation = generation;
  p.environment_revision = environment_revision;
  return p;
}

inline control::RouteFrame snapshot(std::uint64_t epoch, std::uint64_t revision,
                                    std::vector<control::PublishedRoute> routes) {
  control::RouteFrame f;
  f.epoch = epoch;
  f.revision = revision;
  // Marks the frame as a full table; base_revision keeps its default, as a snapshot builds on no
  // earlier revision.
  f.reset = true;
  f.upserts = std::move(routes);
  return f;
}

inline control::RouteFrame delta(std::uint64_t epoch, std::uint64_t base, std::uint64_t revision,
                                 std::vector<control::PublishedRoute> routes,
                                 std::vector<std::string> deleted = {}) {
  control::RouteFrame f;
  f.epoch = epoch;
  // The revision this delta starts from; reset keeps its default, unlike in a snapshot.
  f.base_revision = base;
  f.revision = revision;
  f.upserts = std::move(routes);
  f.deleted = std::move(deleted);
  return f;
}

}  // namespace qor::ingress::routing::fixtures
