// Reads, metadata and writes of environment files through the exec daemon,
// over the development plane's HTTP/2 relay to the test exec daemon.

#include <gmock/gmock.h>

#include <regex>
#include <thread>

#include "testing/timeout/factor.hpp"
#include "tests/ingress/files/files_fixture.hpp"

namespace qor::ingress::files::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Accepts lower-case hexadecimal only, with the version digit 4 opening the third group and one of
// 8, 9, a or b opening the fourth. regex_match must cover the whole string, so an id with anything
// before or after it fails.
bool uuid_v4(const std::string& text) {
  static const std::regex pattern(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

// The fixed headers of every request, in order; "x-trace-id" is returned.
std::string expect_fixed_headers(const Headers& headers, std::size_t body_size,
                                 const std::string& range = "") {
  // A ranged request carries one more header, "range", after the six fixed ones. EXPECT_EQ doesn't
  // leave the function, so the return below is what keeps a short list from being indexed past its
  // end; the caller then gets an empty trace id.
  const std::size_t expected = range.empty() ? 6 : 7;
  EXPECT_EQ(headers.size(), expected);
  if (headers.size() != expected) return {};
  EXPECT_THAT(headers[0], Pair("host", "execd.internal"));
  EXPECT_THAT(headers[1], Pair("x-auth", std::string(kExecdToken)));
  EXPECT_EQ(headers[2].first, "x-trace-id");
  EXPECT_TRUE(uuid_v4(headers[2].second)) << headers[2].second;
  EXPECT_THAT(headers[3], Pair("connection", "keep-alive"));
  EXPECT_THAT(headers[4], Pair("content-type", "application/json"));
  // The length is expected even for a request without a body: a GET or a commit is checked with
  // body_size 0 and must send "content-length: 0".
  EXPECT_THAT(headers[5], Pair("content-length", std::to_string(body_size)));
  if (!range.empty()) {
    EXPECT_THAT(headers[6], Pair("range", range));
  }
  return headers[2].second;
}

// absolute_path drops "." segments and repeated or trailing slashes, and refuses instead of
// resolving "..": "/a/../b" is InvalidPath, not "/b". Relative and empty paths and paths with a
// NUL byte are refused too.
TEST(AbsolutePath, NormalisesAndRefuses) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // ".." is refused only as a whole segment, so "/.../x" and "/a/..b/c.." come back unchanged. The
  // NUL case passes its length of 4 explicitly; built from the bare literal, the string would end
  // at the NUL and become the valid path "/a".
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/..", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/a/./b//", "/a/b"},
      {"/", "/"},
      {"//.", "/"},
      {"/.../x", "/.../x"},
      {"/a/..b/c..", "/a/..b/c.."},
      {"/work/notes.txt", "/work/notes.txt"},
  };
  for (const auto& c : cases) {
    auto got = absolute_path(c.in);
    if (c.out) {
      // ASSERT, because the next line dereferences the result, which must hold a value.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), ReadError::InvalidPath) << c.in;
    }
  }
}

// Adds the route of "env-1" to the base fixture, so each test starts with one environment that the
// directory reports as running and the store can route to.
class FilesTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    // A fatal failure inside the base SetUp returns from that function only. Without this check
    // the environment would be created on a half-built fixture.
    if (HasFatalFailure()) return;
    create_environment("env-1");
  }
};

