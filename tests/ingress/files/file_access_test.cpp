// The environment file access configuration and its start-up step: the
// strict reader, the port rule, the choice of directory, the variables the
// secrets come from, and the exec daemon token rules.

#include "ingress/files/file_access.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ingress/files/execd_access.hpp"
#include "testing/h2server/io_runner.hpp"

namespace qor::ingress::files {
namespace {

// Three messages for three stages: the text cannot be read as a configuration, its port differs
// from the direct port, or a later start-up step fails. The last one does not say which step it
// was.
constexpr std::string_view kInvalid = "invalid Environment file configuration";
constexpr std::string_view kPortMismatch = "Environment file port must match Ingress direct port";
constexpr std::string_view kRuntime = "Environment runtime unavailable";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qor-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the pattern has to be a
    // writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which matters inside a
    // destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned. Writing the same name again replaces the old content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

// A directory that allows everything and counts its questions.
class AllowAll final : public EnvironmentDirectory {
 public:
  boost::asio::awaitable<AuthorizeResult> authorize(std::string tenant,
                                                    std::string environment) const override {
    // Counted before the tenant is checked, so refused questions count too. The counter is mutable
    // because authorize() is const.
    ++calls;
    if (tenant == "denied") co_return std::unexpected(ReadError::NotFound);
    (void)environment;
    AuthorizeResult ok;
    co_return ok;
  }
  mutable int calls = 0;
};

// Stands in for the process environment. The returned function owns its map, so it stays usable
// after the caller's map is gone, and an unset variable gives nullopt rather than an empty string.
EnvironmentLookup lookup(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A bare member without outer braces, to be pasted into the objects below.
const std::string kRemote = R"("directory": {"url": "https://env.test:8443"})";

TEST(FileAccessStartup, ConfigurationRulesAndMessages) {
  struct Case {
    const char* name;
    std::string file;  // the configuration text
    bool service;      // an environment service is given
    std::uint16_t direct_port;
    std::string expected;  // "" for success
  };
  const std::string ok_remote = R"({"port": 50090, "token_env": "TOKEN", )" + kRemote +
                                R"(, "api_key_envs": {"t1": "KEY_T1"}})";
  // The expected message shows how far each case gets. Port 65536 does not fit 16 bits and fails
  // in the reader; 8080 reads well but differs from 50090; port 0 with direct port 0 passes both
  // checks and fails later. A null directory counts as absent, which is fine beside a service and
  // an error without one. A tenant id of blanks only is refused, while one with a trailing blank
  // is kept.
  const Case cases[] = {
      {"remote directory", ok_remote, false, 50090, ""},
      {"service directory", R"({"port": 50090, "token_env": "TOKEN"})", true, 50090, ""},
      {"null directory is absent", R"({"port": 50090, "token_env": "TOKEN", "directory": null})",
       true, 50090, ""},
      {"empty key map beside the service",
       R"({"port": 50090, "token_env": "TOKEN", "api_key_envs": {}})", true, 50090, ""},
      {"unknown key", R"({"port": 50090, "token_env": "TOKEN", "extra": 1})", true, 50090,
       std::string(kInvalid)},
      {"unknown key in directory",
       R"({"port": 50090, "token_env": "TOKEN", "directory": {"url": "https://e.test", "proxy": "x"}})",
       false, 50090, std::string(kInvalid)},
      {"repeated key", R"({"port": 50090, "port": 50090, "token_env": "TOKEN"})", true, 50090,
       std::string(kInvalid)},
      {"repeated key in directory",
       R"({"port": 50090, "token_env": "TOKEN", "directory": {"url": "https://e.test", "url": "https://e.test"}})",
       false, 50090, std::string(kInvalid)},
      {"missing port", R"({"token_env": "TOKEN"})", true, 50090, std::string(kInvalid)},
      {"missing token_env", R"({"port": 50090})", true, 50090, std::string(kInvalid)},
      {"missing url", R"({"port": 50090, "token_env": "TOKEN", "directory": {"allow_http": true}})",
       false, 50090, std::string(kInvalid)},
      {"port out of range", R"({"port": 65536, "token_env": "TOKEN"})", true, 50090,
       std::string(kInvalid)},
      {"port as float", R"({"port": 50090.0, "token_env": "TOKEN"})", true, 50090,
       std::string(kInvalid)},
      {"port as text", R"({"port": "50090", "token_env": "TOKEN"})", true, 50090,
       std::string(kInvalid)},
      {"not JSON", "port=50090", true, 50090, std::string(kInvalid)},
      {"array instead of object", R"([50090, "TOKEN", null, {}])", true, 50090,
       std::string(kInvalid)},
      {"directory as an array",
       R"({"port": 50090, "token_env": "TOKEN", "directory": ["https://e.test", false, null]})",
       false, 50090, std::string(kInvalid)},
      {"directory of another type", R"({"port": 50090, "token_env": "TOKEN", "directory": "x"})",
       false, 50090, std::string(kInvalid)},
      {"key map of another type",
       R"({"port": 50090, "token_env": "TOKEN", "api_key_envs": ["t1", "KEY_T1"]})", false, 50090,
       std::string(kInvalid)},
      {"trailing data", R"({"port": 50090, "token_env": "TOKEN"} {})", true, 50090,
       std::string(kInvalid)},
      {"port differs from the direct port", R"({"port": 8080, "token_env": "TOKEN"})", true, 50090,
       std::string(kPortMismatch)},
      {"port 0 matches a direct port 0, then is refused", R"({"port": 0, "token_env": "TOKEN"})",
       true, 0, std::string(kRuntime)},
      {"directory beside the service", R"({"port": 50090, "token_env": "TOKEN", )" + kRemote + "}",
       true, 50090, std::string(kRuntime)},
      {"API keys beside the service",
       R"({"port": 50090, "token_env": "TOKEN", "api_key_envs": {"t1": "KEY_T1"}})", true, 50090,
       std::string(kRuntime)},
      {"no directory without the service", R"({"port": 50090, "token_env": "TOKEN"})", false, 50090,
       std::string(kRuntime)},
      {"null directory without the service",
       R"({"port": 50090, "token_env": "TOKEN", "directory": null})", false, 50090,
       std::string(kRuntime)},
      {"token variable unset", R"({"port": 50090, "token_env": "NO_SUCH"})", true, 50090,
       std::string(kRuntime)},
      {"token variable not UTF-8", R"({"port": 50090, "token_env": "BAD_UTF8"})", true, 50090,
       std::string(kRuntime)},
      {"token with a space", R"({"port": 50090, "token_env": "SPACED"})", true, 50090,
       std::string(kRuntime)},
      {"API key variable unset",
       R"({"port": 50090, "token_env": "TOKEN", )" + kRemote +
           R"(, "api_key_envs": {"t1": "NO_SUCH"}})",
       false, 50090, std::string(kRuntime)},
      {"API key variable not UTF-8",
       R"({"port": 50090, "token_env": "TOKEN", )" + kRemote +
           R"(, "api_key_envs": {"t1": "BAD_UTF8"}})",
       false, 50090, std::string(kRuntime)},
      {"blank tenant id",
       R"({"port": 50090, "token_env": "TOKEN", )" + kRemote +
           R"(, "api_key_envs": {"  ": "KEY_T1"}})",
       false, 50090, std::string(kRuntime)},
      {"tenant id with a trailing blank",
       R"({"port": 50090, "token_env": "TOKEN", )" + kRemote +
           R"(, "api_key_envs": {"t1 ": "KEY_T1"}})",
       false, 50090, ""},
      {"refused URL",
       R"({"port": 50090, "token_env": "TOKEN", "directory": {"url": "http://env.test"}})", false,
       50090, std::string(kRuntime)},
      {"plain URL allowed",
       R"({"port": 50090, "token_env": "TOKEN", "directory": {"url": "http://env.test", "allow_http": true}})",
       false, 50090, ""},
      {"unreadable CA file",
       R"({"port": 50090, "token_env": "TOKEN", "directory": {"url": "https://env.test", "ca_file": "/nonexistent/ca.pem"}})",
       false, 50090, std::string(kRuntime)},
  };
  TempDir dir;
  auto service = std::make_shared<AllowAll>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write("files.json", c.file);
    // The configuration names variables, not secrets, so each case picks its secret by variable
    // name. In BAD_UTF8 the byte C3 opens a two-byte sequence, but 28 cannot continue it.
    auto env = lookup({{"QOR_ENVIRONMENT_FILES_CONFIG", path},
                       {"TOKEN", "execd-token"},
                       {"KEY_T1", "key-of-t1"},
                       {"SPACED", "execd token"},
                       {"BAD_UTF8", "tok\xC3\x28"}});
    auto loaded = load_file_access(c.direct_port, c.service ? service : nullptr, env);
    if (c.expected.empty()) {
      ASSERT_TRUE(loaded) << loaded.error();
      // Three layers are checked in turn: loading did not fail, file access is configured, and the
      // access object exists. WithoutTheVariableThereIsNoAccess stops at the second.
      ASSERT_TRUE(*loaded);
      ASSERT_TRUE(**loaded);
      EXPECT_EQ((**loaded)->port(), c.direct_port);
      EXPECT_EQ((**loaded)->token().expose(), "execd-token");
      if (c.service) {
        // The given service is used itself, not a copy or a wrapper.
        EXPECT_EQ((**loaded)->directory(), service);
      }
      if (!c.service) {
        // Without a service, the directory is built from the configured URL.
        EXPECT_NE((**loaded)->directory(), nullptr);
      }
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), c.expected);
    }
  }
}

