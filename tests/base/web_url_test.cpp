#include "base/web_url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::base {
namespace {

// Each URL's parsed parts as "scheme|user|password|host|port|path|query|fragment",
// with "-" for an absent part, or "!" and the error text.
std::string summary(std::string_view input) {
  auto url = parse_web_url(input);
  if (!url) return "!" + url.error();
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  // A password that is absent and one that is empty are the same: none.
  return url->scheme + "|" + url->username + "|" + url->password.value_or("") + "|" +
         opt(url->host) + "|" + (url->port ? std::to_string(*url->port) : "-") + "|" + url->path +
         "|" + opt(url->query) + "|" + opt(url->fragment);
}

TEST(WebUrlTest, NormalisationTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Scheme and host in lower case; default ports dropped, others kept.
      {"HTTPS://Example.COM:443/a/B", "https|||example.com|-|/a/B|-|-"},
      {"http://example.com:80", "http|||example.com|-||-|-"},
      {"http://example.com:8080/", "http|||example.com|8080|/|-|-"},
      {"https://example.com:80/", "https|||example.com|80|/|-|-"},
      {"wss://h:443/ws", "wss|||h|-|/ws|-|-"},
      {"ws://h:80", "ws|||h|-||-|-"},
      {"ftp://h:21/f", "ftp|||h|-|/f|-|-"},
      {"https://h:0443", "https|||h|-||-|-"},
      {"https://h:", "https|||h|-||-|-"},
      // User information, query and fragment.
      {"https://u:p@h/p?q=1#f", "https|u|p|h|-|/p|q=1|f"},
      {"https://u@h", "https|u||h|-||-|-"},
      {"https://:p@h", "https||p|h|-||-|-"},
      {"https://u:@h", "https|u||h|-||-|-"},
      {"https://h/?", "https|||h|-|/||-"},
      {"https://h/#", "https|||h|-|/|-|"},
      {"https://h/a#b?c", "https|||h|-|/a|-|b?c"},
      {"https://h?x", "https|||h|-||x|-"},
      // Special schemes take backslashes and any run of slashes.
      {"https:\\\\h\\p", "https|||h|-|/p|-|-"},
      {"https://h\\a\\b?c\\d", "https|||h|-|/a/b|c/d|-"},
      {"https:h/p", "https|||h|-|/p|-|-"},
      {"https:///h/p", "https|||h|-|/p|-|-"},
      // User information ends at the last "@"; the earlier ones are encoded.
      {"https://a@b@h/", "https|a%40b||h|-|/|-|-"},
      {"https://u:p:q@h/", "https|u|p:q|h|-|/|-|-"},
      // A name may start like an IPv4 address.
      {"http://1.2.3.4.example/", "http|||1.2.3.4.example|-|/|-|-"},
      {"http://10.0.0.1.nip.io:8080/x", "http|||10.0.0.1.nip.io|8080|/x|-|-"},
      {"HTTPS://U@10.0.0.1.NIP.io/", "https|U||10.0.0.1.nip.io|-|/|-|-"},
      // Tabs and newlines go; surrounding blanks and controls are trimmed.
      {" \t\x01https://h\n.example/\r\n ", "https|||h.example|-|/|-|-"},
      {"ht\ttps://h/", "https|||h|-|/|-|-"},
      // IPv4 in its number forms.
      {"http://127.0.0.1/", "http|||127.0.0.1|-|/|-|-"},
      {"http://0x7f.1/", "http|||127.0.0.1|-|/|-|-"},
      {"http://2130706433/", "http|||127.0.0.1|-|/|-|-"},
      {"http://0177.0.0.1/", "http|||127.0.0.1|-|/|-|-"},
      {"http://127.1/", "http|||127.0.0.1|-|/|-|-"},
      {"http://0x7F000001/", "http|||127.0.0.1|-|/|-|-"},
      {"http://1.2.3.4./", "http|||1.2.3.4|-|/|-|-"},
      {"http://1.2.3.4/", "http|||1.2.3.4|-|/|-|-"},
      {"http://1.2.3.256/", "!invalid IPv4 address"},
      {"http://256.0.0.1/", "!invalid IPv4 address"},
      {"http://1.2.3.4.5/", "!invalid IPv4 address"},
      {"http://1.2.3.08/", "!invalid IPv4 address"},
      {"http://4294967296/", "!invalid IPv4 address"},
      {"http://1.2.3.x/", "http|||1.2.3.x|-|/|-|-"},
      // IPv6 written compressed, in brackets.
      {"http://[::1]:8080/", "http|||[::1]|8080|/|-|-"},
      {"http://[0:0:0:0:0:0:0:1]/", "http|||[::1]|-|/|-|-"},
      {"http://[ABCD::1]/", "http|||[abcd::1]|-|/|-|-"},
      {"http://[1:2]/", "!invalid IPv6 address"},
      {"http://[::1/", "!invalid IPv6 address"},
      // International names in their Punycode form.
      {"https://b\xC3\xBC"
       "cher.example/",
       "https|||xn--bcher-kva.example|-|/|-|-"},
      {"https://B\xC3\x9C"
       "CHER.example/",
       "https|||xn--bcher-kva.example|-|/|-|-"},
      {"https://m\xC3\xBCnchen\xE3\x80\x82"
       "de/",
       "https|||xn--mnchen-3ya.de|-|/|-|-"},
      {"https://\xE4\xBE\x8B\xE3\x81\x88.\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88/",
       "https|||xn--r8jz45g.xn--zckzah|-|/|-|-"},
      {"https://stra\xC3\x9F"
       "e.de/",
       "https|||xn--strae-oqa.de|-|/|-|-"},
      {"https://\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.rf/",
       "https|||xn--e1afmkfd.rf|-|/|-|-"},
      {"https://"
       "\xCE\xA0\xCE\x91\xCE\xA1\xCE\x86\xCE\x94\xCE\x95\xCE\x99\xCE\x93\xCE\x9C\xCE\x91.gr/",
       "https|||xn--hxajbheg2az3al.gr|-|/|-|-"},
      {"https://%C3%BC.de/", "https|||xn--tda.de|-|/|-|-"},
      {"https://\xEF\xBC\xA5\xEF\xBD\x98.com/", "https|||ex.com|-|/|-|-"},
      {"https://ex%41mple.com/", "https|||example.com|-|/|-|-"},
      {"https://\xC3\x28.de/", "!invalid international domain name"},
      {"https://%FF.de/", "!invalid international domain name"},
      // Hosts of other schemes are kept as written; file URLs may have none.
      {"foo://Host.Example/x", "foo|||Host.Example|-|/x|-|-"},
      {"foo://1.2.3.4.5/", "foo|||1.2.3.4.5|-|/|-|-"},
      {"foo://1.2.3.4/", "foo|||1.2.3.4|-|/|-|-"},
      {"foo:bar?q", "foo|||-|-|bar|q|-"},
      {"file:///etc/passwd",
       "file|||"
       "|-|/etc/passwd|-|-"},
      {"mailto:a@b", "mailto|||-|-|a@b|-|-"},
      // Failures.
      {"", "!relative URL without a base"},
      {"/admin", "!relative URL without a base"},
      {"//h/x", "!relative URL without a base"},
      {"1http://h", "!relative URL without a base"},
      {"https://", "!empty host"},
      {"https://u@/", "!empty host"},
      {"https://h:x/", "!invalid port number"},
      {"https://h:65536/", "!invalid port number"},
      {"https://a b/", "!invalid domain character"},
      {"https://a%20b/", "!invalid domain character"},
      {"https://a<b/", "!invalid domain character"},
      {"https://a^b/", "!invalid domain character"},
      {"https://a[b/", "!invalid domain character"},
      {"https://%zz/", "!invalid domain character"},
      {"foo://a b/", "!invalid domain character"},
      {"http://1.2.3.4.5 x/", "!invalid domain character"},
      {"foo://1.2.3.4.5:8x/", "!invalid port number"},
      {"https://h:1:2/", "!invalid port number"},
      {"https://h:8%30/", "!invalid port number"},
      {"http://[v1.x]/", "!invalid IPv6 address"},
      {"http://[::1]x/", "!invalid IPv6 address"},
      {"http://[::1]:x/", "!invalid port number"},
      {"http://[::g]:80/", "!invalid IPv6 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.input), c.expected) << c.input;
}

TEST(WebUrlTest, OversizedAndHostileInput) {
  // A long host and a long path parse without trouble.
  const std::string host(100000, 'a');
  EXPECT_EQ(parse_web_url("https://" + host + "/x")->host, host);
  const std::string path = "/" + std::string(1 << 20, 'p');
  EXPECT_EQ(parse_web_url("https://h" + path)->path, path);
  // A huge port and a long international label fail or parse; neither overflows.
  EXPECT_EQ(parse_web_url("https://h:" + std::string(1000, '9')).error(), "invalid port number");
  std::string label;
  for (int i = 0; i < 20000; ++i) label += "\xC3\xBC";
  auto wide = parse_web_url("https://" + label + ".de/");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->host->rfind("xn--", 0), 0u);
  // A truncated UTF-8 sequence at the end of the host.
  EXPECT_FALSE(parse_web_url("https://ab\xC3/"));
  // Every prefix of a URL either parses or fails cleanly.
  const std::string full =
      "https://u:p@b\xC3\xBC"
      "cher.example:8443/a?b#c";
  for (std::size_t n = 0; n <= full.size(); ++n) (void)parse_web_url(full.substr(0, n));
}

}  // namespace
}  // namespace qor::base
