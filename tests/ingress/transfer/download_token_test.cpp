// Signed download tokens, checked against an independent signer: Python's
// hmac and base64 modules sign every token of the table, so the format
// (URL-safe padded Base64, lowercase hex HMAC-SHA256 over the encoded
// payload) is pinned by something other than this code.

#include "ingress/transfer/download_token.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ingress/transfer/signer.hpp"

namespace qor::ingress::transfer {
namespace {

using Kind = TokenError::Kind;

// Dereferences the result without checking it, so the secret passed in must be one from_config
// accepts. The default is the secret that table rows are signed with unless they name another.
DownloadVerifier verifier(const std::string& secret = kSecret) {
  return *DownloadVerifier::from_config(transport::Secret(secret), std::nullopt);
}

// 64 digits is the length of a SHA-256 digest in hex. The "sha256:" prefix is left out here, so
// each use has to add it where the claim needs it.
const std::string kDigest = std::string(64, 'a');
const std::string kAssetId = "0123456789abcdef0123456789abcdef";

// Splices `extra` in as raw JSON just before the closing brace, so it must be empty or begin with
// a comma: `,"exp":100` gives `..."size":5,"exp":100}`. No expiry is set here, which lets one row
// test its absence.
std::string asset_claims(const std::string& extra) {
  return R"({"kind":"verified_asset_v1","path":"/assets/f.bin","sid":"s","asset_id":")" + kAssetId +
         R"(","digest":"sha256:)" + kDigest + R"(","size":5)" + extra + "}";
}