TEST(FileAccessStartup, WithoutTheVariableThereIsNoAccess) {
  // Unset, or not UTF-8: nothing is read and start-up goes on.
  for (const auto& vars : {std::map<std::string, std::string>{},
                           std::map<std::string, std::string>{
                               {"QOR_ENVIRONMENT_FILES_CONFIG", "/tmp/\xFF/files.json"}}}) {
    auto loaded = load_file_access(50090, nullptr, lookup(vars));
    ASSERT_TRUE(loaded);
    // Success that holds nothing: the caller can tell "not configured" from a configuration that
    // failed.
    EXPECT_FALSE(*loaded);
  }
}

TEST(FileAccessStartup, AnUnreadableFileStopsWithTheFileSystemError) {
  TempDir dir;
  // The directory exists and only the file is absent, so the error is about the file itself.
  const auto missing = dir.write("present.json", "{}") + ".missing";
  auto loaded =
      load_file_access(50090, nullptr, lookup({{"QOR_ENVIRONMENT_FILES_CONFIG", missing}}));
  ASSERT_FALSE(loaded);
  // The system's own text and number come through, unlike the fixed messages for bad content.
  EXPECT_EQ(loaded.error(), "No such file or directory (os error 2)");
}

TEST(FileAccessStartup, ReadsTheProcessEnvironmentOnce) {
  TempDir dir;
  const auto path =
      dir.write("files.json", R"({"port": 50090, "token_env": "QOR_TEST_EXECD_TOKEN"})");
  ::setenv("QOR_ENVIRONMENT_FILES_CONFIG", path.c_str(), 1);
  ::setenv("QOR_TEST_EXECD_TOKEN", "from-the-process", 1);
  auto service = std::make_shared<AllowAll>();
  // Without a lookup argument the variables come from the real process environment. The token is
  // changed right after this call, so the check below fails if the value is read again later.
  auto loaded = load_file_access(50090, service);
  ::setenv("QOR_TEST_EXECD_TOKEN", "changed-later", 1);
  ::unsetenv("QOR_ENVIRONMENT_FILES_CONFIG");
  // The configuration variable is already unset here. A failing ASSERT returns at once, and the
  // variable would otherwise stay set for later tests in the process.
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((**loaded)->token().expose(), "from-the-process");
  ::unsetenv("QOR_TEST_EXECD_TOKEN");
}

