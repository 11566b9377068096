// The environment-free checks of an upload: safe file names, the client's
// directory, and the JSON answers.

#include "ingress/transfer/upload_form.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ingress/transfer/download_config.hpp"

namespace qor::ingress::transfer {
namespace {

TEST(SafeFilename, Table) {
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"report.txt", "report.txt"},
      {"C:\\Users\\me\\notes.md", "notes.md"},
      {"dir/sub/a.b.c", "a.b.c"},
      {"  name. . ..", "name"},
      {"\xE2\x80\x83spaced\xE2\x80\x83", "spaced"},  // Unicode white space
      {"Mixed.Case", "Mixed.Case"},
      {std::string(180, 'n'), std::string(180, 'n')},
      {std::string(181, 'n'), std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {"tool.EXE", std::nullopt},
      {"lib.so", std::nullopt},
      {"data.bin", std::nullopt},
      {"x.Component", std::nullopt},
      {"exe", "exe"},  // no dot: no extension
      {"a:b", std::nullopt},
      {"a?b", std::nullopt},
      {"a\"b", std::nullopt},
      {"a\x01"
       "b",
       std::nullopt},
      {"a\xC2\x85"
       "b",
       std::nullopt},                            // U+0085
      {"evil\xE2\x80\xAEtxt.sh", std::nullopt},  // right-to-left override
      {"a\xE2\x81\xA6"
       "b",
       std::nullopt},  // U+2066
      {"upload.bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_filename(c.in), c.out) << c.in;
}

TEST(RelativeDirectory, Table) {
  const struct {
    std::string in;
    bool ok;
  } cases[] = {
      {"", true},
      {"a/b", true},
      {"a", true},
      {"/a", false},
      {"a\\b", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"..", false},
      {"a\tb", false},
      {"a\xC2\x9F"
       "b",
       false},
      {std::string(180, 's') + "/x", true},
      {std::string(181, 's'), false},
      {std::string(1024, 'a').replace(100, 1, "/"), false},  // 923-byte segment
  };
  for (const auto& c : cases) {
    const auto got = relative_directory(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.in);
    }
  }
  std::string long_ok;
  while (long_ok.size() < 1020) long_ok += "abc/";
  long_ok += "abcd";
  EXPECT_EQ(long_ok.size(), 1024u);
  EXPECT_TRUE(relative_directory(long_ok));
  EXPECT_FALSE(relative_directory(long_ok + "e"));
}

TEST(UploadAnswers, JsonForms) {
  const auto e = error(413, "PAYLOAD_TOO_LARGE");
  EXPECT_EQ(e.status, 413u);
  EXPECT_EQ(e.body, R"({"code":"PAYLOAD_TOO_LARGE","error":"PAYLOAD_TOO_LARGE"})");
  EXPECT_EQ(e.header("content-type"), "application/json");
  EXPECT_EQ(e.header("cache-control"), "no-store");
  EXPECT_EQ(upload_media_type("a.png"), "image/png");
  EXPECT_EQ(upload_media_type(".png"), "application/octet-stream");
  EXPECT_EQ(upload_media_type("noext"), "application/octet-stream");
  EXPECT_EQ(upload_media_type("a.zzz"), "application/octet-stream");
}

agent::TemplateVersion template_with(std::map<std::string, std::string> env) {
  agent::TemplateVersion t;
  t.name = "coder";
  t.version = "v1";
  t.image = "registry.local/coder:1";
  t.isolation_runtime = "runc";
  t.resources.cpu_millis = 100;
  t.resources.memory_mib = 64;
  t.env = std::move(env);
  return t;
}

TEST(DownloadConfig, FromTemplate) {
  auto config = DownloadConfig::from_template(template_with(
      {{"VORNIXBRUME_WORKSPACE", "/"}, {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", " /srv/assets/ "}}));
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(config->workspace, "/");
  EXPECT_EQ(config->asset_root, "/srv/assets");
  EXPECT_EQ(std::get<SecretFile>(config->secret).path, "/config/.file_download_secret");

  config = DownloadConfig::from_template(template_with({{"VORNIXBRUME_WORKSPACE", "/home/agent/"},
                                                        {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", "/a"},
                                                        {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", ""}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(std::get<SecretFile>(config->secret).path, "/home/agent/config/.file_download_secret");

  config = DownloadConfig::from_template(
      template_with({{"VORNIXBRUME_WORKSPACE", "/w"},
                     {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", "/a"},
                     {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", std::string(32, 's')}}));
  ASSERT_TRUE(config);
  EXPECT_EQ(std::get<transport::Secret>(config->secret).expose(), std::string(32, 's'));

  // The file an upload may not overwrite exists only for a file-based secret.
  EXPECT_EQ(template_secret_file(template_with({}), "/w"), "/w/config/.file_download_secret");
  EXPECT_EQ(template_secret_file(template_with({{"VORNIXBRUME_FILE_DOWNLOAD_SECRET", ""}}), "/"),
            "/config/.file_download_secret");
  EXPECT_EQ(template_secret_file(
                template_with({{"VORNIXBRUME_FILE_DOWNLOAD_SECRET", std::string(32, 's')}}), "/w"),
            std::nullopt);

  const struct {
    std::map<std::string, std::string> env;
    std::string message;
  } failures[] = {
      {{{"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", "/a"}}, "template env requires VORNIXBRUME_WORKSPACE"},
      {{{"VORNIXBRUME_WORKSPACE", " /w"}, {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", "/a"}},
       "VORNIXBRUME_WORKSPACE requires an absolute Environment directory without parent traversal"},
      {{{"VORNIXBRUME_WORKSPACE", "/w"}}, "template env requires VORNIXBRUME_DOWNLOAD_ASSET_ROOT"},
      {{{"VORNIXBRUME_WORKSPACE", "/w"}, {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", "/a/../b"}},
       "VORNIXBRUME_DOWNLOAD_ASSET_ROOT requires an absolute Environment directory without parent "
       "traversal"},
      {{{"VORNIXBRUME_WORKSPACE", "/w"},
        {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", "/a"},
        {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", std::string(31, 's')}},
       "VORNIXBRUME_FILE_DOWNLOAD_SECRET requires at least 32 characters"},
  };
  for (const auto& f : failures) {
    const auto got = DownloadConfig::from_template(template_with(f.env));
    ASSERT_FALSE(got) << f.message;
    EXPECT_EQ(got.error().kind(), agent::ErrorKind::Invalid);
    EXPECT_EQ(got.error().message(), f.message);
  }
}

}  // namespace
}  // namespace qor::ingress::transfer