TEST(DownloadToken, TableAgainstIndependentSigner) {
  // Rows fill these members by position, so a new member belongs at the end or every row has to
  // change. Failure rows stop after `error` and leave the rest at their defaults.
  struct Case {
    std::string name;
    Signed token;
    double now = 1000;
    // Empty means the caller names no session, and the token's sid is then accepted as it is.
    std::optional<std::string> session;
    // Success: the path and name; failure: the error.
    std::optional<TokenError> error;
    std::string path;
    std::string file_name;
    // Empty on a successful row means that the token never expires.
    std::optional<double> expiry;
  };
  const TokenError invalid_encoding = TokenError::invalid("encoding");
  // A token may omit its expiry only when it holds a non-empty sid and path, with at most
  // download_http_base beside them. Plain tokens compare whole seconds: with exp 100, a clock of
  // 100.9 still passes and 101.0 does not. Verified assets compare exactly, so 100.5 is already
  // too late for 100. A null kind counts as plain, yet a null purpose is refused. The short asset
  // ID row also has a bad digest, which pins that the asset ID is reported first.
  std::vector<Case> cases = {
      {"plain with expiry",
       {.claims = R"({"path":"/w//a/./b.txt","sid":"s","exp":2000})"},
       1000,
       {},
       {},
       "/w/a/b.txt",
       "b.txt",
       2000},
      {"path and sid only never expire",
       {.claims = R"({"path":"/a/c","sid":"s"})"},
       1e12,
       {},
       {},
       "/a/c",
       "c",
       {}},
      {"download_http_base third member",
       {.claims = R"({"path":"/a","sid":"s","download_http_base":"h"})"},
       1000,
       {},
       {},
       "/a",
       "a",
       {}},
      {"other third member",
       {.claims = R"({"path":"/a","sid":"s","x":"y"})"},
       1000,
       {},
       TokenError::invalid("expiry required")},
      {"empty sid without expiry",
       {.claims = R"({"path":"/a","sid":""})"},
       1000,
       {},
       TokenError::invalid("expiry required")},
      {"purpose null",
       {.claims = R"({"purpose":null,"path":"/a","sid":"s","exp":2000})"},
       1000,
       {},
       TokenError::invalid("unsupported purpose")},
      {"kind null is plain",
       {.claims = R"({"kind":null,"path":"/a/x","sid":"s","exp":2000})"},
       1000,
       {},
       {},
       "/a/x",
       "x",
       2000},
      {"unknown kind",
       {.claims = R"({"kind":"v2","path":"/a","sid":"s","exp":2000})"},
       1000,
       {},
       TokenError::invalid("unsupported kind")},
      {"relative path",
       {.claims = R"({"path":"a/b","sid":"s","exp":2000})"},
       1000,
       {},
       TokenError::invalid("absolute file path required")},
      {"parent traversal",
       {.claims = R"({"path":"/a/../b","sid":"s","exp":2000})"},
       1000,
       {},
       TokenError::invalid("absolute file path required")},
      {"path not a string",
       {.claims = R"({"path":5,"sid":"s","exp":2000})"},
       1000,
       {},
       TokenError::invalid("required string claim")},
      {"no sid",
       {.claims = R"({"path":"/a","exp":2000})"},
       1000,
       {},
       TokenError::invalid("required string claim")},
      {"bad expiry",
       {.claims = R"({"path":"/a","sid":"s","exp":"soon"})"},
       1000,
       {},
       TokenError::invalid("expiry")},
      {"negative expiry",
       {.claims = R"({"path":"/a","sid":"s","exp":-1})"},
       1000,
       {},
       TokenError::invalid("expiry")},
      {"plain whole seconds: valid",
       {.claims = R"({"path":"/a","sid":"s","exp":100})"},
       100.9,
       {},
       {},
       "/a",
       "a",
       100},
      {"plain whole seconds: expired",
       {.claims = R"({"path":"/a","sid":"s","exp":100})"},
       101.0,
       {},
       TokenError{Kind::Expired, {}}},
      {"session matches trimmed",
       {.claims = R"({"path":"/a","sid":" s ","exp":2000})"},
       1000,
       "s\t",
       {},
       "/a",
       "a",
       2000},
      {"session mismatch",
       {.claims = R"({"path":"/a","sid":"s","exp":2000})"},
       1000,
       "t",
       TokenError{Kind::Session, {}}},
      {"blank session is not compared",
       {.claims = R"({"path":"/a","sid":"s","exp":2000})"},
       1000,
       "  ",
       {},
       "/a",
       "a",
       2000},
      {"unpadded payload",
       {.mode = "nopad", .claims = R"({"path":"/a","sid":"s","exp":2000})"},
       1000,
       {},
       invalid_encoding},
      {"uppercase tag",
       {.mode = "upper", .claims = R"({"path":"/a","sid":"s","exp":2000})"},
       1000,
       {},
       TokenError{Kind::Signature, {}}},
      {"other secret",
       {.secret = kSecret + "x", .claims = R"({"path":"/a","sid":"s"})"},
       1000,
       {},
       TokenError{Kind::Signature, {}}},
      {"not JSON", {.claims = R"({"path":)"}, 1000, {}, TokenError::invalid("JSON")},
      {"array", {.claims = R"(["path"])"}, 1000, {}, TokenError::invalid("object required")},
      {"too deep",
       {.claims = std::string(200, '[') + std::string(200, ']')},
       1000,
       {},
       TokenError::invalid("JSON")},
      {"verified asset",
       {.claims = asset_claims(R"(,"exp":100.25,"name":"reports/2024/")")},
       99,
       {},
       {},
       "/assets/f.bin",
       "2024",
       100.25},
      {"verified asset expires exactly",
       {.claims = asset_claims(R"(,"exp":100)")},
       100.5,
       {},
       TokenError{Kind::Expired, {}}},
      {"verified name slash",
       {.claims = asset_claims(R"(,"exp":100,"name":"/")")},
       1,
       {},
       {},
       "/assets/f.bin",
       "download",
       100},
      {"verified without expiry",
       {.claims = asset_claims("")},
       1,
       {},
       TokenError::invalid("expiry required")},
      {"size 5.0",
       {.claims = R"({"kind":"verified_asset_v1","path":"/assets/f","sid":"s","asset_id":")" +
                  kAssetId + R"(","digest":")" + kDigest + R"(","size":5.0,"exp":9})"},
       1,
       {},
       TokenError::invalid("size")},
      {"size -1",
       {.claims = R"({"kind":"verified_asset_v1","path":"/assets/f","sid":"s","asset_id":")" +
                  kAssetId + R"(","digest":")" + kDigest + R"(","size":-1,"exp":9})"},
       1,
       {},
       TokenError::invalid("size")},
      {"short asset id",
       {.claims =
            R"({"kind":"verified_asset_v1","path":"/a/f","sid":"s","asset_id":"abc","digest":"x","size":1,"exp":9})"},
       1,
       {},
       TokenError::invalid("asset ID")},
      {"bad digest",
       {.claims = R"({"kind":"verified_asset_v1","path":"/a/f","sid":"s","asset_id":")" + kAssetId +
                  R"(","digest":"md5:00","size":1,"exp":9})"},
       1,
       {},
       TokenError::invalid("digest")},
  };
  // All tokens are signed in one batch. Results are matched to rows by index below, so entries
  // must keep the order of `cases`.
  std::vector<Signed> entries;
  for (const auto& c : cases) entries.push_back(c.token);
  const auto tokens = sign(entries);
  const auto v = verifier();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto got = v.verify(tokens[i], c.session, c.now);
    // The expected error decides which half of the row counts: path, name and expiry are compared
    // only when no error is expected.
    if (c.error) {
      // The ASSERT leaves the test on an unexpected success, so the next line reads error() only
      // from a failed result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": " << got.error().display();
    } else {
      // The message after an ASSERT is evaluated only when it fails, so calling error() here does
      // not touch a successful result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(got->path, c.path) << c.name;
      EXPECT_EQ(got->name, c.file_name) << c.name;
      EXPECT_EQ(got->expiry, c.expiry) << c.name;
    }
  }
}