TEST(FileAccessConfigReader, ReadsEveryKey) {
  auto parsed = FileAccessConfig::parse(R"({
    "port": 50090, "token_env": "T",
    "directory": {"url": "https://e.test", "allow_http": true, "ca_file": "/ca.pem"},
    "api_key_envs": {"b": "KB", "a": "KA"}})");
  ASSERT_TRUE(parsed) << parsed.error();
  FileAccessConfig expected;
  expected.port = 50090;
  expected.token_env = "T";
  expected.directory = DirectoryConfig{"https://e.test", true, "/ca.pem"};
  // The text lists b before a, so the order of the tenants in the file must not affect the result.
  expected.api_key_envs = {{"a", "KA"}, {"b", "KB"}};
  EXPECT_EQ(*parsed, expected);
  // A null ca_file reads as absent, and a missing allow_http as false, so plain HTTP has to be
  // asked for.
  auto nulls = FileAccessConfig::parse(
      R"({"port": 1, "token_env": "T", "directory": {"url": "https://e.test", "ca_file": null}})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->directory->ca_file);
  EXPECT_FALSE(nulls->directory->allow_http);
}

TEST(ExecdAccessRules, PortAndToken) {
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string token;
    bool accepted;
  };
  // A token has 1 to 4096 bytes, without blanks, control bytes or DEL. Bytes from 0x80 on pass
  // even when they are not valid UTF-8, as with FF here; the UTF-8 rule belongs to reading the
  // variable in load_file_access. Some literals are split because a hex escape takes in every hex
  // digit after it: "\x7Fcd" would be read as one escape.
  const Case cases[] = {
      {"4096 visible bytes", 50090, std::string(4096, 'a'), true},
      {"4097 bytes", 50090, std::string(4097, 'a'), false},
      {"empty", 50090, "", false},
      {"space inside", 50090, "ab cd", false},
      {"tab", 50090, "ab\tcd", false},
      {"control byte", 50090, std::string("ab\x01") + "cd", false},
      {"DEL", 50090,
       "ab\x7F"
       "cd",
       false},
      {"bytes from 0x80 on", 50090, "t\xC3\xA9st\xFF", true},
      {"port 0", 0, "token", false},
  };
  auto directory = std::make_shared<AllowAll>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ExecdAccess::make(directory, c.port, c.token);
    EXPECT_EQ(made.has_value(), c.accepted);
    if (!made) {
      // A bad port and a bad token give the same error.
      EXPECT_EQ(made.error(), ReadError::Runtime);
    }
  }
}

