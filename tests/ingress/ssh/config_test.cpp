// The SSH side configuration: what the reader accepts and refuses, and the
// start-up rules of the listener's bind in their order, each with its text.

#include "ingress/ssh/config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "ingress/agent/agent_api.hpp"
#include "ingress/ssh/auth.hpp"
#include "ingress/ssh/listener.hpp"
#include "testing/coroutine/framed.hpp"
#include "tests/ingress/ssh/error_text.hpp"
#include "tests/ingress/ssh/ssh_fixture.hpp"

namespace qor::ingress::ssh::testing {
namespace {

namespace asio = boost::asio;

// Fixture for tests that feed an SSH configuration through two stages: parse_config turns text
// into a value or one fixed error, and SshListener::bind then applies the start-up rules and opens
// the socket. Tests take the valid document from minimal(), change one thing and check which stage
// refuses it and with what text. The fixture's bind() runs both stages and drives the coroutine to
// its end on the shared io_context, so test bodies stay synchronous.
class SshConfigTest : public ::testing::Test {
 protected:
  // Real key files are made before each test, since bind loads keys from paths. The RSA pair
  // serves both as a second client and as an RSA host key, and the passphrase-protected pair
  // stands for a key that must fail to load.
  void SetUp() override {
    host = make_key(scratch, "host");
    backend = make_key(scratch, "backend");
    pin = make_key(scratch, "pin");
    client = make_key(scratch, "client");
    other = make_key(scratch, "other", "rsa");
    locked = make_key(scratch, "locked", "ed25519", "secret-pass");
  }

  // The five required keys and one inline grant.
  json minimal() const {
    // Port 0 lets the system choose a free port, so repeated binds don't collide. Each call
    // returns a new document, so a case can change its copy without affecting the next.
    return json{{"bind", "127.0.0.1:0"},
                {"host_key", host.private_path},
                {"backend_key", backend.private_path},
                {"backend_user", "gateway"},
                {"backend_host_keys", {pin.public_line}},
                {"inline_authorized_keys",
                 {{{"public_key", client.public_line}, {"tenant_id", "tenant-a"}}}}};
  }

  // Goes through the text form, so a config must satisfy the reader before any bind rule is
  // tested. Text the reader refuses is recorded as a test failure and comes back as an
  // "unparsable" error, which matches none of the expected texts.
  std::expected<SshListener, Error> bind(const json& config, bool with_agent = false) {
    auto parsed = parse_config(config.dump());
    EXPECT_TRUE(parsed.has_value()) << config.dump();
    if (!parsed) return std::unexpected(Error::invalid("unparsable"));
    std::shared_ptr<const agent::AgentApi> api;
    // Left null unless asked for, because a config with agent grants is accepted or refused
    // depending on whether this pointer is set.
    if (with_agent) api = std::make_shared<agent::AgentApi>(nullptr, std::chrono::seconds(60));
    auto future = asio::co_spawn(
        ioc,
        qor::testing::framed(
            [&]() -> asio::awaitable<std::optional<std::expected<SshListener, Error>>> {
              // The lambda captures by reference. That holds because parsed and api are locals of
              // a function that does not return until run() has finished the coroutine.
              co_return co_await SshListener::bind(std::move(*parsed), nullptr, api);
            }),
        asio::use_future);
    // Once run() has returned for lack of work, the context counts as stopped and a second run()
    // would return at once. Tests that bind many times in a loop need the restart for the later
    // coroutines to execute.
    ioc.restart();
    ioc.run();
    // run() has already completed the coroutine, so get() doesn't wait; an exception thrown inside
    // it would be rethrown here.
    return std::move(*future.get());
  }

