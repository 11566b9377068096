/*
 * Checks the validation rules for execution options and for the parts they hold: storage sources,
 * mounts, network policies, the working directory and probes. Most tests are tables whose rows
 * name an input and the message expected from validate(), where an empty message means the input
 * is accepted. Rows with two faults at once pin the order of the checks, since the first failing
 * rule decides the message. The small builders return valid values by default, so a row shows just
 * the field it breaks.
 */
#include "core/execution.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/core/invalid_message.hpp"

namespace qor::core::execution {
namespace {

using testing_support::invalid_message;

// These texts are compared in full, so a change of wording in the validators must be matched here.
constexpr const char* kProbesNeedInherit = "workload probes require inherit_entrypoint";
constexpr const char* kCwd = "environment cwd must be an absolute path without control characters";
constexpr const char* kPortZero = "published port must be positive";
constexpr const char* kLimits = "execution limits cannot be lower than resource requests";
constexpr const char* kInheritImage = "inherited entrypoint requires an image rootfs";
constexpr const char* kTunnelPorts =
    "tunnel listeners must be distinct from control and published ports";
constexpr const char* kTunnelStateful = "reverse tunnels require a stateful traffic policy";
constexpr const char* kSource = "storage source is required";
constexpr const char* kS3Required = "S3 endpoint, bucket and object are required";
constexpr const char* kS3Keys = "S3 access key and secret must be supplied together";
constexpr const char* kCreateNeedsBind = "create_if_missing requires a Local bind mount";
constexpr const char* kConcretePath =
    "Local directory creation requires a concrete absolute source path";
constexpr const char* kMount = "invalid environment mount";
constexpr const char* kRule = "invalid network policy rule priority or port";
constexpr const char* kDns = "invalid DNS policy pattern";
constexpr const char* kInit = "init timeout must be between 1 and 86400 seconds";
constexpr const char* kReadiness = "readiness retries until the initialization deadline";
constexpr const char* kHttp = "HTTP probe requires a port and an origin-form path";

// Fills the three required fields, which leaves the credential pair as the one thing that can
// fail.
S3Source s3(std::string id = "", std::string secret = "") {
  return {"https://s3.example", "bucket", "obj", std::move(id), std::move(secret)};
}

TEST(S3SourceValidate, RequiredFieldsAndCredentialPairing) {
  struct Case {
    const char* name;
    S3Source source;
    std::string message;
  };
  // Credentials are tested for emptiness, so a pair of single spaces counts as given, while the
  // required fields refuse blanks. The bytes E2 80 83 are U+2003, an em space, so blank covers
  // Unicode white space too. The last row lacks the object and also the secret, and the required
  // fields are reported first.
  const Case cases[] = {
      {"no credentials", s3(), ""},
      {"both credentials", s3("id", "secret"), ""},
      {"blank credentials count as given", s3(" ", " "), ""},
      {"id without secret", s3("id", ""), kS3Keys},
      {"secret without id", s3("", "secret"), kS3Keys},
      {"blank endpoint", {" ", "b", "o", "", ""}, kS3Required},
      {"empty bucket", {"e", "", "o", "", ""}, kS3Required},
      {"blank object", {"e", "b", "\xE2\x80\x83", "", ""}, kS3Required},
      {"required fields first", {"e", "b", "", "id", ""}, kS3Required},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.source.validate()), c.message) << c.name;
  }
}

TEST(StorageSourceValidate, EveryVariant) {
  struct Case {
    const char* name;
    StorageSource source;
    std::string message;
  };
  // A source refuses a blank image or an empty local path but accepts a relative one; the demand
  // for an absolute path comes from a mount with create_if_missing. S3 faults keep their own
  // message instead of becoming the general source message.
  const Case cases[] = {
      {"image", StorageSource::image("registry/app@sha256:abc"), ""},
      {"blank image", StorageSource::image(" \t"), kSource},
      {"empty local", StorageSource::local(""), kSource},
      {"local", StorageSource::local("relative/is/not/checked/here"), ""},
      {"s3", StorageSource::s3(s3()), ""},
      {"s3 errors pass through", StorageSource::s3(s3("id")), kS3Keys},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.source.validate()), c.message) << c.name;
  }
}