// The directory is asked first, and the header fields change only after it agrees. On a refusal
// the caller's fields stay exactly as they were.
TEST(ExecdAccessRules, ApplySetsTheTokenOnlyWhenAuthorized) {
  qor::testing::IoRunner io(1);
  auto directory = std::make_shared<AllowAll>();
  auto access = ExecdAccess::make(directory, 50090, "the-token");
  ASSERT_TRUE(access);
  // Formatting a token hides its value, so it does not end up in a log by accident; reading it
  // takes an explicit expose().
  EXPECT_EQ(fmt::format("{}", access->token()), "[redacted]");

  boost::beast::http::fields allowed;
  allowed.insert("x-auth", "caller-supplied");
  // insert() adds a field without replacing one, and names compare without case, so the request
  // now holds two x-auth fields.
  allowed.insert("X-Auth", "second");
  auto ok = io.run(access->apply("t1", "env-1", allowed));
  EXPECT_TRUE(ok);
  // Exactly one field may remain. If a supplied one were left beside the real token, the receiver
  // might read the wrong one.
  EXPECT_EQ(
      std::distance(allowed.equal_range("x-auth").first, allowed.equal_range("x-auth").second), 1);
  EXPECT_EQ(allowed["x-auth"], "the-token");

  boost::beast::http::fields refused;
  refused.insert("x-auth", "caller-supplied");
  auto denied = io.run(access->apply("denied", "env-1", refused));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), ReadError::NotFound);
  EXPECT_EQ(refused["x-auth"], "caller-supplied");
  // One question for each apply(), the refused one included.
  EXPECT_EQ(directory->calls, 2);
}

}  // namespace
}  // namespace qor::ingress::files
