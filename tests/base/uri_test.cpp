#include "base/uri.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::base {
namespace {

std::string opt_text(const std::optional<std::string>& v) { return v ? *v : std::string("-"); }

// An authority's parts as "userinfo|user|password|host|address|ipv6|port",
// with "-" for an absent part, or "!" when it does not parse.
std::string authority_summary(const UriAuthority& a) {
  return opt_text(a.userinfo) + "|" + a.user + "|" + opt_text(a.password) + "|" + a.host + "|" +
         a.host_address + "|" + (a.ipv6 ? "6" : "-") + "|" + opt_text(a.port);
}

std::string uri_summary(std::string_view input) {
  auto uri = parse_uri(input);
  if (!uri) return "!";
  return uri->scheme + "|" +
         (uri->authority ? authority_summary(*uri->authority) : "no-authority") + "|" + uri->path +
         "|" + opt_text(uri->query) + "|" + opt_text(uri->fragment);
}

TEST(UriTest, AbsoluteUriTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Kept as written: scheme case, default ports, encoded path.
      {"HTTP://Example.TEST:80/a%20b", "HTTP|-||-|Example.TEST|Example.TEST|-|80|/a%20b|-|-"},
      {"https://h", "https|-||-|h|h|-|-||-|-"},
      {"https://h:/", "https|-||-|h|h|-||/|-|-"},
      // IPv6: brackets on the host, the compressed address without them.
      {"http://[::0001]:4318/v1", "http|-||-|[::0001]|::1|6|4318|/v1|-|-"},
      {"http://[2001:DB8::1]", "http|-||-|[2001:DB8::1]|2001:db8::1|6|-||-|-"},
      // User information: the user and password decoded, the userinfo not.
      {"redis://us%40er:p%3Ass@h:6379/2", "redis|us%40er:p%3Ass|us@er|p:ss|h|h|-|6379|/2|-|-"},
      {"redis://:secret@h", "redis|:secret||secret|h|h|-|-||-|-"},
      {"redis://user@h", "redis|user|user|-|h|h|-|-||-|-"},
      // Query and fragment, present but empty is not absent.
      {"https://h/p?#", "https|-||-|h|h|-|-|/p||"},
      {"https://h/p?a=1&b#f", "https|-||-|h|h|-|-|/p|a=1&b|f"},
      // No authority.
      {"unix:/tmp/redis.sock?db=1", "unix|no-authority|/tmp/redis.sock|db=1|-"},
      {"redis+unix:///tmp/s", "redis+unix|-||-|||-|-|/tmp/s|-|-"},
      // A host that starts with a dotted IPv4 address and goes on is a
      // name, kept as written; a whole IPv4 address is an address.
      {"http://10.0.0.1.nip.io:8080/x", "http|-||-|10.0.0.1.nip.io|10.0.0.1.nip.io|-|8080|/x|-|-"},
      {"http://1.2.3.4.5/", "http|-||-|1.2.3.4.5|1.2.3.4.5|-|-|/|-|-"},
      {"foo://1.2.3.4.5/", "foo|-||-|1.2.3.4.5|1.2.3.4.5|-|-|/|-|-"},
      {"redis://u:p@1.2.3.45x.%41:6379?db=1",
       "redis|u:p|u|p|1.2.3.45x.%41|1.2.3.45x.A|-|6379||db=1|-"},
      {"http://1.2.3.4.5", "http|-||-|1.2.3.4.5|1.2.3.4.5|-|-||-|-"},
      {"http://1.2.3.4/", "http|-||-|1.2.3.4|1.2.3.4|-|-|/|-|-"},
      {"http://1.2.3.256/", "http|-||-|1.2.3.256|1.2.3.256|-|-|/|-|-"},
      // Not absolute URIs, or not URIs at all.
      // A scheme and a path: "host:port" is an absolute URI.
      {"host:port:80", "host|no-authority|port:80|-|-"},
      {"//h/p", "!"},
      {"/path", "!"},
      {"", "!"},
      {"http://[::1", "!"},
      {"http://h p/", "!"},
      {"http://h/%zz", "!"},
      // After an authority the path is empty or starts with "/": no port
      // "8" followed by a path "x/".
      {"http://a@b@c/", "!"},
      {"http://h:8x/", "!"},
      {"redis://h:6379x", "!"},
      {"http://1.2.3.4.5:8x/", "!"},
      {"http://1.2.3.4.5 x/", "!"},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_summary(c.input), c.expected) << c.input;
}