  // A member rather than a local of bind(), so that it outlives the listeners handed back to test
  // bodies.
  asio::io_context ioc;
  Scratch scratch;
  KeyPair host, backend, pin, client, other, locked;
};

// Covers the reader alone: accepted means only that the text parses, not that bind would take it.
TEST_F(SshConfigTest, ReaderAcceptsTheDocumentedFormsAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    // Yields raw text rather than a json value, because duplicate keys, truncated input and bad
    // UTF-8 can't be expressed as a json object.
    std::function<std::string(const json&)> text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"five required keys and a grant", [](const json& m) { return m.dump(); }, true},
      {"empty object", [](const json&) { return std::string("{}"); }, false},
      {"unknown key",
       [](const json& m) {
         auto c = m;
         c["port"] = 22;
         return c.dump();
       },
       false},
      {"key given twice",
       [](const json& m) {
         auto text = m.dump();
         // Drops the closing brace and appends a second backend_user, as assigning through json
         // would just overwrite the first.
         return text.substr(0, text.size() - 1) + R"(,"backend_user":"again"})";
       },
       false},
      {"negative timeout",
       [](const json& m) {
         auto c = m;
         // Must be refused, not wrapped round to a huge unsigned number of seconds.
         c["auth_timeout_seconds"] = -1;
         return c.dump();
       },
       false},
      {"fractional timeout",
       [](const json& m) {
         auto c = m;
         c["connect_timeout_seconds"] = 1.5;
         return c.dump();
       },
       false},
      {"host name as bind address",
       [](const json& m) {
         auto c = m;
         c["bind"] = "localhost:2222";
         return c.dump();
       },
       false},
      {"bracketed IPv6 bind address",
       [](const json& m) {
         auto c = m;
         // The address is only parsed here, so the case passes on a machine without IPv6.
         c["bind"] = "[::1]:2222";
         return c.dump();
       },
       true},
      {"missing required key",
       [](const json& m) {
         auto c = m;
         c.erase("backend_user");
         return c.dump();
       },
       false},
      {"grant with an extra key",
       [](const json& m) {
         auto c = m;
         c["inline_authorized_keys"][0]["comment"] = "x";
         return c.dump();
       },
       false},
      {"grant as a two-element array",
       [](const json& m) {
         auto c = m;
         c["inline_authorized_keys"] =
             json::array({json::array({m["inline_authorized_keys"][0]["public_key"], "tenant-a"})});
         return c.dump();
       },
       true},
      {"array form with the five required values",
       [](const json& m) {
         // The whole config may also be positional. Five values are enough, and the settings after
         // them may be left out.
         return json::array({m["bind"], m["host_key"], m["backend_key"], m["backend_user"],
                             m["backend_host_keys"]})
             .dump();
       },
       true},
      {"array form with four values",
       [](const json& m) {
         // One short of the required five: the backend host keys are missing.
         return json::array({m["bind"], m["host_key"], m["backend_key"], m["backend_user"]}).dump();
       },
       false},
      {"array form with eleven values",
       [](const json& m) {
         // Ten settings in order, with both grant lists empty and 60, 15 and 256 as the numbers,
         // then a surplus 1 that makes the array too long.
         return json::array({m["bind"], m["host_key"], m["backend_key"], m["backend_user"],
                             m["backend_host_keys"], json::array(), json::array(), 60, 15, 256, 1})
             .dump();
       },
       false},
      {"truncated text",
       [](const json& m) {
         auto text = m.dump();
         return text.substr(0, text.size() / 2);
       },
       false},
      {"deeply nested grant list",
       [](const json& m) {
         auto c = m;
         c.erase("inline_authorized_keys");
         auto text = c.dump();
         // Splices in 100000 nested arrays as text. A reader that recursed without a limit could
         // exhaust the stack here instead of returning an error.
         return text.substr(0, text.size() - 1) + R"(,"inline_authorized_keys":)" +
                std::string(100000, '[') + std::string(100000, ']') + "}";
       },
       false},
      {"oversized text",
       [](const json& m) {
         auto c = m;
         // A user of 2097152 bytes in otherwise valid JSON. The 512-byte limit on the user is a
         // bind rule, so this refusal has to come from the reader.
         c["backend_user"] = std::string(2 * 1024 * 1024, 'u');
         return c.dump();
       },
       false},
      {"not UTF-8", [](const json&) { return std::string("{\"bind\":\"\xff\"}"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_config(c.text(minimal()));
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!parsed) {
      // Every refusal gives the same text, so the message doesn't tell which rule was broken.
      EXPECT_EQ(parsed.error(), "invalid SSH configuration");
    }
  }
}

TEST_F(SshConfigTest, LeftOutValuesTakeTheirDefaults) {
  auto parsed = parse_config(minimal().dump());
  ASSERT_TRUE(parsed.has_value());
  // Defaults are checked twice: as plain numbers from the reader, then as durations in the bound
  // listener's settings.
  EXPECT_EQ(parsed->connect_timeout_seconds, 60u);
  EXPECT_EQ(parsed->auth_timeout_seconds, 15u);
  EXPECT_EQ(parsed->max_connections, 256u);
  EXPECT_TRUE(parsed->agent_authorized_keys.empty());
  auto bound = bind(minimal());
  ASSERT_TRUE(bound.has_value()) << bound.error().display();
  const auto& settings = *bound->settings();
  EXPECT_EQ(settings.connect_timeout, std::chrono::seconds(60));
  EXPECT_EQ(settings.auth_timeout, std::chrono::seconds(15));
  EXPECT_EQ(settings.max_connections, 256u);
  EXPECT_EQ(settings.backend_user, "gateway");
  ASSERT_EQ(settings.backend_host_keys.size(), 1u);
  EXPECT_TRUE(settings.backend_key.is_private());
  // The grant is keyed by the same fingerprint text ssh-keygen prints.
  auto printed = qor::testing::run_command("ssh-keygen -l -E sha256 -f '" + client.private_path +
                                           ".pub' | cut -d' ' -f2");
  // The second field of the ssh-keygen line is the fingerprint, after the bit count. The output
  // ends in a newline, which has to go before the lookup.
  EXPECT_NE(settings.inline_grants.find(trim_line(printed.output)), nullptr);
  // The config asked for port 0, so a nonzero port shows that the socket really was bound.
  EXPECT_NE(bound->local_endpoint().port(), 0);
}

TEST_F(SshConfigTest, BindRulesFailInOrderWithTheirTexts) {
  const auto grant = [](const KeyPair& key, const std::string& tenant) {
    return json{{"public_key", key.public_line}, {"tenant_id", tenant}};
  };
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    std::string display;  // empty: accepted
    // Only cases that need the agent API set this; the others run with a null pointer.
    bool with_agent = false;
  };
  // Shared by the zero cases and by max_connections of 2^61, one above the largest accepted value.
  const std::string positive =
      "invalid SSH configuration or target: SSH timeouts and max_connections must be positive";
  // Every document here must pass the reader. For example, a timeout of 18446744073709551615
  // parses as an unsigned 64-bit number and is refused only by bind, as too large.
  const std::vector<Case> cases = {
      {"zero auth timeout", [](json& c) { c["auth_timeout_seconds"] = 0; }, positive},
      {"zero connect timeout", [](json& c) { c["connect_timeout_seconds"] = 0; }, positive},
      {"zero max_connections", [](json& c) { c["max_connections"] = 0; }, positive},
      {"max_connections above 2^61-1",
       [](json& c) { c["max_connections"] = 2305843009213693952ULL; }, positive},
      {"max_connections of 2^61-1", [](json& c) { c["max_connections"] = 2305843009213693951ULL; },
       ""},
      {"timeout beyond the clock",
       [](json& c) { c["connect_timeout_seconds"] = 18446744073709551615ULL; },
       "invalid SSH configuration or target: SSH timeout is too large"},
      {"blank backend user", [](json& c) { c["backend_user"] = "  "; },
       "invalid SSH configuration or target: SSH backend user must be nonempty, at most 512 "
       "bytes and contain no control characters"},
      {"passphrase-protected host key", [this](json& c) { c["host_key"] = locked.private_path; },
       "invalid SSH configuration or target: cannot load SSH host private key"},
      {"missing host key file", [this](json& c) { c["host_key"] = scratch.dir() + "/none"; },
       "invalid SSH configuration or target: cannot load SSH host private key"},
      {"public key as backend key",
       [this](json& c) { c["backend_key"] = backend.private_path + ".pub"; },
       "invalid SSH configuration or target: cannot load backend SSH private key"},
      {"pin that is not a key line", [](json& c) { c["backend_host_keys"] = {"ssh-ed25519 AAAA"}; },
       "invalid SSH configuration or target: invalid backend SSH host key"},
      {"blank tenant", [&](json& c) { c["inline_authorized_keys"] = {grant(client, "")}; },
       "invalid SSH configuration or target: SSH tenant must be nonempty, at most 512 bytes and "
       "contain no control characters"},
      {"tenant over 512 bytes",
       [&](json& c) { c["inline_authorized_keys"] = {grant(client, std::string(513, 't'))}; },
       "invalid SSH configuration or target: SSH tenant must be nonempty, at most 512 bytes and "
       "contain no control characters"},
      {"tenant checked before the key",
       [&](json& c) {
         // Both the key and the tenant are bad, so the text returned shows which check ran first.
         c["inline_authorized_keys"] = {json{{"public_key", "nonsense"}, {"tenant_id", ""}}};
       },
       "invalid SSH configuration or target: SSH tenant must be nonempty, at most 512 bytes and "
       "contain no control characters"},
      {"grant key that is not a key line",
       [](json& c) {
         // The same bad key with a valid tenant, so the key check is now reached.
         c["inline_authorized_keys"] = {json{{"public_key", "nonsense"}, {"tenant_id", "t"}}};
       },
       "invalid SSH configuration or target: invalid authorized public key"},
      {"same key twice with another comment and tenant",
       [&](json& c) {
         auto again = client;
         // Cuts the line at its last space and puts another comment there, leaving type and key
         // data unchanged. This relies on the public line ending in a comment; without one, the
         // cut would remove the key data. The refusal shows that duplicates are judged by key, not
         // by line or tenant.
         again.public_line = client.public_line.substr(0, client.public_line.rfind(' ')) + " x@y";
         c["inline_authorized_keys"] = {grant(client, "a"), grant(again, "b")};
       },
       "invalid SSH configuration or target: duplicate authorized public key"},
      {"same key in both lists",
       [&](json& c) { c["agent_authorized_keys"] = {grant(client, "tenant-b")}; }, "", true},
      {"no pins", [](json& c) { c["backend_host_keys"] = json::array(); },
       "invalid SSH configuration or target: SSH requires authorized clients and backend "
       "host-key pins"},
      {"no grants", [](json& c) { c["inline_authorized_keys"] = json::array(); },
       "invalid SSH configuration or target: SSH requires authorized clients and backend "
       "host-key pins"},
      {"bad grant reported before the emptiness rule",
       [](json& c) {
         // Breaks two rules at once: there are no pins and the grant is malformed. The expected
         // text is the grant's, so grants are examined before the lists are checked for emptiness.
         c["backend_host_keys"] = json::array();
         c["inline_authorized_keys"] = {json{{"public_key", "x"}, {"tenant_id", "t"}}};
       },
       "invalid SSH configuration or target: invalid authorized public key"},
      {"agent grants without the agent API",
       [&](json& c) { c["agent_authorized_keys"] = {grant(other, "tenant-a")}; },
       "invalid SSH configuration or target: managed SSH requires QOR_AGENT_CONFIG"},
      {"agent grants with the agent API",
       [&](json& c) { c["agent_authorized_keys"] = {grant(other, "tenant-a")}; }, "", true},
      {"RSA host key", [this](json& c) { c["host_key"] = other.private_path; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = minimal();
    c.change(config);
    auto bound = bind(config, c.with_agent);
    if (c.display.empty()) {
      // The streamed error() is evaluated only when the expectation fails, so it is never read
      // from a successful result.
      EXPECT_TRUE(bound.has_value()) << bound.error().display();
    } else {
      // ASSERT rather than EXPECT, because error() must not be read when a value is present. A
      // failure here also ends the remaining cases.
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error().display(), c.display);
    }
  }
}

TEST_F(SshConfigTest, AnAddressInUseIsAnIoError) {
  // This constructor opens, binds and listens at once, and the acceptor stays in scope for the
  // whole test, so its port is still held when bind tries it.
  asio::ip::tcp::acceptor taken(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  auto config = minimal();
  config["bind"] = fmt::format("127.0.0.1:{}", taken.local_endpoint().port());
  auto bound = bind(config);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().kind(), Error::Kind::Io);
  // Only the prefix is compared, as the rest may vary with the system.
  EXPECT_TRUE(bound.error().display().starts_with("SSH I/O failed: ")) << bound.error().display();
}

// Needs no keys or sockets, so it doesn't use the fixture and its key generation.
TEST(SshError, DisplayAndDebugForms) {
  EXPECT_EQ(Error::invalid("x").display(), "invalid SSH configuration or target: x");
  EXPECT_EQ(Error::forbidden().display(), "SSH access denied");
  EXPECT_EQ(Error::timeout().display(),
            "SSH activation or connection timed out; retry using the same AgentBinding");
  EXPECT_EQ(Error::protocol("p").display(), "SSH protocol failed: p");
  EXPECT_EQ(Error::io("i").display(), "SSH I/O failed: i");
  EXPECT_EQ(Error::target("t").display(), "SSH target unavailable: t");
  // The debug form names the kind and quotes its text with inner quotes escaped, while a kind
  // without text prints as the bare name.
  EXPECT_EQ(debug(Error::invalid("a\"b")), "Invalid(\"a\\\"b\")");
  EXPECT_EQ(debug(Error::forbidden()), "Forbidden");
  EXPECT_TRUE(has_cause(Error::io("i")));
  EXPECT_FALSE(has_cause(Error::target("t")));
}

}  // namespace
}  // namespace qor::ingress::ssh::testing
