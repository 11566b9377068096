/*
 * Covers the model configuration handed to an agent and the cipher that seals data for one scope
 * and generation. The configuration tests keep two stages apart: the reader checks the JSON shape,
 * and validate then checks names and values. The cipher tests build associated data from a Scope
 * and a generation, and opening succeeds only with the same key, the same associated data and
 * unchanged bytes. Expected errors are fixed sentences, so a change of wording breaks these tests.
 */
#include "agent/core/launch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace qor::agent::launch {
namespace {

// One sentence serves each env failure below, so the message does not tell which name or value was
// refused.
constexpr std::string_view kInvalid = "invalid private model configuration";

// Turns two hex digits at a time into one byte. An odd last digit is dropped without notice, so
// the literals must have an even length.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// The 32 characters are the 32 key bytes themselves and are not decoded as hex. The default lets
// tests build separate ciphers that share a key.
CredentialCipher cipher(std::string key = "0123456789abcdef0123456789abcdef") {
  return CredentialCipher::create(transport::Secret(std::move(key))).value();
}

TEST(LaunchConfig, ValidationTable) {
  struct Case {
    LaunchConfig config;
    std::string_view message;
  };
  // The cases hold string_views, so this string needs a name and must outlive the table.
  const std::string identity =
      "credential version must be nonempty, at most 512 bytes and contain no control characters";
  // The env may hold a subset of the four names, but not none, and no name outside them or in
  // another case. A value has 1 to 8192 bytes, may be blank, and may not contain NUL. The version
  // is checked first: the rows with a bad version and an empty env report the version.
  const Case cases[] = {
      {{"v1", {{"API_BASE", "b"}, {"API_KEY", "k"}, {"MODEL_NAME", "m"}, {"MODEL_PROVIDER", "p"}}},
       ""},
      {{"v1", {}}, kInvalid},
      {{"v1", {{"api_key", "k"}}}, kInvalid},
      {{"v1",
        {{"API_BASE", "b"},
         {"API_KEY", "k"},
         {"MODEL_NAME", "m"},
         {"MODEL_PROVIDER", "p"},
         {"OTHER", "o"}}},
       kInvalid},
      {{"v1", {{"API_KEY", std::string(8192, 'k')}}}, ""},
      {{"v1", {{"API_KEY", std::string(8193, 'k')}}}, kInvalid},
      {{"v1", {{"API_KEY", ""}}}, kInvalid},
      {{"v1", {{"API_KEY", "   "}}}, ""},
      {{"v1", {{"API_KEY", std::string("a\0b", 3)}}}, kInvalid},
      {{"", {}}, identity},
      {{"  ", {{"API_KEY", "k"}}}, identity},
      {{std::string(513, 'v'), {}}, identity},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto got = cases[i].config.validate();
    // Success is mapped to an empty string, so valid and invalid rows share one comparison.
    EXPECT_EQ(got ? std::string() : got.error(), cases[i].message) << "case " << i;
  }
  auto escaped = read_launch_config(R"({"credential_version":"v","env":{"API_KEY":"a\u0000b"}})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->validate().error(), kInvalid);
}

TEST(LaunchConfig, TextFormAndReader) {
  auto c = read_launch_config(
      R"({"env":{"MODEL_PROVIDER":"p","API_KEY":"k1","MODEL_NAME":"m","API_BASE":"b","API_KEY":"k2"},"credential_version":"v1"})");
  ASSERT_TRUE(c) << c.error().display();
  // Inside env the last of two equal names wins, so k2 replaces k1. A repeated struct member such
  // as credential_version is refused instead, as the bad list shows.
  EXPECT_EQ(c->env.at("API_KEY"), "k2");
  // Names in env come out sorted whatever order they were read in, so equal configurations give
  // equal text.
  EXPECT_EQ(
      c->to_text(),
      R"({"credential_version":"v1","env":{"API_BASE":"b","API_KEY":"k2","MODEL_NAME":"m","MODEL_PROVIDER":"p"}})");
  EXPECT_EQ(read_launch_config(c->to_text()).value(), *c);
  const std::string_view bad[] = {
      R"({"credential_version":"v1"})",
      R"({"credential_version":"v1","env":{},"extra":1})",
      R"({"credential_version":"v1","credential_version":"v1","env":{}})",
      R"({"credential_version":null,"env":{}})",
      R"({"credential_version":"v1","env":null})",
      R"({"credential_version":"v1","env":{"API_KEY":null}})",
      R"(["v1"])",
      R"(["v1",{},1])",
  };
  for (auto text : bad) EXPECT_FALSE(read_launch_config(text)) << text;
  EXPECT_TRUE(read_launch_config(R"(["v1",{"API_KEY":"k"}])"));
  EXPECT_NE(
      read_launch_config(R"(["v1"])").error().message().find("struct LaunchConfig with 2 elements"),
      std::string::npos);
}

TEST(CredentialCipher, AssociatedDataIsTheScopeAndGenerationInDeclaredOrder) {
  // Sealing and opening must produce the same bytes here, so member order and spacing are part of
  // the stored format. Changing either would make existing sealed values fail to open.
  EXPECT_EQ(associated_data(Scope{"t", "a", "1", "b"}, "G"),
            R"([{"tenant":"t","template":"a","version":"1","binding_id":"b"},"G"])");
  // Quotes and line breaks are escaped, which keeps the scope's text from running into the
  // generation.
  EXPECT_EQ(associated_data(Scope{"t\"", "a", "1", "b"}, "G\n"),
            R"([{"tenant":"t\"","template":"a","version":"1","binding_id":"b"},"G\n"])");
}