// The asset ID and digest arrive with spaces around them and in upper or mixed case. Both must
// come out trimmed and in lower case, because the registration is later found and compared by
// these values.
TEST(DownloadToken, AssetClaimsAreNormalised) {
  const auto tokens = sign(
      {{.claims =
            R"({"kind":"verified_asset_v1","path":"/assets/f.bin","sid":"s","asset_id":" 0123456789ABCDEF0123456789abcdef ","digest":" SHA256:)" +
            std::string(64, 'F') + R"( ","size":7,"exp":50})"}});
  const auto got = verifier().verify(tokens[0], std::nullopt, 1);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_TRUE(got->asset);
  EXPECT_EQ(got->asset->asset_id, kAssetId);
  EXPECT_EQ(got->asset->digest, "sha256:" + std::string(64, 'f'));
  EXPECT_EQ(got->asset->size, 7u);
  // Without a name claim a verified asset is called "download", not "f.bin" after its path. A
  // plain token takes its name from the path instead.
  EXPECT_EQ(got->name, "download");
}

// The token is valid in all but length, so TooLarge can come only from the size limit. The claims
// are padded to 12240 bytes, a multiple of 3, which Base64 turns into 12240 / 3 * 4 = 16320
// characters with no "=" padding.
TEST(DownloadToken, SizeLimitComesFirst) {
  // 16320 payload characters + "." + 64 = 16385 bytes, correctly signed.
  const std::string pad(12240 - std::string(R"({"path":"/a","sid":"s","exp":9,"p":""})").size(),
                        'p');
  const auto tokens = sign({{.claims = R"({"path":"/a","sid":"s","exp":9,"p":")" + pad + "\"}"}});
  // Guards the arithmetic above: if the claims template changes without the pad, the token would
  // no longer be exactly one byte over the limit.
  ASSERT_EQ(tokens[0].size(), 16385u);
  EXPECT_EQ(verifier().verify(tokens[0], std::nullopt, 1).error(),
            (TokenError{Kind::TooLarge, {}}));
  // 16384 bytes are examined: here the tag no longer matches.
  EXPECT_EQ(verifier().verify(tokens[0].substr(1), std::nullopt, 1).error(),
            (TokenError{Kind::Signature, {}}));
  // Shapes that cannot hold a tag: no dot, then 63 and 65 characters after it. The last has 32 + 1
  // + 31 = 64 characters after its first dot but only 31 after its second, so it fails whichever
  // dot is taken as the separator. All are reported as a signature failure, not as an encoding
  // error.
  const struct {
    std::string token;
  } malformed[] = {{"no-dot"},
                   {"a." + std::string(63, 'a')},
                   {"a." + std::string(65, 'a')},
                   {"a." + std::string(32, 'a') + "." + std::string(31, 'a')}};
  for (const auto& m : malformed) {
    EXPECT_EQ(verifier().verify(m.token, std::nullopt, 1).error(),
              (TokenError{Kind::Signature, {}}))
        << m.token;
  }
}