// The type, target and options are valid, so the path and the create flag decide the result.
Mount bind(std::string path, bool create = false) {
  return {"bind", "/mnt/data", {}, StorageSource::local(std::move(path)), create};
}

TEST(MountValidate, CreateIfMissingTypeTargetOptionsSource) {
  // Takes the mount by value and edits that copy. The edits are lambdas without captures, which is
  // what lets them convert to a plain function pointer.
  auto with = [](Mount m, void (*edit)(Mount&)) {
    edit(m);
    return m;
  };
  struct Case {
    const char* name;
    Mount mount;
    std::string message;
  };
  // The rows fix this order: create_if_missing needs a bind type and a Local source, then a
  // concrete path, then come type, target and options, and the source is last. So an empty path
  // gives the concrete path message with create set, but the source message without it. Path rules
  // look at whole components: "/srv/../data" fails while "/srv/..x" style names pass. Bytes C2 85
  // are the control character U+0085.
  const Case cases[] = {
      {"bind", bind("/srv/data"), ""},
      {"create, concrete path", bind("/srv/data", true), ""},
      {"create, trailing slash", bind("/srv/data/", true), kConcretePath},
      {"trailing slash without create", bind("/srv/data/"), ""},
      {"create, doubled slash", bind("/srv//data", true), kConcretePath},
      {"create, dot component", bind("/srv/./data", true), kConcretePath},
      {"create, dot-dot component", bind("/srv/../data", true), kConcretePath},
      {"create, root", bind("/", true), kConcretePath},
      {"create, relative", bind("srv/data", true), kConcretePath},
      {"create, empty", bind("", true), kConcretePath},
      {"create, control character", bind("/srv/da\tta", true), kConcretePath},
      {"create, C1 control character", bind("/srv/\xC2\x85", true), kConcretePath},
      {"create, dotted names", bind("/srv/..x/.y/z..", true), ""},
      {"create, non-ASCII", bind("/srv/d\xC3\xA9j\xC3\xA0", true), ""},
      {"create on erofs", with(bind("/srv", true), [](Mount& m) { m.type = "erofs"; }),
       kCreateNeedsBind},
      {"create on image source",
       with(bind("/srv", true), [](Mount& m) { m.source = StorageSource::image("img"); }),
       kCreateNeedsBind},
      {"create check before type check", with(bind("/srv", true), [](Mount& m) { m.type = "nfs"; }),
       kCreateNeedsBind},
      {"erofs", {"erofs", "/opt", {"ro"}, StorageSource::image("img"), false}, ""},
      {"tmpfs needs a source", {"tmpfs", "/tmp", {}, StorageSource::local(""), false}, kSource},
      {"tmpfs", {"tmpfs", "/tmp", {"size=64m"}, StorageSource::local("tmpfs"), false}, ""},
      {"unknown type", with(bind("/srv"), [](Mount& m) { m.type = "nfs"; }), kMount},
      {"type is case-sensitive", with(bind("/srv"), [](Mount& m) { m.type = "Bind"; }), kMount},
      {"target root", with(bind("/srv"), [](Mount& m) { m.target = "/"; }), ""},
      {"target empty", with(bind("/srv"), [](Mount& m) { m.target = ""; }), kMount},
      {"target relative", with(bind("/srv"), [](Mount& m) { m.target = "mnt"; }), kMount},
      {"target ends with ..", with(bind("/srv"), [](Mount& m) { m.target = "/mnt/.."; }), kMount},
      {"target is /..", with(bind("/srv"), [](Mount& m) { m.target = "/.."; }), kMount},
      {"target holds /../", with(bind("/srv"), [](Mount& m) { m.target = "/a/../b"; }), kMount},
      {"target ..x", with(bind("/srv"), [](Mount& m) { m.target = "/mnt/..x"; }), ""},
      {"target x..", with(bind("/srv"), [](Mount& m) { m.target = "/mnt/x../y"; }), ""},
      {"blank option",
       with(bind("/srv"),
            [](Mount& m) {
              // A blank entry spoils the list even after a valid one, so the check must go past
              // the first option.
              m.options = {"ro", " "};
            }),
       kMount},
      {"mount checks before source", with(bind(""), [](Mount& m) { m.target = "x"; }), kMount},
      {"source checked last", bind(" "), kSource},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.mount.validate()), c.message) << c.name;
  }
}