// Sealed forms made with the nonce "nonce-012345": opening them pins the
// layout (nonce, ciphertext, tag), the key's use and the associated data;
// SealAndOpen shows that seal writes what open reads.
TEST(CredentialCipher, KnownAnswer) {
  const auto c = cipher();
  const auto ad =
      associated_data(Scope{"t", "a", "1", "b"}, "00000000-0000-4000-8000-000000000000");
  const std::string plaintext = R"({"credential_version":"v1","env":{"API_KEY":"sk-test"}})";
  // The sealed form is 83 bytes: 12 of nonce, 55 of ciphertext, as long as the plaintext, and 16
  // of tag.
  const std::string sealed = unhex(
      "6e6f6e63652d3031323334350073e62ca3bb6ae54893ad47d4dee165437f6695547143d5ea139053cd"
      "5abdee2d058874de07302c8c881ac1e04fbe639cf1109e414083c5c97c659da476063e462902cc08b7"
      "d8");
  EXPECT_EQ(c.open(ad, sealed).value(), plaintext);
  // The associated data is not stored in the sealed form. The caller has to supply it again, and
  // an empty one does not match.
  EXPECT_FALSE(c.open("", sealed));
  // With an empty plaintext and empty associated data just the nonce and the tag remain, 28 bytes.
  const std::string empty = unhex("6e6f6e63652d30313233343570fc94fcbf4b646d446f9f13dc9f1bfc");
  EXPECT_EQ(c.open("", empty).value(), "");
  EXPECT_FALSE(c.open(ad, empty));
}

TEST(CredentialCipher, SealAndOpen) {
  const auto c = cipher();
  const std::string ad = associated_data(Scope{"t", "a", "1", "b"}, "G");
  auto empty = c.seal(ad, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(c.open(ad, *empty).value(), "");

  const std::string plaintext = "secret model key";
  auto one = c.seal(ad, plaintext).value();
  auto two = c.seal(ad, plaintext).value();
  EXPECT_EQ(one.size(), plaintext.size() + 28);
  // Each seal call takes a new nonce, so equal plaintexts give different bytes. Sealed forms
  // therefore cannot be compared to find out whether the contents are equal.
  EXPECT_NE(one, two);
  EXPECT_EQ(c.open(ad, one).value(), plaintext);
  EXPECT_EQ(c.open(ad, two).value(), plaintext);
}

TEST(CredentialCipher, AnyChangeFailsToOpen) {
  const auto c = cipher();
  const std::string ad = associated_data(Scope{"t", "a", "1", "b"}, "G");
  const auto sealed = c.seal(ad, "plaintext").value();
  // Nine plaintext bytes plus 28 give 37 positions, so the loop reaches the nonce, the ciphertext
  // and the tag. The error is the same for each.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(c.open(ad, changed).error(), "credential decryption failed") << "byte " << i;
  }
  for (std::size_t i = 0; i < ad.size(); ++i) {
    auto other = ad;
    // XOR with a nonzero value is certain to change the byte, so no round compares the original
    // with itself.
    other[i] = static_cast<char>(other[i] ^ 0x20);
    EXPECT_EQ(c.open(other, sealed).error(), "credential decryption failed") << "ad byte " << i;
  }
  // Another datum: the same scope with another generation.
  EXPECT_EQ(c.open(associated_data(Scope{"t", "a", "1", "b"}, "H"), sealed).error(),
            "credential decryption failed");
  EXPECT_EQ(cipher("fedcba9876543210fedcba9876543210").open(ad, sealed).error(),
            "credential decryption failed");
  // Length is checked before decryption. 27 bytes cannot hold a nonce and a tag and get their own
  // message, while 28 bytes of x are long enough and fail at authentication.
  EXPECT_EQ(c.open(ad, sealed.substr(0, 27)).error(), "invalid encrypted credential");
  EXPECT_EQ(c.open(ad, "").error(), "invalid encrypted credential");
  EXPECT_EQ(c.open(ad, std::string(28, 'x')).error(), "credential decryption failed");
  // The cipher stays usable after failures.
  EXPECT_EQ(c.open(ad, sealed).value(), "plaintext");
}

TEST(CredentialCipher, KeyMaterialStaysInASecret) {
  EXPECT_EQ(CredentialCipher::create(transport::Secret(std::string(31, 'k'))).error(),
            "invalid credential key");
  EXPECT_EQ(CredentialCipher::create(transport::Secret(std::string(33, 'k'))).error(),
            "invalid credential key");
  const transport::Secret key("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(fmt::format("{}", key), "[redacted]");
  // No failure text carries key bytes.
  const auto c = cipher();
  // The two inputs take the two failure paths: 5 bytes are too short, and 40 bytes fail to
  // decrypt. The searched text is half of the key, which repeats it, so a leak of either half
  // would be found.
  for (const auto& message :
       {c.open("", "short").error(), c.open("", std::string(40, 'x')).error()}) {
    EXPECT_EQ(message.find("0123456789abcdef"), std::string::npos);
  }
}

}  // namespace
}  // namespace qor::agent::launch
