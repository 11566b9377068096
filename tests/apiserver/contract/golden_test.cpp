// Golden bytes of translated specifications, checked against libprotobuf
// classes built from the schema: our bytes parse there to a message built
// independently field by field, and its deterministic encoding is ours.

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "apiserver/contract/translate.hpp"
#include "proto/codec.hpp"
#include "qor/control/v1/control.pb.h"
#include "tests/apiserver/contract/fixture.hpp"
#include "tests/proto/hex.hpp"

namespace qor::apiserver::contract::testing {
namespace {

namespace peer = ::qor::control::v1;
using proto::testing::hex;
using proto::testing::unhex;

// 64 characters is the length of a SHA-256 digest in hex. The parentheses matter: with braces,
// std::string would take 64 and 'a' as a list of two characters.
const std::string kDigest(64, 'a');
// Built from kDigest, which must stay above it, because globals of one source file are initialized
// in the order they are written.
const std::string kPinned = "registry.example/app@sha256:" + kDigest;

// Sets most members of a create at once. The raw string is closed once to splice in kPinned. Ports
// and extra_config keys are deliberately out of order, so the golden bytes also show the sorting.
// A value changed here must be changed in peer_full() and kFullGolden as well.
json full_body() {
  return json::parse(R"({
    "name": "web", "namespace": "team", "runtime": "microvm",
    "rootfs": {"type": "image", "imageurl": ")" +
                     kPinned + R"(", "readonly": true},
    "cwd": "/srv/app",
    "cpu": 1500, "memory": 1024, "cpu_limit": 3000, "mem_limit": 2048,
    "storageMb": 100, "storage_limit_mb": 200,
    "env": {"LOG_LEVEL": "debug"},
    "labels": {"team": "core"},
    "idleTimeoutSeconds": 600, "idleAction": "pause",
    "pauseOptions": {"retention": {"kind": "ttl", "ttlSeconds": 3600}, "timeoutSeconds": 120,
                     "storage": "shared"},
    "restartPolicy": {"maxAttempts": 3, "initialBackoffSeconds": 1, "maxBackoffSeconds": 60},
    "scheduleAffinities": [{"kind": 0, "affinity": 2, "weight": 5,
                            "labelOps": [{"type": 1, "labelKey": "zone", "labelValues": ["z9"]}]}],
    "createTimeoutSeconds": 300, "scheduleTimeoutSeconds": 60, "initCallTimeoutSeconds": 120,
    "inheritEntrypoint": true,
    "readinessProbe": {"httpGet": {"port": 8080, "path": "/ready"}},
    "healthcheckProbe": {"tcpSocket": {"port": 8080}, "failureThreshold": 5},
    "failover": true,
    "xpu": "gpu:h100:2",
    "ports": ["9000", "8080"],
    "mounts": [
      {"type": "bind", "target": "/data", "hostPath": "/srv/data", "options": ["ro"],
       "create_if_missing": true},
      {"type": "erofs", "target": "/models",
       "s3Config": {"endpoint": "https://s3.example", "bucket": "models", "object": "m.erofs",
                    "accessKey": "AK", "secretKey": "SK"}}],
    "extra_config": {"b": 1, "a": {"y": true, "x": null}},
    "network": {"schemaVersion": 2,
      "traffic": {"ingressDefaultAction": "deny", "egressDefaultAction": "allow",
                  "mode": "stateful",
                  "rules": [{"action": "allow", "direction": "ingress", "protocol": "tcp",
                             "peer": {"cidr": "10.0.0.0/8",
                                      "portRange": {"first": 1000, "last": 2000}},
                             "environmentPort": 8080, "priority": 100}]},
      "dns": {"defaultAction": "allow",
              "rules": [{"action": "deny", "pattern": "*.ads.example"}]}},
    "dataPlane": {"tunnelSecurityMode": "tls-token", "portForwardSecurityMode": "tls"},
    "tunnel": {"enabled": true, "proxyPort": 7000}
  })");
}

// The ten variables that the translation adds to the environment; both golden bodies leave them
// unset. The values are text, as in the encoded map, and are written out here instead of being
// taken from the translation, so a changed default fails the test. The size limits are 4 MiB for
// each output stream, 256 MiB for the registry with its watermark at 192 MiB, and 1 MiB for a
// watch frame.
void add_execd_defaults(google::protobuf::Map<std::string, std::string>& env) {
  env["EXECD_HTTP_PORT"] = "5009";
  env["EXECD_COMMAND_RESULT_TTL_SECS"] = "3600";
  env["EXECD_COMMAND_STDOUT_LIMIT_BYTES"] = "4194304";
  env["EXECD_COMMAND_STDERR_LIMIT_BYTES"] = "4194304";
  env["EXECD_COMMAND_REGISTRY_MAX_RECORDS"] = "4096";
  env["EXECD_COMMAND_REGISTRY_MAX_BYTES"] = "268435456";
  env["EXECD_COMMAND_REGISTRY_MEMORY_HIGH_WATERMARK_BYTES"] = "201326592";
  env["EXECD_COMMAND_ACTIVITY_HEARTBEAT_SECS"] = "10";
  env["EXECD_COMMAND_WATCH_MAX_SUBSCRIPTIONS"] = "4096";
  env["EXECD_COMMAND_WATCH_MAX_FRAME_BYTES"] = "1048576";
}

// What a body with nothing but an image must become, with the defaults written out by hand. It
// shares no code with the translation, so a mistake there can't repeat itself here.
peer::EnvironmentSpec peer_image_only() {
  peer::EnvironmentSpec s;
  // No name or namespace is given, so the id is "default-environment-" followed by the UUID that
  // the fixture fixes. With a random UUID the bytes would differ from run to run.
  s.set_id("default-environment-00000000-0000-4000-8000-000000000000");
  s.set_tenant_id("tenant-a");
  s.set_image("registry.example/app:1");
  s.set_runtime_class("runsc");
  // Default requests: 1000 CPU millis and 2 GiB of memory. There is no disk request, so that field
  // stays out of the bytes.
  s.mutable_resources()->set_cpu_millis(1000);
  s.mutable_resources()->set_memory_bytes(2147483648);
  // Calling the mutable accessor is enough to mark the message as present, and it is then encoded
  // with length zero, as 3A 00 in the golden bytes. The lifecycle and the data-plane policy below
  // work the same way. Without these calls both the comparison and the bytes would differ.
  s.mutable_scheduling();
  add_execd_defaults(*s.mutable_env());
  s.mutable_lifecycle();
  auto* e = s.mutable_execution();
  // The image is carried twice, at the top level and as the source of the root filesystem.
  e->mutable_rootfs()->mutable_source()->set_image("registry.example/app:1");
  e->mutable_data_plane();
  // Without explicit limits these repeat the requests set above.
  e->mutable_limits()->set_cpu_millis(1000);
  e->mutable_limits()->set_memory_bytes(2147483648);
  e->set_init_timeout_seconds(30);
  return s;
}

// The expected translation of full_body() for tenant-a with local_profile() as the default
// profile. Its values come from three places: the body, the profile, and defaults of the
// translation. It must be kept in step with kFullGolden.
peer::EnvironmentSpec peer_full() {
  peer::EnvironmentSpec s;
  // Namespace and name joined by a hyphen; since a name is given, the generated UUID plays no
  // part.
  s.set_id("team-web");
  s.set_tenant_id("tenant-a");
  s.set_image(kPinned);
  s.set_runtime_class("microvm");
  s.mutable_resources()->set_cpu_millis(1500);
  // The body gives memory and storage in MiB, so 1024 becomes 1 GiB and 100 becomes 104857600
  // bytes.
  s.mutable_resources()->set_memory_bytes(1024ULL << 20);
  s.mutable_resources()->set_disk_bytes(100ULL << 20);

  auto* p = s.mutable_scheduling();
  (*p->mutable_labels())["team"] = "core";
  // Comes from the body's "gpu:h100:2", split into kind, model and count.
  auto* device = p->add_devices();
  device->set_kind(peer::DEVICE_KIND_GPU);
  device->set_model("h100");
  device->set_count(2);
  // No schedule affinity of the body asks for this node term: the translation adds it, and the
  // image-only message has none. It requires a checkpoint storage label whose value is not
  // "local", written as Exists followed by NotIn on the same key.
  auto* node = p->add_required_node();
  auto* exists = node->add_expressions();
  exists->set_key("QOR_CHECKPOINT_STORAGE");
  exists->set_op(peer::LABEL_OPERATOR_EXISTS);
  auto* not_local = node->add_expressions();
  not_local->set_key("QOR_CHECKPOINT_STORAGE");
  not_local->set_op(peer::LABEL_OPERATOR_NOT_IN);
  not_local->add_values("local");
  // The one schedule affinity: kind 0 gives the first target and affinity 2 makes it required. The
  // flags that stay false are not set, since they don't appear in the encoding.
  auto* group = p->add_placement_groups();
  group->set_target(peer::PLACEMENT_TARGET_FIRST);
  group->set_required(true);
  auto* term = group->add_terms();
  // Carried as given; of the weights tested, only 0 is replaced, by 1.
  term->set_weight(5);
  // One operator of type 1 becomes these two expressions, in this order. Repeated fields are
  // compared in order, so swapping them would fail.
  auto* zone_exists = term->mutable_selector()->add_expressions();
  zone_exists->set_key("zone");
  zone_exists->set_op(peer::LABEL_OPERATOR_EXISTS);
  auto* zone_not_in = term->mutable_selector()->add_expressions();
  zone_not_in->set_key("zone");
  zone_not_in->set_op(peer::LABEL_OPERATOR_NOT_IN);
  zone_not_in->add_values("z9");

  (*s.mutable_env())["LOG_LEVEL"] = "debug";
  // The defaults join the body's own variable. The order of insertion doesn't matter here, as the
  // deterministic encoding sorts map entries by key and puts LOG_LEVEL last.
  add_execd_defaults(*s.mutable_env());

  // Taken from the body's idle timeout and action, its restart policy and its pause options.
  // Backoffs and timeouts stay in seconds, with no conversion.
  auto* l = s.mutable_lifecycle();
  l->set_idle_timeout_seconds(600);
  l->set_idle_action(peer::IDLE_ACTION_PAUSE);
  l->mutable_restart()->set_max_attempts(3);
  l->mutable_restart()->set_initial_backoff_seconds(1);
  l->mutable_restart()->set_max_backoff_seconds(60);
  l->mutable_pause()->set_timeout_seconds(120);
  l->mutable_pause()->set_storage(peer::CHECKPOINT_STORAGE_SHARED);
  // The retention of kind ttl is carried as its number of seconds alone.
  l->mutable_pause()->mutable_retention()->set_ttl_seconds(3600);

  auto* profile = s.mutable_runtime_profile();
  // The body's runtime wins over the profile's: local_profile() says "kata", but the profile in
  // the specification must say "microvm".
  profile->mutable_rootfs()->set_runtime_class("microvm");
  profile->mutable_rootfs()->set_type("local");
  profile->mutable_rootfs()->set_path("/var/lib/rootfs");
  // Also from the body, since local_profile() leaves it unset. Type and path remain those of the
  // profile, although the body's own rootfs is an image.
  profile->mutable_rootfs()->set_readonly(true);
  auto* boot = profile->mutable_bootstrap();
  boot->set_type("erofs");
  boot->set_root("/var/lib/rootfs");
  boot->set_target("/opt/boot");
  boot->add_entrypoint("/opt/boot/bin/init");
  // Neither the body nor local_profile() mentions this path; the translation supplies it.
  boot->set_image_process_config("/etc/qor-image-process.json");
  (*profile->mutable_env())["PATH"] = "/usr/bin";

  auto* e = s.mutable_execution();
  e->mutable_rootfs()->set_readonly(true);
  // The environment's own root filesystem comes from the pinned image, while the runtime profile
  // above keeps the local path of the default profile.
  e->mutable_rootfs()->mutable_source()->set_image(kPinned);
  // Mounts keep the order of the request, so the bind mount must be added before the erofs one.
  auto* bind = e->add_mounts();
  bind->set_type("bind");
  bind->set_target("/data");
  bind->add_options("ro");
  // A hostPath becomes a local source.
  bind->mutable_source()->set_local("/srv/data");
  bind->set_create_if_missing(true);
  auto* models = e->add_mounts();
  models->set_type("erofs");
  models->set_target("/models");
  // An s3Config becomes an S3 source in which accessKey and secretKey are carried as the access
  // key id and secret.
  auto* s3 = models->mutable_source()->mutable_s3();
  s3->set_endpoint("https://s3.example");
  s3->set_bucket("models");
  s3->set_object("m.erofs");
  s3->set_access_key_id("AK");
  s3->set_access_key_secret("SK");
  // The body's schemaVersion has no counterpart here: only the traffic and DNS parts are carried.
  auto* traffic = e->mutable_network()->mutable_traffic();
  traffic->set_ingress_default_action(peer::NETWORK_ACTION_DENY);
  traffic->set_egress_default_action(peer::NETWORK_ACTION_ALLOW);
  traffic->set_mode(peer::TRAFFIC_MODE_STATEFUL);
  auto* rule = traffic->add_rules();
  rule->set_action(peer::NETWORK_ACTION_ALLOW);
  rule->set_direction(peer::NETWORK_DIRECTION_INGRESS);
  rule->set_protocol(peer::NETWORK_PROTOCOL_TCP);
  rule->mutable_peer()->set_cidr("10.0.0.0/8");
  // The port range belongs to the peer, while the environment port below belongs to the rule
  // itself.
  rule->mutable_peer()->mutable_port_range()->set_first(1000);
  rule->mutable_peer()->mutable_port_range()->set_last(2000);
  rule->set_environment_port(8080);
  rule->set_priority(100);
  auto* dns = e->mutable_network()->mutable_dns();
  dns->set_default_action(peer::NETWORK_ACTION_ALLOW);
  auto* dns_rule = dns->add_rules();
  dns_rule->set_action(peer::NETWORK_ACTION_DENY);
  dns_rule->set_pattern("*.ads.example");
  e->mutable_data_plane()->set_tunnel(peer::DATA_PLANE_SECURITY_MODE_TLS_TOKEN);
  e->mutable_data_plane()->set_port_forward(peer::DATA_PLANE_SECURITY_MODE_TLS);
  // Sorted by number, although the body lists 9000 first. In the golden bytes they are the packed
  // pair 90 3F and A8 46.
  e->add_ports(8080);
  e->add_ports(9000);
  e->set_failover(true);
  e->set_inherit_entrypoint(true);
  // The explicit limits, twice the requests set at the top. Using different numbers means a mix-up
  // of limits and requests would show.
  e->mutable_limits()->set_cpu_millis(3000);
  e->mutable_limits()->set_memory_bytes(2048ULL << 20);
  e->mutable_limits()->set_disk_bytes(200ULL << 20);
  // Compact JSON with keys in byte order at both levels, while the body has b before a and y
  // before x. The null member is kept.
  e->set_extra_config(R"({"a":{"x":null,"y":true},"b":1})");
  // The body gives only port and path, so period 2, timeout 1 and threshold 1 are the readiness
  // defaults.
  auto* ready = e->mutable_readiness_probe();
  ready->mutable_http_get()->set_port(8080);
  ready->mutable_http_get()->set_path("/ready");
  ready->set_period_seconds(2);
  ready->set_timeout_seconds(1);
  ready->set_failure_threshold(1);
  // The health check has other defaults, period 10 and timeout 2; its threshold of 5 comes from
  // the body.
  auto* health = e->mutable_healthcheck_probe();
  health->mutable_tcp_socket()->set_port(8080);
  health->set_period_seconds(10);
  health->set_timeout_seconds(2);
  health->set_failure_threshold(5);
  // Taken from initCallTimeoutSeconds. The create and schedule timeouts of the body, 300 and 60,
  // are not part of the specification and so have no field here.
  e->set_init_timeout_seconds(120);
  e->set_cwd("/srv/app");
  // Above 1, so the body's port is used and not the fallback 8766. It must also differ from the
  // published ports 8080 and 9000, or the final validation would refuse the body.
  e->set_tunnel_http_port(7000);
  return s;
}

// Encodes with libprotobuf in a repeatable form. By default the order of map entries is not fixed,
// so the environment variables could come out differently on another run and comparing bytes would
// be unreliable.
std::string deterministic(const peer::EnvironmentSpec& message) {
  std::string bytes;
  google::protobuf::io::StringOutputStream stream(&bytes);
  google::protobuf::io::CodedOutputStream out(&stream);
  out.SetSerializationDeterministic(true);
  EXPECT_TRUE(message.SerializeToCodedStream(&out));
  // The string stream grows its string in blocks ahead of the data. Trim gives the unused rest
  // back; it must happen before the return, because the destructor of out runs only after the
  // result has been formed.
  out.Trim();
  return bytes;
}

// Checks our bytes in two ways. Parsing and comparing fields finds wrong values and reports them
// by field name. Comparing the encodings finds what parsing hides, such as unsorted map entries or
// fields in another order.
void expect_peer_agrees(const std::string& ours, const peer::EnvironmentSpec& want) {
  peer::EnvironmentSpec parsed;
  // Ends only this helper, not the calling test, and is allowed here because the function returns
  // void.
  ASSERT_TRUE(parsed.ParseFromString(ours));
  google::protobuf::util::MessageDifferencer differ;
  std::string diff;
  // Has to be set before Compare, which fills the string with the differences as it finds them.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(parsed, want)) << diff;
  // Compared as hex, so that a failure prints readable bytes.
  EXPECT_EQ(hex(ours), hex(deterministic(want)));
}

// {"image": "registry.example/app:1"} from tenant-a, no default profile, the
// generated name's UUID fixed at zero, no server variables set.
const std::string kImageOnlyGolden = unhex(
    "0A 38 64 65 66 61 75 6C 74 2D 65 6E 76 69 72 6F 6E 6D 65 6E 74 2D 30 30 "
    "30 30 30 30 30 30 2D 30 30 30 30 2D 34 30 30 30 2D 38 30 30 30 2D 30 30 "
    "30 30 30 30 30 30 30 30 30 30 12 08 74 65 6E 61 6E 74 2D 61 1A 16 72 65 "
    "67 69 73 74 72 79 2E 65 78 61 6D 70 6C 65 2F 61 70 70 3A 31 22 05 72 75 "
    "6E 73 63 2A 09 08 E8 07 10 80 80 80 80 08 3A 00 42 2B 0A 25 45 58 45 43 "
    "44 5F 43 4F 4D 4D 41 4E 44 5F 41 43 54 49 56 49 54 59 5F 48 45 41 52 54 "
    "42 45 41 54 5F 53 45 43 53 12 02 31 30 42 2D 0A 20 45 58 45 43 44 5F 43 "
    "4F 4D 4D 41 4E 44 5F 52 45 47 49 53 54 52 59 5F 4D 41 58 5F 42 59 54 45 "
    "53 12 09 32 36 38 34 33 35 34 35 36 42 2A 0A 22 45 58 45 43 44 5F 43 4F "
    "4D 4D 41 4E 44 5F 52 45 47 49 53 54 52 59 5F 4D 41 58 5F 52 45 43 4F 52 "
    "44 53 12 04 34 30 39 36 42 3F 0A 32 45 58 45 43 44 5F 43 4F 4D 4D 41 4E "
    "44 5F 52 45 47 49 53 54 52 59 5F 4D 45 4D 4F 52 59 5F 48 49 47 48 5F 57 "
    "41 54 45 52 4D 41 52 4B 5F 42 59 54 45 53 12 09 32 30 31 33 32 36 35 39 "
    "32 42 25 0A 1D 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 52 45 53 55 4C "
    "54 5F 54 54 4C 5F 53 45 43 53 12 04 33 36 30 30 42 2B 0A 20 45 58 45 43 "
    "44 5F 43 4F 4D 4D 41 4E 44 5F 53 54 44 45 52 52 5F 4C 49 4D 49 54 5F 42 "
    "59 54 45 53 12 07 34 31 39 34 33 30 34 42 2B 0A 20 45 58 45 43 44 5F 43 "
    "4F 4D 4D 41 4E 44 5F 53 54 44 4F 55 54 5F 4C 49 4D 49 54 5F 42 59 54 45 "
    "53 12 07 34 31 39 34 33 30 34 42 2E 0A 23 45 58 45 43 44 5F 43 4F 4D 4D "
    "41 4E 44 5F 57 41 54 43 48 5F 4D 41 58 5F 46 52 41 4D 45 5F 42 59 54 45 "
    "53 12 07 31 30 34 38 35 37 36 42 2D 0A 25 45 58 45 43 44 5F 43 4F 4D 4D "
    "41 4E 44 5F 57 41 54 43 48 5F 4D 41 58 5F 53 55 42 53 43 52 49 50 54 49 "
    "4F 4E 53 12 04 34 30 39 36 42 17 0A 0F 45 58 45 43 44 5F 48 54 54 50 5F "
    "50 4F 52 54 12 04 35 30 30 39 4A 00 62 2B 0A 1A 12 18 0A 16 72 65 67 69 "
    "73 74 72 79 2E 65 78 61 6D 70 6C 65 2F 61 70 70 3A 31 22 00 42 09 08 E8 "
    "07 10 80 80 80 80 08 60 1E ");

// full_body() from tenant-a with local_profile() as the default profile.
const std::string kFullGolden = unhex(
    "0A 08 74 65 61 6D 2D 77 65 62 12 08 74 65 6E 61 6E 74 2D 61 1A 5C 72 65 "
    "67 69 73 74 72 79 2E 65 78 61 6D 70 6C 65 2F 61 70 70 40 73 68 61 32 35 "
    "36 3A 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 22 07 6D 69 63 72 "
    "6F 76 6D 2A 0E 08 DC 0B 10 80 80 80 80 04 18 80 80 80 32 3A 7F 0A 0C 0A "
    "04 74 65 61 6D 12 04 63 6F 72 65 12 0A 08 01 12 04 68 31 30 30 18 02 1A "
    "3F 12 1A 0A 16 51 4F 52 5F 43 48 45 43 4B 50 4F 49 4E 54 5F 53 54 4F 52 "
    "41 47 45 10 03 12 21 0A 16 51 4F 52 5F 43 48 45 43 4B 50 4F 49 4E 54 5F "
    "53 54 4F 52 41 47 45 10 02 1A 05 6C 6F 63 61 6C 52 22 08 01 12 1C 0A 18 "
    "12 08 0A 04 7A 6F 6E 65 10 03 12 0C 0A 04 7A 6F 6E 65 10 02 1A 02 7A 39 "
    "10 05 18 01 42 2B 0A 25 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 41 43 "
    "54 49 56 49 54 59 5F 48 45 41 52 54 42 45 41 54 5F 53 45 43 53 12 02 31 "
    "30 42 2D 0A 20 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 52 45 47 49 53 "
    "54 52 59 5F 4D 41 58 5F 42 59 54 45 53 12 09 32 36 38 34 33 35 34 35 36 "
    "42 2A 0A 22 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 52 45 47 49 53 54 "
    "52 59 5F 4D 41 58 5F 52 45 43 4F 52 44 53 12 04 34 30 39 36 42 3F 0A 32 "
    "45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 52 45 47 49 53 54 52 59 5F 4D "
    "45 4D 4F 52 59 5F 48 49 47 48 5F 57 41 54 45 52 4D 41 52 4B 5F 42 59 54 "
    "45 53 12 09 32 30 31 33 32 36 35 39 32 42 25 0A 1D 45 58 45 43 44 5F 43 "
    "4F 4D 4D 41 4E 44 5F 52 45 53 55 4C 54 5F 54 54 4C 5F 53 45 43 53 12 04 "
    "33 36 30 30 42 2B 0A 20 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 53 54 "
    "44 45 52 52 5F 4C 49 4D 49 54 5F 42 59 54 45 53 12 07 34 31 39 34 33 30 "
    "34 42 2B 0A 20 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 53 54 44 4F 55 "
    "54 5F 4C 49 4D 49 54 5F 42 59 54 45 53 12 07 34 31 39 34 33 30 34 42 2E "
    "0A 23 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 57 41 54 43 48 5F 4D 41 "
    "58 5F 46 52 41 4D 45 5F 42 59 54 45 53 12 07 31 30 34 38 35 37 36 42 2D "
    "0A 25 45 58 45 43 44 5F 43 4F 4D 4D 41 4E 44 5F 57 41 54 43 48 5F 4D 41 "
    "58 5F 53 55 42 53 43 52 49 50 54 49 4F 4E 53 12 04 34 30 39 36 42 17 0A "
    "0F 45 58 45 43 44 5F 48 54 54 50 5F 50 4F 52 54 12 04 35 30 30 39 42 12 "
    "0A 09 4C 4F 47 5F 4C 45 56 45 4C 12 05 64 65 62 75 67 4A 18 08 D8 04 12 "
    "06 08 03 10 01 18 3C 18 01 22 09 10 78 18 02 22 03 08 90 1C 5A 8D 01 0A "
    "23 0A 07 6D 69 63 72 6F 76 6D 12 05 6C 6F 63 61 6C 1A 0F 2F 76 61 72 2F "
    "6C 69 62 2F 72 6F 6F 74 66 73 20 01 12 54 0A 05 65 72 6F 66 73 12 0F 2F "
    "76 61 72 2F 6C 69 62 2F 72 6F 6F 74 66 73 1A 09 2F 6F 70 74 2F 62 6F 6F "
    "74 22 12 2F 6F 70 74 2F 62 6F 6F 74 2F 62 69 6E 2F 69 6E 69 74 32 1B 2F "
    "65 74 63 2F 71 6F 72 2D 69 6D 61 67 65 2D 70 72 6F 63 65 73 73 2E 6A 73 "
    "6F 6E 1A 10 0A 04 50 41 54 48 12 08 2F 75 73 72 2F 62 69 6E 62 FF 02 0A "
    "62 08 01 12 5E 0A 5C 72 65 67 69 73 74 72 79 2E 65 78 61 6D 70 6C 65 2F "
    "61 70 70 40 73 68 61 32 35 36 3A 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
    "61 61 61 12 20 0A 04 62 69 6E 64 12 05 2F 64 61 74 61 1A 02 72 6F 22 0B "
    "1A 09 2F 73 72 76 2F 64 61 74 61 28 01 12 41 0A 05 65 72 6F 66 73 12 07 "
    "2F 6D 6F 64 65 6C 73 22 2F 12 2D 0A 12 68 74 74 70 73 3A 2F 2F 73 33 2E "
    "65 78 61 6D 70 6C 65 12 06 6D 6F 64 65 6C 73 1A 07 6D 2E 65 72 6F 66 73 "
    "22 02 41 4B 2A 02 53 4B 1A 42 0A 29 08 02 10 01 1A 21 08 01 10 01 18 02 "
    "22 14 1A 0A 31 30 2E 30 2E 30 2E 30 2F 38 2A 06 08 E8 07 10 D0 0F 28 90 "
    "3F 38 64 20 02 12 15 08 01 12 11 08 02 12 0D 2A 2E 61 64 73 2E 65 78 61 "
    "6D 70 6C 65 22 04 08 02 10 01 2A 04 90 3F A8 46 30 01 38 01 42 0E 08 B8 "
    "17 10 80 80 80 80 08 18 80 80 80 64 4A 1F 7B 22 61 22 3A 7B 22 78 22 3A "
    "6E 75 6C 6C 2C 22 79 22 3A 74 72 75 65 7D 2C 22 62 22 3A 31 7D 52 13 0A "
    "0B 08 90 3F 12 06 2F 72 65 61 64 79 28 02 30 01 38 01 5A 0B 12 03 08 90 "
    "3F 28 0A 30 02 38 05 60 78 6A 08 2F 73 72 76 2F 61 70 70 70 D8 36 ");

TEST(GoldenSpec, ImageOnlyBody) {
  auto spec = translate({{"image", "registry.example/app:1"}});
  ASSERT_TRUE(spec) << spec.error().message;
  const std::string ours = proto::encode(*spec);
  // The stored bytes catch a change even if the translation and the hand-built message were
  // altered together. An intended change of the encoding therefore needs an update in both places.
  EXPECT_EQ(hex(ours), hex(kImageOnlyGolden));
  expect_peer_agrees(ours, peer_image_only());
}

TEST(GoldenSpec, FullBody) {
  // The settings hold lambdas that point at the FakeEnvironment, and the temporary lives until the
  // end of this statement, which covers the call. Storing the settings in a variable first would
  // leave them pointing at a destroyed object.
  auto spec = create_spec_with_environment(full_body(), tenant(), local_profile(),
                                           FakeEnvironment{}.settings());
  // Shows the refusal's message, which tells which part of the large body was turned down.
  ASSERT_TRUE(spec) << spec.error().message;
  const std::string ours = proto::encode(*spec);
  EXPECT_EQ(hex(ours), hex(kFullGolden));
  expect_peer_agrees(ours, peer_full());
  // Repeating the same body gives the same bytes.
  auto again = create_spec_with_environment(full_body(), tenant(), local_profile(),
                                            FakeEnvironment{}.settings());
  ASSERT_TRUE(again);
  EXPECT_EQ(proto::encode(*again), ours);
}

}  // namespace
}  // namespace qor::apiserver::contract::testing