// Sets the priority alone and leaves ports and ranges at their defaults, which pass validation.
NetworkRule rule(std::uint32_t priority) {
  NetworkRule r;
  r.priority = priority;
  return r;
}

TEST(NetworkPolicyValidate, RuleBoundsAndDnsPatterns) {
  // The rule under test comes second, behind a valid one, so a validator that looked at the first
  // rule alone would fail these rows.
  auto traffic = [](NetworkRule r) {
    return NetworkPolicy{TrafficPolicy{.rules = {rule(1), std::move(r)}}, std::nullopt};
  };
  auto with = [](NetworkRule r, void (*edit)(NetworkRule&)) {
    edit(r);
    return r;
  };
  // As with traffic rules, the pattern under test follows a valid one.
  auto dns = [](std::string pattern) {
    return NetworkPolicy{std::nullopt, DnsPolicy{.rules = {{NetworkAction::Deny, "*.x"},
                                                           {NetworkAction::Allow, pattern}}}};
  };
  struct Case {
    const char* name;
    NetworkPolicy policy;
    std::string message;
  };
  // Priorities run from 1 to 4294967294, so both ends of the 32-bit range, 0 and 4294967295, are
  // refused. Ports stop at 65535; the fields are wide enough to hold 65536, which is why the bound
  // needs a check. The bytes E3 80 80 are U+3000, an ideographic space, so that pattern counts as
  // blank.
  const Case cases[] = {
      {"empty policy", {}, ""},
      {"empty traffic and dns", {TrafficPolicy{}, DnsPolicy{}}, ""},
      {"priority 1", traffic(rule(1)), ""},
      {"priority 0", traffic(rule(0)), kRule},
      {"priority 4294967294", traffic(rule(4294967294u)), ""},
      {"priority 4294967295", traffic(rule(4294967295u)), kRule},
      {"peer port 65535", traffic(with(rule(5), [](NetworkRule& r) { r.peer.port = 65535; })), ""},
      {"peer port 65536", traffic(with(rule(5), [](NetworkRule& r) { r.peer.port = 65536; })),
       kRule},
      {"environment port 65536",
       traffic(with(rule(5), [](NetworkRule& r) { r.environment_port = 65536; })), kRule},
      {"range 10..10",
       traffic(with(rule(5),
                    [](NetworkRule& r) {
                      // Equal ends are valid and describe a range of one port.
                      r.peer.port_range = PortRange{10, 10};
                    })),
       ""},
      {"range 0..10",
       traffic(with(rule(5),
                    [](NetworkRule& r) {
                      // A range may not start at 0, even though its end is a valid port.
                      r.peer.port_range = PortRange{0, 10};
                    })),
       kRule},
      {"range reversed",
       traffic(with(rule(5),
                    [](NetworkRule& r) {
                      // Both ends are valid ports here; the fault is that 11 comes before 10.
                      r.peer.port_range = PortRange{11, 10};
                    })),
       kRule},
      {"range end 65536",
       traffic(with(rule(5),
                    [](NetworkRule& r) {
                      r.environment_port_range = PortRange{1, 65536};
                    })),
       kRule},
      {"range 1..65535",
       traffic(with(rule(5),
                    [](NetworkRule& r) {
                      // The widest range accepted, with both bounds included.
                      r.environment_port_range = PortRange{1, 65535};
                    })),
       ""},
      {"dns pattern", dns("example.com"), ""},
      {"blank dns pattern", dns(" \xE3\x80\x80"), kDns},
      {"traffic before dns",
       {TrafficPolicy{.rules = {rule(0)}}, DnsPolicy{.rules = {{NetworkAction::Allow, ""}}}},
       kRule},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message(c.policy.validate()), c.message) << c.name;
  }
}