// Runs one handle through a plain read, two metadata calls and a ranged read, then compares what
// the daemon and the directory received. The four recorded requests are in call order, so seen[0]
// is the plain read and seen[3] the ranged one.
TEST_F(FilesTest, SendsTheExactRequestsAndReadsTheAnswers) {
  execd.put_file("/work/a b.txt", "hello, world");
  execd.put_directory("/work");
  Files f = files();

  // The path is normalised before it is encoded: "/work/./a b.txt" has to reach the daemon as
  // "%2Fwork%2Fa+b.txt", with the space as "+" and each slash escaped.
  auto content = await(f.read_file("/work/./a b.txt", 100));
  ASSERT_TRUE(content.has_value()) << debug_name(content.error());
  EXPECT_EQ(*content, "hello, world");

  auto info = await(f.metadata("/work//a b.txt"));
  ASSERT_TRUE(info.has_value()) << debug_name(info.error());
  // The first member tells whether the path is a regular file, the second is its size; "hello,
  // world" has 12 bytes.
  EXPECT_EQ(*info, (FileMetadata{true, 12}));
  auto dir = await(f.metadata("/work/"));
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, (FileMetadata{false, 0}));

  // Both ends of the range are inclusive and the third number is the file's total size. Bytes 7 to
  // 11 of "hello, world" are the five of "world", which exactly meets the limit of 5, and the
  // range goes out as "bytes=7-11".
  auto ranged = await(
      f.read("GET", "/download?path=%2Fwork%2Fa+b.txt&type=file", "", ByteRange{7, 11, 12}, 5));
  ASSERT_TRUE(ranged.has_value()) << debug_name(ranged.error());
  EXPECT_EQ(*ranged, "world");

  auto seen = execd.file_requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/download?path=%2Fwork%2Fa+b.txt&type=file");
  EXPECT_EQ(seen[0].body, "");
  const auto trace0 = expect_fixed_headers(seen[0].headers, 0);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/invoke");
  EXPECT_EQ(seen[1].body, R"({"action":"fs_get_info","args":{"path":"/work/a b.txt"}})");
  const auto trace1 = expect_fixed_headers(seen[1].headers, seen[1].body.size());
  EXPECT_EQ(seen[2].body, R"({"action":"fs_get_info","args":{"path":"/work"}})");
  expect_fixed_headers(seen[3].headers, 0, "bytes=7-11");
  EXPECT_NE(trace0, trace1);  // every exchange its own request id
  // The directory was asked once, for the first exchange only.
  auto asked = peer.seen();
  // ASSERT guards the indexing below. One question for four exchanges means that the handle keeps
  // its admission; the bearer key sent is the one configured for tenant-a.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "/api/instances?instance_id=env-1");
  EXPECT_EQ(asked[0].headers["authorization"], "Bearer directory-key-a");
}

// A body exactly as long as the limit is returned whole, and one byte more is TooLarge with no
// partial content. The limit itself is checked first: 65536 is accepted, while 0 and 65537 are
// InvalidLimit.
TEST_F(FilesTest, ReadLimitsAnswersAtExactlyTheLimit) {
  execd.put_file("/f/65536", std::string(65536, 'a'));
  execd.put_file("/f/65537", std::string(65537, 'b'));
  Files f = files();

  auto full = await(f.read_file("/f/65536", 65536));
  ASSERT_TRUE(full.has_value()) << debug_name(full.error());
  EXPECT_EQ(full->size(), 65536u);
  auto over = await(f.read_file("/f/65537", 65536));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), ReadError::TooLarge);

  // Counted after the two real reads, so that the comparison at the end shows that bad limits and
  // a bad path are refused locally, without a request to the daemon.
  const std::size_t before = execd.file_requests().size();
  for (std::size_t limit : {std::size_t{0}, std::size_t{65537}}) {
    auto refused = await(f.read_file("/f/65536", limit));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ReadError::InvalidLimit);
  }
  auto bad_path = await(f.read_file("/f/../etc/passwd", 10));
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error(), ReadError::InvalidPath);
  EXPECT_EQ(execd.file_requests().size(), before);  // nothing sent for any of them
}

