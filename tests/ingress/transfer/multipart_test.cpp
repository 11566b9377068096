// The upload's multipart reader: boundary extraction and the body splitter,
// with its limits (files, parts, header block, field size), the separator
// rule, and nested, oversized, truncated and invalid-UTF-8 bodies.

#include "ingress/transfer/multipart.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qor::ingress::transfer {
namespace {

constexpr std::string_view kB = "XyZ";

struct Part {
  std::string headers;  // header block without the blank line
  std::string content;
};

Part field(std::string name, std::string value) {
  return {"Content-Disposition: form-data; name=\"" + name + "\"", std::move(value)};
}
Part file(std::string filename, std::string content) {
  return {"Content-Disposition: form-data; name=\"file\"; filename=\"" + filename +
              "\"\r\nContent-Type: application/octet-stream",
          std::move(content)};
}

std::string body(const std::vector<Part>& parts, std::string_view b = kB,
                 std::string_view tail = "\r\n") {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + std::string(b) + "\r\n" + p.headers + "\r\n\r\n" + p.content + "\r\n";
  }
  out += "--" + std::string(b) + "--" + std::string(tail);
  return out;
}

TEST(Boundary, Table) {
  const std::string b70(70, 'b');
  const std::string b71(71, 'b');
  const struct {
    std::string content_type;
    std::optional<std::string> expected;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data; charset=utf-8; BoUnDaRy=abc", "abc"},
      {"multipart/form-data; boundary=\"abc\"", "abc"},
      {"  multipart/form-data ;boundary = abc ", "abc"},
      {"multipart/form-data; boundary=" + b70, b70},
      {"multipart/form-data; boundary=" + b71, std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"a b\"", std::nullopt},
      {"multipart/form-data; boundary=a\"b", std::nullopt},
      {"multipart/form-data; boundary=\"ab", std::nullopt},
      {"multipart/form-data; boundary=ab\"", std::nullopt},
      {"multipart/form-data; boundary=ab\xC3\xA9", std::nullopt},
      // The first boundary decides even when a later one would be valid.
      {"multipart/form-data; boundary=\"a b\"; boundary=ok", std::nullopt},
      {"multipart/form-data; noboundary; boundary=ok", "ok"},
      {"multipart/form-data", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(boundary(c.content_type), c.expected) << c.content_type;
  }
}

TEST(ParseForm, AcceptsFilesAndFields) {
  const auto b = body({field("dir", "  a/b \t"),
                       file("x.txt", "hello"),
                       field("user_id", "   "),
                       field("agent_type", "coder"),
                       field("session_id", "s1"),
                       field("session_id", "s2"),
                       field("other", "ignored"),
                       file("y.bin", ""),
                       {"content-disposition: FORM-DATA; NAME=file", "no name"},
                       {"Content-Disposition: form-data; name=\"File\"; filename=\"z\"", "skip"}});
  const auto form = parse_form(b, kB);
  ASSERT_TRUE(form) << form.error();
  ASSERT_EQ(form->files.size(), 3u);
  EXPECT_EQ(form->files[0].filename, "x.txt");
  EXPECT_EQ(form->files[0].data, "hello");
  EXPECT_EQ(form->files[1].filename, "y.bin");
  EXPECT_EQ(form->files[1].data, "");
  EXPECT_EQ(form->files[2].filename, "upload.bin");
  EXPECT_EQ(form->files[2].data, "no name");
  EXPECT_EQ(form->directory, "a/b");
  EXPECT_EQ(form->user_id, "");
  EXPECT_EQ(form->agent_type, "coder");
  // Views into the body, not copies.
  EXPECT_GE(form->files[0].data.data(), b.data());
  EXPECT_LT(form->files[0].data.data(), b.data() + b.size());
}

TEST(ParseForm, SeparatorInsideContentIsContent) {
  const std::string tricky = "a\r\n--XyZb\r\n--XyZ-x\r\n--XyZ-";
  const auto b = body({file("f", tricky)});
  const auto form = parse_form(b, kB);
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->files[0].data, tricky);
  // The separator at the very end without two bytes after it does not count.
  EXPECT_EQ(parse_form("--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\nx\r\n--XyZ", kB)
                .error(),
            kInvalidMultipart);
}