TEST(UriTest, AuthorityTableAndPortNumbers) {
  struct Case {
    std::string input;
    std::string expected;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"example.test", "-||-|example.test|example.test|-|-", std::nullopt},
      {"example.test:8443", "-||-|example.test|example.test|-|8443", 8443},
      {"h:", "-||-|h|h|-|", std::nullopt},
      {"h:000080", "-||-|h|h|-|000080", 80},
      {"h:65535", "-||-|h|h|-|65535", 65535},
      {"h:65536", "-||-|h|h|-|65536", std::nullopt},
      {"h:99999999999999999999", "-||-|h|h|-|99999999999999999999", std::nullopt},
      {"[::1]:0", "-||-|[::1]|::1|6|0", 0},
      {"u:p@10.0.0.1:5", "u:p|u|p|10.0.0.1|10.0.0.1|-|5", 5},
      {"i-123:22", "-||-|i-123|i-123|-|22", 22},
      {"10.0.0.1.nip.io:8080", "-||-|10.0.0.1.nip.io|10.0.0.1.nip.io|-|8080", 8080},
      {"u@1.2.3.4.5", "u|u|-|1.2.3.4.5|1.2.3.4.5|-|-", std::nullopt},
      {"1.2.3.4", "-||-|1.2.3.4|1.2.3.4|-|-", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_authority(c.input);
    ASSERT_TRUE(got) << c.input;
    EXPECT_EQ(authority_summary(*got), c.expected) << c.input;
    EXPECT_EQ(got->port_number(), c.port) << c.input;
    EXPECT_EQ(got->text, c.input);
  }
  for (const std::string bad : {"h/p", "[::1", "a b", "h:x", "a@b@c", "[::1]x", "1.2.3.4.5:x",
                                "1.2.3.4.5/p", "1.2.3.4 5"}) {
    EXPECT_FALSE(parse_authority(bad)) << bad;
  }
}

TEST(UriTest, OriginFormAndAbsoluteWithoutFragment) {
  EXPECT_TRUE(is_origin_form("/"));
  EXPECT_TRUE(is_origin_form("/a/b?c=d&e"));
  EXPECT_FALSE(is_origin_form("a/b"));
  EXPECT_FALSE(is_origin_form("/a#f"));
  EXPECT_FALSE(is_origin_form("/a b"));
  EXPECT_FALSE(is_origin_form(""));
  EXPECT_TRUE(parse_absolute_uri("http://h/v1/traces?x=1"));
  EXPECT_FALSE(parse_absolute_uri("http://h/v1#f"));
  const auto named = parse_absolute_uri("http://10.0.0.1.nip.io:4318/v1/traces");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->authority->host, "10.0.0.1.nip.io");
  EXPECT_EQ(named->authority->text, "10.0.0.1.nip.io:4318");
  EXPECT_EQ(named->path, "/v1/traces");
  EXPECT_FALSE(parse_absolute_uri("http://10.0.0.1.nip.io/v1#f"));
}

// Absolute-form targets cut into views: the scheme must be one, the
// authority ends at the first "/", "?" or "#", and nothing is checked
// beyond that.
TEST(UriTest, AbsoluteFormSplitTable) {
  struct Case {
    std::string input;
    std::string expected;  // "scheme|authority|rest", or "!" when not absolute form
  };
  const std::vector<Case> cases = {
      {"http://h/a?b#c", "http|h|/a?b#c"},
      {"HTTPS://u@h:8443", "HTTPS|u@h:8443|"},
      {"http://h?q/x", "http|h|?q/x"},
      {"http://h#f/x", "http|h|#f/x"},
      {"http://", "http||"},
      {"http:///p", "http||/p"},
      {"web+x.y-z://h/", "web+x.y-z|h|/"},
      {"a1://h:x:y/p", "a1|h:x:y|/p"},
      {"http://a b/%zz", "http|a b|/%zz"},
      // Not a scheme, or no "://".
      {"", "!"},
      {"/p://x", "!"},
      {"://h/p", "!"},
      {"1http://h/", "!"},
      {"ht tp://h/", "!"},
      {"h:80", "!"},
      {"http:/h", "!"},
      {"*", "!"},
  };
  for (const auto& c : cases) {
    const auto form = split_absolute_form(c.input);
    const std::string got = form ? std::string(form->scheme) + "|" + std::string(form->authority) +
                                       "|" + std::string(form->rest)
                                 : "!";
    EXPECT_EQ(got, c.expected) << c.input;
    // The parts are views of the input, in order and without gaps.
    if (form) {
      EXPECT_EQ(form->scheme.data(), c.input.data());
      EXPECT_EQ(form->authority.data(), c.input.data() + form->scheme.size() + 3);
      EXPECT_EQ(form->scheme.size() + 3 + form->authority.size() + form->rest.size(),
                c.input.size());
    }
  }
}

// Oversized and truncated input: every prefix of a full URI either parses or
// fails cleanly, and a megabyte host or path does not stop the reader.
TEST(UriTest, OversizedAndTruncatedInput) {
  const std::string full = "https://us:pw@[2001:db8::7]:8443/a/b%20c?q=1&r#frag";
  for (std::size_t n = 0; n <= full.size(); ++n) {
    (void)parse_uri(full.substr(0, n));
    (void)parse_authority(full.substr(0, n));
    (void)is_origin_form(full.substr(0, n));
    const auto form = split_absolute_form(full.substr(0, n));
    EXPECT_EQ(form.has_value(), n >= 8) << n;
  }
  const std::string host(1 << 20, 'a');
  auto wide = parse_uri("http://" + host + "/x");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->authority->host.size(), host.size());
  const std::string path = "/" + std::string(1 << 20, 'p');
  EXPECT_TRUE(is_origin_form(path));
  EXPECT_FALSE(parse_authority("h:" + std::string(1 << 20, '9'))->port_number());
  const std::string long_target = "http://" + host + path;
  const auto long_form = split_absolute_form(long_target);
  ASSERT_TRUE(long_form);
  EXPECT_EQ(long_form->authority.size(), host.size());
  EXPECT_EQ(long_form->rest.size(), path.size());
  EXPECT_FALSE(split_absolute_form(std::string(1 << 20, 'h') + ":/"));
}

}  // namespace
}  // namespace qor::base