// Every answer the daemon can give to a read, judged.
TEST_F(FilesTest, JudgesTheDaemonsAnswers) {
  struct Case {
    std::string name;
    std::string answer;  // raw bytes; the connection closes after them
    std::optional<ByteRange> range;
    std::size_t limit;
    std::expected<std::string, ReadError> expected;
  };
  // Bytes 10 to 14 are five bytes, so a matching answer has a 5-byte body and "content-range:
  // bytes 10-14/100". The cases vary one of these at a time: another total, no content-range, or
  // status 200 must each give Protocol.
  const ByteRange range{10, 14, 100};
  // 70000 bytes is over the 65536 limit used with it. It is sent once with a content-length and
  // once ended by the close, so the limit has to hold both for an announced size and for bytes
  // counted as they arrive.
  const std::string big(70000, 'x');
  // The expected errors follow an order of judgement. A cut or malformed answer is Protocol, a 404
  // is NotFound, and TooLarge is for a plain read whose body passes the limit. The oversized
  // ranged answer is Protocol instead. Bodies without a content-length are tried on both sides of
  // the limit: "abc" until close fits a limit of 3, and a chunk of 6 bytes breaks a limit of 5.
  const std::vector<Case> cases = {
      {"ranged 206", raw(206, "12345", "content-range: bytes 10-14/100\r\n"), range, 5, "12345"},
      {"wrong total", raw(206, "12345", "content-range: bytes 10-14/101\r\n"), range, 5,
       std::unexpected(ReadError::Protocol)},
      {"no content-range", raw(206, "12345"), range, 5, std::unexpected(ReadError::Protocol)},
      {"200 to a ranged read", raw(200, "12345"), range, 5, std::unexpected(ReadError::Protocol)},
      {"206 to a plain read", raw(206, "12345", "content-range: bytes 10-14/100\r\n"), std::nullopt,
       5, std::unexpected(ReadError::Protocol)},
      {"500", raw(500, "boom"), std::nullopt, 100, std::unexpected(ReadError::Protocol)},
      {"401", raw(401, ""), std::nullopt, 100, std::unexpected(ReadError::Protocol)},
      {"404", raw(404, "gone"), std::nullopt, 100, std::unexpected(ReadError::NotFound)},
      {"truncated body", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten..", std::nullopt,
       1000, std::unexpected(ReadError::Protocol)},
      {"truncated head", "HTTP/1.1 200 OK\r\ncontent-len", std::nullopt, 1000,
       std::unexpected(ReadError::Protocol)},
      {"nothing at all", "", std::nullopt, 1000, std::unexpected(ReadError::Protocol)},
      {"not HTTP", "SSH-2.0-hello\r\n\r\n", std::nullopt, 1000,
       std::unexpected(ReadError::Protocol)},
      {"announced over the limit", raw(200, big), std::nullopt, 65536,
       std::unexpected(ReadError::TooLarge)},
      {"announced over the limit, ranged", raw(206, big, "content-range: bytes 10-14/100\r\n"),
       range, 5, std::unexpected(ReadError::Protocol)},
      {"until close, over the limit", "HTTP/1.1 200 OK\r\n\r\n" + big, std::nullopt, 65536,
       std::unexpected(ReadError::TooLarge)},
      {"until close, within", "HTTP/1.1 200 OK\r\n\r\nabc", std::nullopt, 3, "abc"},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n6\r\nabcdef\r\n0\r\n\r\n",
       std::nullopt, 5, std::unexpected(ReadError::TooLarge)},
      {"chunked within",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", std::nullopt,
       5, "abc"},
      {"chunked, cut", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n3\r\nab", std::nullopt,
       5, std::unexpected(ReadError::Protocol)},
      {"head over 8 KiB", "HTTP/1.1 200 OK\r\nx-big: " + std::string(9000, 'h') + "\r\n\r\n",
       std::nullopt, 5, std::unexpected(ReadError::Protocol)},
  };
  // One handle serves all the cases, so they also show that a Protocol, NotFound or TooLarge
  // result doesn't spoil it: "chunked within" still succeeds after many failures.
  Files f = files();
  for (const auto& c : cases) {
    execd.script_answer(c.answer);
    // read takes the request target as it stands, so the same request can be judged with and
    // without a range; the file need not exist because the answer is scripted.
    auto got = await(f.read("GET", "/download?path=%2Fx&type=file", "", c.range, c.limit));
    EXPECT_EQ(got, c.expected) << c.name << ": "
                               << (got ? *got : std::string(debug_name(got.error())));
  }
}

// A metadata answer must be one JSON object with "error" present and null, a known type and an
// unsigned integer size. Anything else is Protocol, so a daemon that leaves out "error" is not
// taken to mean success.
TEST_F(FilesTest, JudgesMetadataAnswers) {
  struct Case {
    std::string body;
    std::expected<FileMetadata, ReadError> expected;
  };
  // Directories and symlinks both count as not a file, and unknown members such as "extra" are
  // ignored. The size covers the full unsigned 64-bit range, up to 18446744073709551615, while
  // 1.5, -1 and the string "1" are refused.
  const std::vector<Case> cases = {
      {R"({"error":null,"type":"dir","size":0})", FileMetadata{false, 0}},
      {R"({"error":null,"type":"symlink","size":3,"extra":1})", FileMetadata{false, 3}},
      {R"({"error":null,"type":"file","size":18446744073709551615})",
       FileMetadata{true, 18446744073709551615ull}},
      {R"({"error":"x","type":"file","size":1})", std::unexpected(ReadError::Protocol)},
      {R"({"type":"file","size":1})", std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"type":"file","size":1.5})", std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"type":"file","size":-1})", std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"type":"file","size":"1"})", std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"type":"socket","size":1})", std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"size":1})", std::unexpected(ReadError::Protocol)},
      {R"([{"error":null,"type":"file","size":1}])", std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"type":"file","size":1)", std::unexpected(ReadError::Protocol)},
      {"", std::unexpected(ReadError::Protocol)},
      // Nesting far beyond the reader's bound, within the answer limit.
      {std::string(60000, '['), std::unexpected(ReadError::Protocol)},
      {R"({"error":null,"type":"file","size":1,"x":)" + std::string(30000, '[') +
           std::string(30000, ']') + "}",
       std::unexpected(ReadError::Protocol)},
  };
  Files f = files();
  for (const auto& c : cases) {
    execd.script_answer(raw(200, c.body));
    auto got = await(f.metadata("/work/x"));
    EXPECT_EQ(got, c.expected) << c.body.substr(0, 80);
  }
  // One byte over 65536, so the size decides before the content does. The deeply nested bodies
  // above have about 60000 bytes and stay below that limit, which is why they end as Protocol and
  // not as TooLarge.
  execd.script_answer(raw(200, std::string(65537, ' ')));
  auto oversized = await(f.metadata("/work/x"));
  EXPECT_EQ(oversized, std::unexpected(ReadError::TooLarge));
}

