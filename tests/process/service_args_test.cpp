/*
 * Checks the way from a service's command line to its loaded configuration. parse_service_args
 * yields the config path or an error with the full text to print. read_config_from takes the same
 * arguments, reads the file they name and maps its JSON onto a struct through a schema. The tests
 * keep failures of the arguments, the file system and the content apart by kind and text.
 */
#include "process/service_args.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "json/schema.hpp"

namespace qor::process {
namespace {

namespace fs = std::filesystem;

struct Sample {
  std::string name;
  std::int64_t port = 0;
};

// Both keys are required, so a file without port is an error and does not leave the 0 that Sample
// starts with.
const json::Struct<Sample> kSample{
    "Sample",
    json::UnknownKeys::Refuse,
    {json::required("name", &Sample::name), json::required("port", &Sample::port)}};

// Owns a fresh directory for one test. The destructor removes it with its contents, also when a
// failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qor-process-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error_code remove_all reports file system errors there instead of throwing out of
    // the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& body) const {
    const auto p = path_ / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(p, std::ios::binary) << body;
    return p.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ServiceArgs, ParsesTheConfigPathByteForByte) {
  // 0xff is not valid UTF-8; the path must come through as raw bytes, neither refused nor
  // replaced.
  auto a = parse_service_args({"/usr/bin/qor-apiserver", "--config", "/etc/qor/\xff.json"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->config, "/etc/qor/\xff.json");
  auto b = parse_service_args({"x", "--config=/a b.json"});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->config, "/a b.json");
}

TEST(ServiceArgs, CommandLineFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The usage line shows the last path component of the first argument, so /usr/bin/qor-apiserver
  // becomes qor-apiserver. An empty argument list has no such name, and qor-process is used.
  const Case cases[] = {
      {{"/usr/bin/qor-apiserver"},
       "error: the following required arguments were not provided:\n  --config <FILE>\n\n"
       "Usage: qor-apiserver --config <FILE>\n\nFor more information, try '--help'.\n"},
      {{"srv", "--config", "a", "--config", "b"},
       "error: the argument '--config <FILE>' cannot be used multiple times\n\n"
       "Usage: srv --config <FILE>\n\nFor more information, try '--help'.\n"},
      {{"srv", "--config", "a", "extra"},
       "error: unexpected argument 'extra' found\n\n"
       "Usage: srv --config <FILE>\n\nFor more information, try '--help'.\n"},
      {{"srv", "--config"},
       "error: a value is required for '--config <FILE>' but none was supplied\n\n"
       "Usage: srv --config <FILE>\n\nFor more information, try '--help'.\n"},
      {{},
       "error: the following required arguments were not provided:\n  --config <FILE>\n\n"
       "Usage: qor-process --config <FILE>\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    auto r = parse_service_args(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().help);
    EXPECT_EQ(r.error().display(), c.expected);
  }
}

TEST(ServiceArgs, HelpIsReturnedAsAnError) {
  // Help wins over the missing --config, and its text has no error prefix; the help flag is what
  // tells it from a real failure.
  for (const char* flag : {"-h", "--help"}) {
    auto r = parse_service_args({"srv", flag});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().help);
    EXPECT_EQ(r.error().display(),
              "Common command-line arguments accepted by QOR service processes\n\n"
              "Usage: srv --config <FILE>\n\nOptions:\n"
              "      --config <FILE>  Path to the service-specific JSON configuration\n"
              "  -h, --help           Print help\n");
  }
}

TEST(ReadConfig, ReadsAStrictJsonFile) {
  TempDir dir;
  // White space around the document, here space, CR, LF and tab, is allowed by JSON and must not
  // count as trailing text.
  const auto path = dir.write("ok.json", " {\"name\": \"api\", \"port\": 8443}\r\n\t ");
  auto r = read_config_from<Sample>({"srv", "--config", path}, kSample);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->name, "api");
  EXPECT_EQ(r->port, 8443);
}

TEST(ReadConfig, FileSystemErrorsPassUnchanged) {
  TempDir dir;
  auto missing =
      read_config_from<Sample>({"srv", "--config", (dir.path() / "nope.json").string()}, kSample);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(missing.error().display(), "No such file or directory (os error 2)");

  // On Linux a directory can be opened for reading and only the read fails, so errors from reading
  // must be passed on as well.
  auto directory = read_config_from<Sample>({"srv", "--config", dir.path().string()}, kSample);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().display(), "Is a directory (os error 21)");
}

TEST(ReadConfig, EveryJsonProblemReadsInvalidServiceConfiguration) {
  TempDir dir;
  std::string deep;
  // The brackets balance, so this is well-formed JSON nested 129 deep and not a syntax error, yet
  // it must end in the same message.
  for (int i = 0; i < 129; ++i) deep += "[";
  for (int i = 0; i < 129; ++i) deep += "]";
  // Syntax, encoding and schema problems are mixed on purpose, as the caller must see no
  // difference. The form feed row fails because JSON counts only space, tab, CR and LF as white
  // space.
  const std::string cases[] = {
      R"({"name":"a","port":1}{"name":"b","port":2})",
      "\xEF\xBB\xBF{\"name\":\"a\",\"port\":1}",
      R"({"name":"a","name":"b","port":1})",
      R"({"name":"a","port":"1"})",
      R"({"name":"a"})",
      "{\"name\":\"\xff\",\"port\":1}",
      R"({"name":"a","port":1} x)",
      "{\"name\":\"a\",\"port\":1}\f",
      deep,
      "",
  };
  int i = 0;
  for (const auto& body : cases) {
    const auto path = dir.write("c" + std::to_string(i++) + ".json", body);
    auto r = read_config_from<Sample>({"srv", "--config", path}, kSample);
    ASSERT_FALSE(r.has_value()) << body;
    EXPECT_EQ(r.error().kind(), ConfigError::Kind::Invalid) << body;
    EXPECT_EQ(r.error().display(), "invalid service configuration") << body;
  }
}

TEST(ReadConfig, MissingOptionComesBeforeTheFile) {
  // No path is given, so the failure must be of kind Args and not a file error.
  auto r = read_config_from<Sample>({"srv"}, kSample);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::Args);
  EXPECT_NE(r.error().display().find("--config <FILE>"), std::string::npos);
}

}  // namespace
}  // namespace qor::process