TEST(ValidateCwd, AbsoluteWithoutControlCharacters) {
  struct Case {
    std::string cwd;
    bool valid;
  };
  // A ".." component is accepted here, unlike in a mount target. Bytes C2 80 and C2 9F are U+0080
  // and U+009F, the two ends of the C1 control range, while C2 A0 is U+00A0, just past it, and
  // passes. The explicit length 3 keeps the NUL in the string.
  const Case cases[] = {
      {"/", true},
      {"/work/dir", true},
      {"/a/../b", true},
      {"/with space", true},
      {"/nbsp\xC2\xA0", true},
      {"", false},
      {"work", false},
      {" /work", false},
      {"/a\tb", false},
      {"/a\nb", false},
      {std::string("/a\0", 3), false},
      {"/a\x7F", false},
      {"/a\xC2\x80", false},
      {"/a\xC2\x9F", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes control characters, so a failing row can be read in the test log.
    EXPECT_EQ(invalid_message(validate_cwd(c.cwd)), c.valid ? "" : kCwd)
        << testing::PrintToString(c.cwd);
  }
}

// The default threshold of 1 suits both probe kinds. A threshold of 3 is accepted for a health
// probe but refused for a readiness probe.
probes::ProbeSpec tcp_probe(std::uint32_t failure_threshold = 1) {
  return {.action = probes::TcpSocket{8080},
          .period_seconds = 5,
          .timeout_seconds = 1,
          .failure_threshold = failure_threshold};
}

// The disk value needs the ULL suffix: 10 << 30 is 10737418240, which does not fit a 32-bit int.
const Resources kRequested{.cpu_millis = 1000, .memory_bytes = 1 << 30, .disk_bytes = 10ULL << 30};

// The rows with two faults fix this order: readiness threshold, probes needing inherit_entrypoint,
// cwd, rootfs, mounts, network, tunnel ports, published ports, limits, and last the image rootfs
// that an inherited entrypoint needs. Moving a check changes which message a caller gets.
TEST(ExecutionOptionsValidate, RulesAndTheirOrder) {
  using E = ExecutionOptions;
  struct Case {
    const char* name;
    // A function without captures that edits default options, so no row depends on another.
    void (*edit)(E&);
    std::string message;
  };
  const Case cases[] = {
      {"defaults", [](E&) {}, ""},
      {"inherit without rootfs", [](E& o) { o.inherit_entrypoint = true; }, kInheritImage},
      {"inherit with local rootfs",
       [](E& o) {
         // A valid rootfs is not enough: local and S3 sources are refused, and an image source is
         // accepted.
         o.inherit_entrypoint = true;
         o.rootfs = Rootfs{StorageSource::local("/srv/root"), false};
       },
       kInheritImage},
      {"inherit with s3 rootfs",
       [](E& o) {
         o.inherit_entrypoint = true;
         o.rootfs = Rootfs{StorageSource::s3(s3()), true};
       },
       kInheritImage},
      {"inherit with image rootfs",
       [](E& o) {
         o.inherit_entrypoint = true;
         o.rootfs = Rootfs{StorageSource::image("img"), false};
       },
       ""},
      {"probes with inherit and image",
       [](E& o) {
         // Both requirements must hold for probes: inherit_entrypoint has to be set, and that flag
         // in turn needs an image rootfs.
         o.inherit_entrypoint = true;
         o.rootfs = Rootfs{StorageSource::image("img"), false};
         o.readiness_probe = tcp_probe();
         o.healthcheck_probe = tcp_probe(3);
       },
       ""},
      {"readiness probe without inherit", [](E& o) { o.readiness_probe = tcp_probe(); },
       kProbesNeedInherit},
      {"health probe without inherit", [](E& o) { o.healthcheck_probe = tcp_probe(); },
       kProbesNeedInherit},
      {"readiness threshold checked before inherit", [](E& o) { o.readiness_probe = tcp_probe(3); },
       kReadiness},
      {"init timeout 0 means 30", [](E& o) { o.init_timeout_seconds = 0; }, ""},
      {"init timeout 86400", [](E& o) { o.init_timeout_seconds = 86400; }, ""},
      {"init timeout 86401", [](E& o) { o.init_timeout_seconds = 86401; }, kInit},
      {"inherit check before cwd",
       [](E& o) {
         // The relative cwd is a second fault; the probe rule must win.
         o.healthcheck_probe = tcp_probe();
         o.cwd = "relative";
       },
       kProbesNeedInherit},
      {"cwd", [](E& o) { o.cwd = "/app"; }, ""},
      {"empty cwd", [](E& o) { o.cwd = ""; }, kCwd},
      {"cwd before rootfs",
       [](E& o) {
         o.cwd = "x";
         o.rootfs = Rootfs{StorageSource::image(""), false};
       },
       kCwd},
      {"rootfs source",
       [](E& o) {
         o.rootfs = Rootfs{StorageSource::image(" "), false};
       },
       kSource},
      {"rootfs before mounts",
       [](E& o) {
         o.rootfs = Rootfs{StorageSource::local(""), false};
         o.mounts = {bind("/srv/data/", true)};
       },
       kSource},
      {"mounts in order",
       [](E& o) {
         // The first mount is valid, the second fails on its trailing slash, and the third has a
         // bad type. Getting the path message shows that checking follows list order and stops at
         // the first fault.
         o.mounts = {bind("/a"), bind("/b/", true), {"nfs", "/", {}, {}, false}};
       },
       kConcretePath},
      {"mounts before network",
       [](E& o) {
         o.mounts = {{"nfs", "/", {}, {}, false}};
         o.network = NetworkPolicy{TrafficPolicy{.rules = {rule(0)}}, std::nullopt};
       },
       kMount},
      {"network before tunnel",
       [](E& o) {
         // Tunnel port 1 is refused by itself, so the rule message proves that the network policy
         // is checked earlier.
         o.network = NetworkPolicy{TrafficPolicy{.rules = {rule(0)}}, std::nullopt};
         o.tunnel_http_port = 1;
       },
       kRule},
      {"tunnel 1", [](E& o) { o.tunnel_http_port = 1; }, kTunnelPorts},
      {"tunnel 0", [](E& o) { o.tunnel_http_port = 0; }, kTunnelPorts},
      {"tunnel 2", [](E& o) { o.tunnel_http_port = 2; }, ""},
      {"tunnel 2 with 1 published",
       [](E& o) {
         // A tunnel takes its own port and the one below it. Port 2 therefore also needs port 1,
         // which is published here; port 1 alone fails because the port below it is 0.
         o.tunnel_http_port = 2;
         o.ports = {1};
       },
       kTunnelPorts},
      {"tunnel 50090", [](E& o) { o.tunnel_http_port = 50090; }, kTunnelPorts},
      {"tunnel 50091", [](E& o) { o.tunnel_http_port = 50091; }, kTunnelPorts},
      {"tunnel 50092", [](E& o) { o.tunnel_http_port = 50092; }, ""},
      {"tunnel 65535", [](E& o) { o.tunnel_http_port = 65535; }, ""},
      {"tunnel 8081 with 8080 published",
       [](E& o) {
         // The clash is with the lower port, 8081 - 1 = 8080, and is found although 8080 is second
         // in the list. In the same way 50091 fails because of 50090, while 50092 needs 50091 and
         // passes.
         o.tunnel_http_port = 8081;
         o.ports = {443, 8080};
       },
       kTunnelPorts},
      {"tunnel 8080 with 8080 published",
       [](E& o) {
         o.tunnel_http_port = 8080;
         o.ports = {8080};
       },
       kTunnelPorts},
      {"tunnel 8080 with 8081 published",
       [](E& o) {
         // The port above the tunnel is not taken: 8080 uses 8079 and 8080, so 8081 stays free to
         // publish.
         o.tunnel_http_port = 8080;
         o.ports = {8081};
       },
       ""},
      {"tunnel with stateless traffic",
       [](E& o) {
         o.tunnel_http_port = 9000;
         o.network = NetworkPolicy{TrafficPolicy{.mode = TrafficMode::Stateless}, std::nullopt};
       },
       kTunnelStateful},
      {"tunnel with stateful traffic",
       [](E& o) {
         o.tunnel_http_port = 9000;
         o.network = NetworkPolicy{TrafficPolicy{.mode = TrafficMode::Stateful}, std::nullopt};
       },
       ""},
      {"tunnel with dns-only policy",
       [](E& o) {
         // With no traffic policy there is no mode to object to, so a DNS policy alone does not
         // block the tunnel.
         o.tunnel_http_port = 9000;
         o.network = NetworkPolicy{std::nullopt, DnsPolicy{}};
       },
       ""},
      {"stateless traffic without tunnel",
       [](E& o) {
         // Stateless mode is valid by itself; the conflict arises in combination with a tunnel.
         o.network = NetworkPolicy{TrafficPolicy{.mode = TrafficMode::Stateless}, std::nullopt};
       },
       ""},
      {"tunnel before published port 0",
       [](E& o) {
         o.tunnel_http_port = 50090;
         o.ports = {0};
       },
       kTunnelPorts},
      {"published port 0",
       [](E& o) {
         // Zero stands second, so the check has to cover more than the first port.
         o.ports = {80, 0};
       },
       kPortZero},
      {"port 0 before limits",
       [](E& o) {
         o.ports = {0};
         o.limits.memory_bytes = 1;
       },
       kPortZero},
      {"memory limit equal to request", [](E& o) { o.limits.memory_bytes = 1 << 30; }, ""},
      {"memory limit below request", [](E& o) { o.limits.memory_bytes = (1 << 30) - 1; }, kLimits},
      {"cpu limit 0",
       [](E& o) {
         // A CPU limit of 0 passes although 1000 is requested, so zero is exempt from the
         // comparison. The memory and disk limits equal the requests, which is allowed.
         o.limits = {0, 1 << 30, 10ULL << 30};
       },
       ""},
      {"cpu limit below request", [](E& o) { o.limits.cpu_millis = 999; }, kLimits},
      {"disk limit below request", [](E& o) { o.limits.disk_bytes = 1; }, kLimits},
      {"limits above requests",
       [](E& o) {
         o.limits = {4000, 2ULL << 30, 20ULL << 30};
       },
       ""},
      {"limits before inherit rootfs",
       [](E& o) {
         // The missing rootfs is also a fault here, but the CPU limit of 1 against a request of
         // 1000 is reported first.
         o.inherit_entrypoint = true;
         o.limits.cpu_millis = 1;
       },
       kLimits},
  };
  for (const auto& c : cases) {
    ExecutionOptions options;
    c.edit(options);
    EXPECT_EQ(invalid_message(options.validate(kRequested)), c.message) << c.name;
  }
}

// Guards against validate() repairing its input, such as lowering the threshold of 3 or trimming
// the trailing slash. Comparing the whole struct with a copy taken earlier catches a change in any
// compared field.
TEST(ExecutionOptionsValidate, OptionsAreLeftUnchanged) {
  ExecutionOptions options;
  options.readiness_probe = tcp_probe(3);
  options.mounts = {bind("/srv/data/", true)};
  const auto before = options;
  EXPECT_FALSE(options.validate(kRequested));
  EXPECT_EQ(options, before);
}

// probe_config() does not validate: the probes set below are returned although inherit_entrypoint
// is not set, which validate() refuses. Callers that need a valid configuration must call
// validate() themselves.
TEST(ExecutionOptionsProbeConfig, CopiesProbesAndDefaultsInitTimeout) {
  ExecutionOptions options;
  auto config = options.probe_config();
  // Nothing was set, so this is the default of 30 seconds; the value 120 further down is passed
  // through as it is.
  EXPECT_EQ(config.init_timeout_seconds, 30u);
  EXPECT_FALSE(config.readiness);
  EXPECT_FALSE(config.healthcheck);

  options.readiness_probe = tcp_probe();
  options.healthcheck_probe = probes::ProbeSpec{.action = probes::HttpGet{"/healthz", 8080},
                                                .period_seconds = 10,
                                                .timeout_seconds = 2,
                                                .failure_threshold = 3};
  options.init_timeout_seconds = 120;
  config = options.probe_config();
  EXPECT_EQ(config.init_timeout_seconds, 120u);
  EXPECT_EQ(config.readiness, options.readiness_probe);
  EXPECT_EQ(config.healthcheck, options.healthcheck_probe);
}

// The entrypoint flag and image rootfs satisfy the other rules, so the fault left is the probe
// path. "//x" begins with a slash but is still refused as an origin-form path.
TEST(ExecutionOptionsProbeConfig, HealthProbeErrorsSurface) {
  ExecutionOptions options;
  options.inherit_entrypoint = true;
  options.rootfs = Rootfs{StorageSource::image("img"), false};
  options.healthcheck_probe = probes::ProbeSpec{.action = probes::HttpGet{"//x", 80},
                                                .period_seconds = 1,
                                                .timeout_seconds = 1,
                                                .failure_threshold = 1};
  EXPECT_EQ(invalid_message(options.validate(kRequested)), kHttp);
}

}  // namespace
}  // namespace qor::core::execution