// write_file first uploads the content under a fresh upload id and then commits that id with the
// total size. This test takes the id from the upload request and requires the same one in the
// commit.
TEST_F(FilesTest, WritesInTwoStepsAndChecksBoth) {
  Files f = files();
  std::string content(300000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, NUL included. Content that was cut at
  // a NUL or altered as text would not compare equal at the daemon.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  auto written = await(f.write_file("/work/./out dir/data.bin", content));
  ASSERT_TRUE(written.has_value()) << debug_name(written.error());
  EXPECT_EQ(*written, content.size());
  EXPECT_EQ(execd.file("/work/out dir/data.bin"), content);

  auto seen = execd.file_requests();
  ASSERT_EQ(seen.size(), 2u);
  // The target is a regex because the upload id differs from run to run. The rest is fixed, with
  // "?", "+" and "." escaped to stand for themselves; group 1 captures the 36 characters of the
  // id.
  const std::regex upload(
      "/upload\\?path=%2Fwork%2Fout\\+dir%2Fdata\\.bin&type=file&uploadId=([0-9a-f-]{36})&offset="
      "0");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(seen[0].target, m, upload)) << seen[0].target;
  // Copied into a string because the match points into seen[0].target, and seen is assigned anew
  // further down, while the id is still needed for the last comparison.
  const std::string id = m[1];
  EXPECT_TRUE(uuid_v4(id));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body.size(), content.size());
  const auto trace_upload = expect_fixed_headers(seen[0].headers, content.size());
  // The commit names the normalised path, the id of the upload and the number of bytes sent, so
  // the daemon can tell which upload is meant and whether it is complete. Its own body is empty.
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/upload/commit?path=%2Fwork%2Fout+dir%2Fdata.bin&uploadId=" + id +
                                "&totalSize=300000");
  const auto trace_commit = expect_fixed_headers(seen[1].headers, 0);
  EXPECT_NE(trace_upload, trace_commit);

  // Empty content: a body of length 0, committed with size 0.
  execd.clear_file_requests();
  auto empty = await(f.write_file("/work/empty", ""));
  ASSERT_TRUE(empty.has_value()) << debug_name(empty.error());
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(execd.file("/work/empty"), "");
  seen = execd.file_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[1].target.ends_with("&totalSize=0")) << seen[1].target;

  // Each call its own upload id.
  execd.clear_file_requests();
  ASSERT_TRUE(await(f.write_file("/work/empty", "x")).has_value());
  // The first write's id must not turn up again, not even for a later write through the same
  // handle.
  EXPECT_EQ(execd.file_requests()[0].target.find(id), std::string::npos);

  // Refused before anything is sent.
  execd.clear_file_requests();
  auto refused = await(f.write_file("/work/../etc/x", "x"));
  EXPECT_EQ(refused, std::unexpected(ReadError::InvalidPath));
  EXPECT_TRUE(execd.file_requests().empty());
}