TEST(ParseForm, Limits) {
  const auto files = [](std::size_t n) {
    std::vector<Part> parts;
    for (std::size_t i = 0; i < n; ++i) parts.push_back(file("f" + std::to_string(i), "x"));
    return parts;
  };
  auto twenty = parse_form(body(files(20)), kB);
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->files.size(), 20u);
  EXPECT_EQ(parse_form(body(files(21)), kB).error(), kTooManyFiles);

  auto parts = files(1);
  for (int i = 0; i < 31; ++i) parts.push_back(field("x" + std::to_string(i), "v"));
  EXPECT_TRUE(parse_form(body(parts), kB));  // 32 parts, the last final
  parts.push_back(field("x32", "v"));
  EXPECT_EQ(parse_form(body(parts), kB).error(), kInvalidMultipart);

  // Header blocks of 8192 and 8193 bytes (padded with an ignored header).
  const std::string disposition = "Content-Disposition: form-data; name=\"file\"\r\nX-Pad: ";
  const auto padded = [&](std::size_t total) {
    return Part{disposition + std::string(total - disposition.size(), 'p'), "data"};
  };
  EXPECT_EQ(padded(8192).headers.size(), 8192u);
  EXPECT_TRUE(parse_form(body({padded(8192)}), kB));
  EXPECT_EQ(parse_form(body({padded(8193)}), kB).error(), kInvalidMultipart);

  EXPECT_TRUE(parse_form(body({file("f", "x"), field("user_id", std::string(4096, 'u'))}), kB));
  EXPECT_EQ(
      parse_form(body({file("f", "x"), field("user_id", std::string(4097, 'u'))}), kB).error(),
      kInvalidMultipart);
}

TEST(ParseForm, Refusals) {
  const std::string ok = body({file("f", "x")});
  const struct {
    std::string name;
    std::string body;
    std::string_view code;
  } cases[] = {
      {"preamble", "junk\r\n" + ok, kInvalidMultipart},
      {"epilogue", ok + "x", kInvalidMultipart},
      {"epilogue two CRLF", ok + "\r\n", kInvalidMultipart},
      {"no final CRLF", body({file("f", "x")}, kB, ""), {}},
      {"no disposition", body({{"Content-Type: text/plain", "x"}}), kInvalidMultipart},
      {"attachment", body({{"Content-Disposition: attachment; name=file", "x"}}),
       kInvalidMultipart},
      {"no name", body({{"Content-Disposition: form-data; filename=a", "x"}}), kInvalidMultipart},
      {"only fields", body({field("dir", "a")}), kMissingFile},
      {"two dirs", body({file("f", "x"), field("dir", "a"), field("dir", "b")}), kInvalidMultipart},
      {"two agent types",
       body({file("f", "x"), field("agent_type", "a"), field("agent_type", "a")}),
       kInvalidMultipart},
      {"field not UTF-8", body({file("f", "x"), field("dir", "\xFF")}), kInvalidMultipart},
      {"header not UTF-8", body({{"Content-Disposition: form-data; name=file; x=\xC0", "x"}}),
       kInvalidMultipart},
      {"empty body", "", kInvalidMultipart},
      {"opening only", "--XyZ\r\n", kInvalidMultipart},
      {"other boundary", body({file("f", "x")}, "Other"), kInvalidMultipart},
  };
  for (const auto& c : cases) {
    const auto form = parse_form(c.body, kB);
    if (c.code.empty()) {
      EXPECT_TRUE(form) << c.name;
    } else {
      ASSERT_FALSE(form) << c.name;
      EXPECT_EQ(form.error(), c.code) << c.name;
    }
  }
}

TEST(ParseForm, TruncatedAtEveryLength) {
  // Every proper prefix of a valid body is refused without reading past it.
  const std::string full = body({field("dir", "d"), file("a.txt", "content\r\n--XyZ-inside")});
  ASSERT_TRUE(parse_form(full, kB));
  for (std::size_t n = 0; n + 2 < full.size(); ++n) {
    const std::string prefix = full.substr(0, n);
    const auto form = parse_form(prefix, kB);
    EXPECT_FALSE(form) << n;
  }
}

TEST(ParseForm, NestedAndOversizedInput) {
  // A part whose content is itself a multipart body with the same boundary
  // ends at the first separator: the nested parts become parts of the outer
  // body, and a thousand of them exceed the part limit.
  std::string nested;
  for (int i = 0; i < 1000; ++i) nested += body({file("inner", "x")}, kB, "\r\n");
  EXPECT_EQ(
      parse_form("--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\n" + nested, kB).error(),
      kInvalidMultipart);
  // A nested body under another boundary is content.
  const std::string inner = body({file("inner", "x")}, "Inner");
  // Named: the parsed form holds views into the body.
  const std::string outer = body({file("outer", inner)});
  auto form = parse_form(outer, kB);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->files[0].data, inner);

  // A 64 MiB header block with no blank line is refused (looking no further
  // than the limit), and a large file is a view.
  std::string huge = "--XyZ\r\nContent-Disposition: form-data; name=file";
  huge.append(64u << 20, 'h');
  EXPECT_EQ(parse_form(huge, kB).error(), kInvalidMultipart);
  const std::string big(8u << 20, 'z');
  form = parse_form(body({file("big", big)}), kB);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->files[0].data.size(), big.size());
}

}  // namespace
}  // namespace qor::ingress::transfer