TEST(DownloadToken, Secrets) {
  const auto from_inline = [](std::string s) {
    return DownloadVerifier::from_config(transport::Secret(std::move(s)), std::nullopt);
  };
  // The file's content is passed in beside its path, so the test needs no such file on disk.
  // nullopt stands for content that is not available.
  const auto from_file = [](std::optional<std::string_view> bytes) {
    return DownloadVerifier::from_config(SecretFile{"/w/config/.file_download_secret"}, bytes);
  };
  // One short of the accepted minimum for one-byte characters.
  EXPECT_EQ(from_inline(std::string(31, 'k')).error(), (TokenError{Kind::Secret, {}}));
  std::string multibyte;
  // Each round adds one two-byte UTF-8 character, so the secret ends up as 32 characters in 64
  // bytes.
  for (int i = 0; i < 32; ++i) multibyte += "\xC3\xA9";
  EXPECT_TRUE(from_inline(multibyte));
  // One byte over 64 KiB. Too long a secret has its own error kind, apart from one that is too
  // short or unreadable.
  EXPECT_EQ(from_inline(std::string(65537, 'k')).error(), (TokenError{Kind::TooLarge, {}}));
  EXPECT_EQ(from_file(std::nullopt).error(), (TokenError{Kind::Secret, {}}));
  EXPECT_EQ(from_file(std::string(70000, 'k')).error(), (TokenError{Kind::TooLarge, {}}));
  // At 41 bytes the length is fine. It is refused because the byte 0xFF never occurs in valid
  // UTF-8.
  EXPECT_EQ(from_file("\xFF" + std::string(40, 'k')).error(), (TokenError{Kind::Secret, {}}));
  // 32 bytes as stored but 31 after trimming: the minimum applies to the trimmed text, so a
  // trailing newline cannot make up the length.
  EXPECT_EQ(from_file(std::string(31, 'k') + "\n").error(), (TokenError{Kind::Secret, {}}));

  // A file's text is trimmed: a token signed with the trimmed secret passes.
  const auto tokens = sign({{.claims = R"({"path":"/a","sid":"s"})"}});
  // The argument is a view of a temporary string that is gone after this statement, so the verify
  // call below also requires that the verifier does not still point into it.
  const auto file_verifier = from_file("  " + kSecret + "\n");
  ASSERT_TRUE(file_verifier);
  EXPECT_TRUE(file_verifier->verify(tokens[0], std::nullopt, 1));
}

// Builds a download directly, without a token. Its asset ID, digest, size and expiry agree with
// the defaults of registration(), so a test can change one side and know which difference caused
// the refusal.
SignedDownload asset_download(std::string path = "/assets/f.bin") {
  return SignedDownload{
      .expiry = 100.5,
      .path = std::move(path),
      .sid = "s",
      .name = "f.bin",
      .asset = Asset{
          .asset_id = kAssetId, .digest = "sha256:" + kDigest, .size = 5, .expires_at = 100.5}};
}

// `expires` and `size` go into the JSON unquoted, so they must be number text such as "100.50001"
// or "-5". The extra member "other" shows that unknown members are accepted.
std::string registration(std::string state = "committed", std::string expires = "100.5",
                         std::string size = "5") {
  return R"({"state":")" + state + R"(","asset_id":")" + kAssetId +
         R"(","sealed_path":"/assets/f.bin","expires_at":)" + expires + R"(,"size_bytes":)" + size +
         R"(,"content_digest":"sha256:)" + kDigest + R"(","other":1})";
}