// The answer to each step must echo the normalised path and the right byte count, and must say
// whether the file is committed. A contradiction in the upload answer has to stop the write before
// its second request.
TEST_F(FilesTest, AWriteTheDaemonContradictsIsNeverCommitted) {
  struct Case {
    std::string name;
    std::string upload;                 // the upload answer's body
    std::optional<std::string> commit;  // the commit answer's body, when one is expected
    std::expected<std::uint64_t, ReadError> expected;
  };
  // Agrees with the write under test: "/w/./f" normalises to "/w/f", and "abc" moves the offset to
  // 3. An upload alone must report committed as false; only the commit may report true.
  const std::string ok_upload = R"({"error":null,"path":"/w/f","offset":3,"committed":false})";
  const std::vector<Case> cases = {
      {"upload says committed", R"({"error":null,"path":"/w/f","offset":3,"committed":true})",
       std::nullopt, std::unexpected(ReadError::Protocol)},
      {"other offset", R"({"error":null,"path":"/w/f","offset":2,"committed":false})", std::nullopt,
       std::unexpected(ReadError::Protocol)},
      {"path not normalised", R"({"error":null,"path":"/w/./f","offset":3,"committed":false})",
       std::nullopt, std::unexpected(ReadError::Protocol)},
      {"upload error", R"({"error":"disk full","path":"/w/f","offset":3,"committed":false})",
       std::nullopt, std::unexpected(ReadError::Protocol)},
      {"upload not JSON", "ok", std::nullopt, std::unexpected(ReadError::Protocol)},
      {"commit says uncommitted", ok_upload,
       R"({"error":null,"path":"/w/f","bytes_written":3,"committed":false})",
       std::unexpected(ReadError::Protocol)},
      {"commit other size", ok_upload,
       R"({"error":null,"path":"/w/f","bytes_written":4,"committed":true})",
       std::unexpected(ReadError::Protocol)},
      {"commit without error member", ok_upload,
       R"({"path":"/w/f","bytes_written":3,"committed":true})",
       std::unexpected(ReadError::Protocol)},
      {"both fine", ok_upload, R"({"error":null,"path":"/w/f","bytes_written":3,"committed":true})",
       3u},
  };
  Files f = files();
  for (const auto& c : cases) {
    execd.clear_file_requests();
    // Scripted answers are used up in the order they are added, the upload's first. The commit's
    // is queued only where a commit is expected, so that no leftover answer reaches the next case.
    execd.script_answer(raw(200, c.upload));
    if (c.commit) execd.script_answer(raw(200, *c.commit));
    auto got = await(f.write_file("/w/./f", "abc"));
    EXPECT_EQ(got, c.expected) << c.name;
    const auto seen = execd.file_requests();
    // The request count is the real proof: a refused upload leaves one request, so no commit went
    // out. The returned error alone could not show this.
    ASSERT_EQ(seen.size(), c.commit ? 2u : 1u) << c.name;
    EXPECT_TRUE(seen[0].target.starts_with("/upload?")) << c.name;
    if (c.commit) {
      EXPECT_TRUE(seen[1].target.starts_with("/upload/commit?")) << c.name;
    }
  }
  // A failed upload request fails the write, uncommitted.
  execd.clear_file_requests();
  execd.script_answer(raw(500, "{}"));
  EXPECT_EQ(await(f.write_file("/w/f", "abc")), std::unexpected(ReadError::Protocol));
  EXPECT_EQ(execd.file_requests().size(), 1u);
}

TEST_F(FilesTest, AdmissionIsMadeOnceAndItsFailureKept) {
  directory_answers("env-1", 404);
  Files f = files();
  for (int i = 0; i < 3; ++i) {
    auto got = await(f.read_file("/x", 10));
    EXPECT_EQ(got, std::unexpected(ReadError::NotFound));
  }
  // Three reads and one directory question: the handle keeps the refusal and answers the later
  // reads from it. The daemon is never contacted.
  EXPECT_EQ(peer.seen().size(), 1u);
  EXPECT_TRUE(execd.file_requests().empty());

  // A directory that cannot tell: Runtime, kept the same way.
  directory_answers("env-1", 500);
  Files g = files();
  EXPECT_EQ(await(g.metadata("/x")), std::unexpected(ReadError::Runtime));
  EXPECT_EQ(await(g.write_file("/x", "y")), std::unexpected(ReadError::Runtime));
  // The count runs on from the first handle: one question for f and one for g. The failure that g
  // met in metadata also answers its write_file.
  EXPECT_EQ(peer.seen().size(), 2u);
}

TEST_F(FilesTest, RefusesBeforeAnyRequest) {
  // A tenant or environment of nothing but white space is refused when the handle is made, before
  // there is any exchange. The deadline of "now" plays no part in these two results.
  EXPECT_EQ(Files::make(file_ingress_of(*ingress), std::chrono::steady_clock::now(), " ", "env-1")
                .error(),
            ReadError::Identity);
  EXPECT_EQ(
      Files::make(file_ingress_of(*ingress), std::chrono::steady_clock::now(), "tenant-a", "\t")
          .error(),
      ReadError::Identity);

  // A deadline already passed: nothing is asked or opened.
  Files late = files("tenant-a", "env-1", std::chrono::seconds(-1));
  // Making a handle with a past deadline succeeds; the deadline is looked at by the exchange,
  // which gives Timeout before the directory is asked.
  EXPECT_EQ(await(late.read_file("/x", 10)), std::unexpected(ReadError::Timeout));
  EXPECT_TRUE(peer.seen().empty());

  // Another tenant's environment: the directory lets it through, the route
  // does not.
  Files other = files("tenant-b", "env-1");
  // The directory peer says "running" to tenant-b too, so the refusal must come from comparing
  // tenants with the route, which belongs to tenant-a. The result is NotFound, which differs from
  // the Route error given below when no route exists at all.
  EXPECT_EQ(await(other.read_file("/x", 10)), std::unexpected(ReadError::NotFound));
  // An environment without a route.
  directory_answers("env-none");
  Files none = files("tenant-a", "env-none");
  EXPECT_EQ(await(none.read_file("/x", 10)), std::unexpected(ReadError::Route));
  EXPECT_TRUE(execd.file_requests().empty());
}

// This ingress has a connector but is never given an ExecdAccess. Files::make still succeeds, and
// the lack shows as Runtime on each exchange, before any question to the directory.
TEST_F(FilesTest, WithoutExecdAccessEveryExchangeIsRuntime) {
  auto bare = plane_ingress(loopback());
  bare->with_connector(relay_connector());
  auto made = Files::make(file_ingress_of(*bare), std::chrono::steady_clock::now() + kWait,
                          "tenant-a", "env-1");
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(await(made->read_file("/x", 10)), std::unexpected(ReadError::Runtime));
  EXPECT_EQ(await(made->write_file("/x", "y")), std::unexpected(ReadError::Runtime));
  EXPECT_TRUE(peer.seen().empty());
}

TEST_F(FilesTest, ARouteChangeDuringTheAnswerRevokesForGood) {
  // Wrapped because a fatal failure inside the helper would otherwise return from the helper only
  // and let the test run on without its second environment.
  ASSERT_NO_FATAL_FAILURE(create_environment("env-2"));
  execd.put_file("/big", std::string(5000, 'z'));
  Files f = files();
  ASSERT_TRUE(await(f.metadata("/big")).has_value());  // admitted

  // Another environment's route change leaves the read alone.
  execd.hold_answers(100);
  auto held = start(f.read_file("/big", 65536));
  ASSERT_TRUE(eventually([&] { return execd.held_answers() == 1; }));
  pause_environment("env-2");
  execd.release_answers();
  // The timed wait comes before get(), which would block without end if the read never finished.
  ASSERT_EQ(held.wait_for(kWait), std::future_status::ready);
  auto whole = held.get();
  ASSERT_TRUE(whole.has_value()) << debug_name(whole.error());
  EXPECT_EQ(whole->size(), 5000u);

  // Its own route change while the answer is half sent: Revoked.
  execd.hold_answers(100);
  auto cut = start(f.read_file("/big", 65536));
  ASSERT_TRUE(eventually([&] { return execd.held_answers() == 1; }));
  pause_environment("env-1");
  // The answer is still held here, so the read can only have ended through the route change.
  // Releasing it before this wait would let the read finish normally and race with the revocation.
  ASSERT_EQ(cut.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(cut.get(), std::unexpected(ReadError::Revoked));
  execd.release_answers();

  // And every later exchange of the handle, without a request.
  const auto sent = execd.file_requests().size();
  EXPECT_EQ(await(f.read_file("/big", 10)), std::unexpected(ReadError::Revoked));
  EXPECT_EQ(await(f.write_file("/big", "x")), std::unexpected(ReadError::Revoked));
  EXPECT_EQ(execd.file_requests().size(), sent);
}

TEST_F(FilesTest, ARouteChangeDuringTheUploadSkipsTheCommit) {
  Files f = files();
  // With no body byte let through, the daemon has the upload but its answer can't complete. The
  // write is therefore stopped between its two steps when the route goes.
  execd.hold_answers(0);
  auto write = start(f.write_file("/w/f", "abc"));
  ASSERT_TRUE(eventually([&] { return execd.held_answers() == 1; }));
  pause_environment("env-1");
  ASSERT_EQ(write.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(write.get(), std::unexpected(ReadError::Revoked));
  execd.release_answers();
  const auto seen = execd.file_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].target.starts_with("/upload?"));
  // The content had reached the daemon, yet no file exists there: uploaded bytes become a file
  // only through the commit.
  EXPECT_FALSE(execd.file("/w/f").has_value());
}