TEST(DownloadToken, RegistrationAndFileCheck) {
  const auto d = asset_download();
  // The registration sits beside the asset, named after the asset ID and not after the file. The
  // directory is normalised first, so a trailing or doubled slash gives the same path.
  EXPECT_EQ(d.registration_path("/assets/").value(), "/assets/" + kAssetId + ".json");
  EXPECT_EQ(d.registration_path("//assets/./").value(), "/assets/" + kAssetId + ".json");
  const auto registration_error = TokenError{Kind::Registration, {}};
  EXPECT_EQ(d.registration_path("/other").error(), registration_error);
  EXPECT_EQ(d.registration_path("relative").error(), registration_error);
  // The asset must lie directly in the directory: one level further down is refused, as is a file
  // name that starts with a dot.
  EXPECT_EQ(asset_download("/assets/sub/f.bin").registration_path("/assets").error(),
            registration_error);
  EXPECT_EQ(asset_download("/assets/.hidden").registration_path("/assets").error(),
            registration_error);
  // With the root as directory the result must have one leading slash, not two.
  EXPECT_EQ(asset_download("/f.bin").registration_path("/").value(), "/" + kAssetId + ".json");
  SignedDownload plain{.expiry = {}, .path = "/w/a", .sid = "s", .name = "a", .asset = {}};
  // A plain download has no registration. That is a success holding an empty optional, so callers
  // must tell it apart from an error.
  EXPECT_EQ(plain.registration_path("/assets").value(), std::nullopt);

  const auto ok = d.check_file("/assets", registration(), 100, 5, true);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_TRUE(ok->verified);
  EXPECT_EQ(ok->size, 5u);
  // "staged" is accepted as well as "committed"; the "deleted" row below shows that other states
  // can be refused.
  EXPECT_TRUE(d.check_file("/assets", registration("staged"), 100, 5, true));

  // The size is checked in two places with different errors: a registration that disagrees with
  // the token gives Registration, a file that disagrees gives File. The 65537 spaces are not JSON
  // either, yet give TooLarge, so length is checked before parsing. An expiry off by 0.00001 is
  // already a mismatch.
  const struct {
    std::string name;
    std::optional<std::string> registration;
    double now;
    std::uint64_t size;
    bool regular;
    TokenError error;
  } failures[] = {
      {"expired", registration(), 100.6, 5, true, {Kind::Expired, {}}},
      {"not regular", registration(), 1, 5, false, {Kind::File, {}}},
      {"no registration", std::nullopt, 1, 5, true, registration_error},
      {"deleted", registration("deleted"), 1, 5, true, registration_error},
      {"expiry differs", registration("committed", "100.50001"), 1, 5, true, registration_error},
      {"size differs", registration("committed", "100.5", "6"), 1, 5, true, registration_error},
      {"size negative", registration("committed", "100.5", "-5"), 1, 5, true, registration_error},
      {"not JSON", "{", 1, 5, true, registration_error},
      {"not an object", "[1]", 1, 5, true, registration_error},
      {"too large", std::string(65537, ' '), 1, 5, true, {Kind::TooLarge, {}}},
      {"file size differs", registration(), 1, 6, true, {Kind::File, {}}},
      {"bad now", registration(), -1, 5, true, TokenError::invalid("invalid current time")},
  };
  for (const auto& f : failures) {
    const auto got = d.check_file("/assets", f.registration, f.now, f.size, f.regular);
    ASSERT_FALSE(got) << f.name;
    EXPECT_EQ(got.error(), f.error) << f.name << ": " << got.error().display();
  }
  // With no asset there is nothing to compare, so the missing registration is accepted, the size
  // of 42 is taken from the file, and the result is marked as not verified.
  const auto plain_ok = plain.check_file("/assets", std::nullopt, 1, 42, true);
  ASSERT_TRUE(plain_ok);
  EXPECT_FALSE(plain_ok->verified);
  EXPECT_EQ(plain_ok->size, 42u);
}

TEST(DownloadToken, SmallFunctions) {
  EXPECT_EQ(absolute_directory("/a//b/./c/", "X").value(), "/a/b/c");
  EXPECT_EQ(absolute_directory("/", "X").value(), "/");
  // The second argument is only the setting's name for the message. A missing value and a
  // malformed one get different messages.
  EXPECT_EQ(absolute_directory(std::nullopt, "X").error().message(), "template env requires X");
  // The list type is spelled out because the elements mix literals and a string_view. The last one
  // needs its explicit length of 4: without it the view would stop at the NUL and become "/a", a
  // valid directory. Surrounding spaces are not trimmed, so " /a" is refused.
  for (const std::string_view bad : std::initializer_list<std::string_view>{
           "", "a/b", " /a", "/a/../b", "/..", std::string_view("/a\0b", 4)}) {
    const auto got = absolute_directory(bad, "X");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "X requires an absolute Environment directory without parent traversal");
    EXPECT_EQ(got.error().kind(), agent::ErrorKind::Invalid);
  }
  // Trailing slashes are skipped before the last component is taken. When nothing is left, as for
  // "/", the fallback is "download".
  EXPECT_EQ(basename("reports/2024/"), "2024");
  EXPECT_EQ(basename("/"), "download");
  EXPECT_EQ(basename("a"), "a");
  // The length of 3 is that of the trimmed text: " AbC " has five characters and still passes.
  EXPECT_EQ(normalized_hex(" AbC ", 3), "abc");
  EXPECT_EQ(normalized_hex("abg", 3), std::nullopt);
  // Only Invalid errors carry a detail after the colon; an expired token has a fixed text.
  EXPECT_EQ((TokenError{Kind::Expired, {}}).display(), "download authorization expired");
  EXPECT_EQ(TokenError::invalid("encoding").display(), "invalid download token: encoding");
}

}  // namespace
}  // namespace qor::ingress::transfer