TEST_F(FilesTest, TheDeadlineEndsAStuckAnswer) {
  execd.put_file("/x", "content");
  // Eight seconds, scaled by files(), has to leave time for admission and the request and still
  // run out within kWait, the longest that the test waits for the result.
  Files f = files("tenant-a", "env-1", std::chrono::seconds(8));
  execd.hold_answers(0);  // the head, and no byte of the body
  auto stuck = start(f.read_file("/x", 10));
  ASSERT_EQ(stuck.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(stuck.get(), std::unexpected(ReadError::Timeout));
  execd.release_answers();
}

// The reads of one handle take turns on one exec-daemon connection over one
// relay stream; when the handle goes, that stream ends with END_STREAM both
// ways (the relay sees no reset).
TEST_F(FilesTest, ReadsOfOneHandleShareOneConnectionAndEndItCleanly) {
  // 1 MiB is read in 16 chunks of 65536 bytes, the largest limit a read accepts. Chunk 1, for
  // example, is bytes 65536 to 131071.
  constexpr std::uint64_t kSize = 1u << 20;
  execd.put_generated_file("/g", kSize);
  execd.put_file("/small", "abc");
  const auto before = execd.connections();
  {
    Files f = files();
    for (std::uint64_t i = 0; i < kSize / 65536; ++i) {
      EXPECT_EQ(await(f.metadata("/g")), (FileMetadata{true, kSize}));
      EXPECT_EQ(await(f.read_file("/small", 10)), std::string("abc"));
      auto got = await(f.read("GET", "/download?path=%2Fg&type=file", "",
                              ByteRange{i * 65536, i * 65536 + 65535, kSize}, 65536));
      ASSERT_TRUE(got.has_value()) << debug_name(got.error());
      std::string expected(65536, '\0');
      // Fills the buffer with the bytes that the generated file has at this offset, so a chunk
      // from the wrong place fails even though its length is right.
      qor::testing::ExecdFake::generated_bytes(i * 65536, std::span<char>(expected));
      ASSERT_EQ(*got, expected) << "chunk " << i;
    }
    // A 404 answer leaves the connection for the next read as well.
    EXPECT_EQ(await(f.read_file("/none", 10)), std::unexpected(ReadError::NotFound));
    EXPECT_EQ(await(f.read_file("/small", 10)), std::string("abc"));
  }
  // Sixteen rounds of three requests and the two after the loop make 50, all over the single
  // connection counted below.
  EXPECT_EQ(execd.file_requests().size(), 3u * 16 + 2);
  EXPECT_EQ(execd.connections() - before, 1u);
  // The handle went at the end of the block above, but its stream closes on the ingress's threads,
  // so the count is polled. Resets are checked only once the stream is gone.
  EXPECT_TRUE(eventually(
      [&] { return connector->pool().active_streams(store->get("env-1")->relay_address) == 0; }));
  EXPECT_TRUE(dev->relay_resets().empty());
}

// A kept connection that the daemon let go while it was idle: the next read
// meets its end before any answer and goes once more on a fresh connection.
TEST_F(FilesTest, AKeptConnectionEndedByTheDaemonIsReplacedOnce) {
  execd.put_file("/small", "abc");
  Files f = files();
  // A scripted answer is the connection's last, though its head lets the
  // connection stay: the ingress keeps it and meets its end.
  execd.script_answer(raw(200, "xyz"));
  EXPECT_EQ(await(f.read_file("/small", 10)), std::string("xyz"));
  // Taken after the scripted read, so the differences below count fresh connections only: one that
  // the next read and the metadata call share, then two more for the upload and the commit.
  const auto before = execd.connections();
  EXPECT_EQ(await(f.read_file("/small", 10)), std::string("abc"));
  EXPECT_EQ(await(f.metadata("/small")), (FileMetadata{true, 3}));
  EXPECT_EQ(execd.connections() - before, 1u);
  // A write never goes over a kept connection: the upload and its commit
  // each take a fresh one.
  EXPECT_EQ(await(f.write_file("/w", "data")), 4u);
  EXPECT_EQ(execd.connections() - before, 3u);
  // The scripted read, the repeated read, the metadata call, the upload and the commit. The
  // attempt on the ended connection never became a request at the daemon, so it isn't counted.
  EXPECT_EQ(execd.file_requests().size(), 5u);
}

// A daemon that answers 404 as soon as it has the head of an upload and
// reads no more of its body: the answer is judged at once (NotFound), not
// after the write has waited out the deadline.
TEST_F(FilesTest, AnEarlyAnswerEndsTheUploadItInterrupts) {
  Files f = files("tenant-a", "env-1", qor::testing::scaled(std::chrono::seconds(60)));
  execd.answer_early(raw(404, "gone"));
  // 48 MiB, large enough that the body is still on its way when the daemon answers from the head
  // alone.
  const std::string content(48u << 20, 'u');
  EXPECT_EQ(await(f.write_file("/w/big", content)), std::unexpected(ReadError::NotFound));
  const auto seen = execd.file_requests();
  // One request: the early 404 is neither retried nor followed by a commit.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].target.starts_with("/upload?"));
  EXPECT_FALSE(execd.file("/w/big").has_value());
  execd.release_answers();
}

// Twenty thousand reads through one relay connection, on handles of four
// reads each as a download's chunk makes them (secret, registration,
// metadata, range): every relay stream ends with END_STREAM both ways, so
// the relay counts no reset and never sends GOAWAY, and the connection
// carries them all.
TEST_F(FilesTest, TwentyThousandReadsThroughOneRelayConnectionWithoutResets) {
  // 4 MiB hold 64 chunks of 65536 bytes, so the offset computed per handle wraps to 0 at handle 64
  // and the range always stays inside the file.
  constexpr std::uint64_t kSize = 4u << 20;
  constexpr int kHandles = 5000;
  execd.put_generated_file("/data", kSize);
  execd.put_file("/secret", std::string(40, 's'));
  execd.put_file("/registration.json", "{}");
  // Counts successes instead of asserting, since the ASSERT macros use a plain return, which a
  // coroutine can't contain. The captures live in the closure, so run has to outlast the coroutine
  // it starts.
  auto run = [&]() -> asio::awaitable<int> {
    int good = 0;
    for (int h = 0; h < kHandles; ++h) {
      // Made anew in each round and destroyed at its end, so that 5000 relay streams are opened
      // and closed one after another.
      Files f = files();
      auto secret = co_await f.read_file("/secret", 1024);
      auto registration = co_await f.read_file("/registration.json", 1024);
      auto metadata = co_await f.metadata("/data");
      good += (secret ? 1 : 0) + (registration ? 1 : 0) + (metadata ? 1 : 0);
      const std::uint64_t at = (static_cast<std::uint64_t>(h) * 65536) % kSize;
      auto bytes = co_await f.read("GET", "/download?path=%2Fdata&type=file", "",
                                   ByteRange{at, at + 65535, kSize}, 65536);
      if (bytes && bytes->size() == 65536) ++good;
    }
    co_return good;
  };
  auto done = start(run());
  ASSERT_EQ(done.wait_for(qor::testing::scaled(std::chrono::seconds(600))),
            std::future_status::ready);
  EXPECT_EQ(done.get(), 4 * kHandles);
  EXPECT_EQ(execd.file_requests().size(), 4u * kHandles);
  EXPECT_TRUE(eventually(
      [&] { return connector->pool().active_streams(store->get("env-1")->relay_address) == 0; }));
  // The stream count must reach zero first, so that the last handle's ending is included. One
  // physical connection with no reset and no GOAWAY shows that all the streams shared it.
  EXPECT_EQ(connector->physical_connections(), 1u);
  EXPECT_EQ(dev->relay_resets().size(), 0u);
  EXPECT_EQ(dev->relay_goaways(), 0u);
}

// Without --execd-address the plane's own exec daemon of each environment
// serves the same endpoints.
class BuiltInExecdTest : public FilesFixture {
 protected:
  // Set in the constructor because the base SetUp reads the flag when it builds the plane's
  // options; with false it leaves execd_address unset.
  BuiltInExecdTest() { shared_execd = false; }
};

TEST_F(BuiltInExecdTest, ServesReadsAndWrites) {
  // Needed here because this class doesn't create "env-1" in its SetUp as FilesTest does. It also
  // comes before the lookup below, which asks for that environment's own daemon.
  ASSERT_NO_FATAL_FAILURE(create_environment("env-1"));
  qor::testing::ExecdFake* own = dev->execd("env-1");
  ASSERT_NE(own, nullptr);
  // The base fixture gives the token to the shared daemon only, so the built-in one has to be told
  // which token to expect.
  own->expect_token(std::string(kExecdToken));
  own->put_file("/home/readme", "built in");
  Files f = files();
  EXPECT_EQ(await(f.read_file("/home/readme", 100)), std::string("built in"));
  EXPECT_EQ(await(f.write_file("/home/new", "abc")), 3u);
  EXPECT_EQ(own->file("/home/new"), "abc");
  // One read and the two steps of the write, all at the environment's own daemon; the shared one
  // must have seen nothing.
  EXPECT_EQ(own->file_requests().size(), 3u);
  EXPECT_TRUE(execd.file_requests().empty());
}

}  // namespace
}  // namespace qor::ingress::files::test
