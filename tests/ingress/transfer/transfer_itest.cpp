// Uploads and downloads over the whole road: curl against a loopback HTTP
// server whose two file paths run the transfer library, which reaches the
// test exec daemon through a test-built ingress, the development plane's
// HTTP/2 node relay and the exec daemon's port. The business session is a
// small account service whose sessions the test revokes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ingress/services/file_ingress.hpp"
#include "ingress/transfer/download_runtime.hpp"
#include "ingress/transfer/file_entry.hpp"
#include "ingress/transfer/upload.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/apiserver/operations/api_server.hpp"
#include "tests/ingress/common/harness.hpp"
#include "tests/ingress/files/files_fixture.hpp"
#include "tests/ingress/transfer/answer_script.hpp"
#include "tests/ingress/transfer/fixture_file.hpp"
#include "tests/ingress/transfer/held_download.hpp"
#include "tests/ingress/transfer/signer.hpp"
#include "tests/net/http1/raw_client.hpp"

namespace qor::ingress::transfer {
namespace {

namespace asio = boost::asio;
using files::test::FilesFixture;

// The "download interrupted" events written while `logs` captured, each
// with its cause.
std::vector<std::string> cut_causes(const test_support::LogCapture& logs) {
  std::vector<std::string> causes;
  for (const auto& line : logs.sink->lines_with("download interrupted")) {
    const auto event = nlohmann::json::parse(line, nullptr, false);
    const bool fielded = !event.is_discarded() && event.contains("fields");
    causes.push_back(fielded ? event["fields"].value("cause", line) : line);
  }
  return causes;
}

constexpr std::string_view kUser = "user-1";
const std::string kWorkspace = "/work";
const std::string kAssetRoot = "/work/assets";
const std::string kAssetId = "0123456789abcdef0123456789abcdef";

// The account service as far as the guard uses it: a session stands until
// the test revokes it.
class Sessions final : public accounts::BusinessAuth {
 public:
  std::atomic<bool> revoked{false};
  std::atomic<int> checks{0};
  // The Unix second at which the sessions of requests that start now end.
  std::atomic<std::int64_t> expires_at{4102444800};
  // When above 0: a request's session ends this many seconds after the
  // request arrives, and expires_at is set to that second.
  std::atomic<std::int64_t> lifetime{0};

  asio::awaitable<accounts::Result<accounts::LoginResponse>> login(
      accounts::LoginRequest) override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<accounts::Result<accounts::LoginResponse>> okw_login(
      accounts::OkwLoginRequest) override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<accounts::Result<accounts::Principal>> authenticate(std::string_view) override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<accounts::Status> check(const accounts::Principal&) override {
    ++checks;
    if (revoked) co_return std::unexpected(refused());
    co_return accounts::Status{};
  }
  asio::awaitable<accounts::Status> logout(std::string_view) override {
    co_return accounts::Status{};
  }
  asio::awaitable<accounts::Result<accounts::QuotaResponse>> quota(
      const accounts::Principal&) override {
    co_return std::unexpected(refused());
  }
  asio::awaitable<accounts::Result<agent::launch::LaunchConfig>> launch_config(
      const accounts::Principal&) override {
    co_return std::unexpected(refused());
  }

 private:
  static accounts::Error refused() { return accounts::Error::Unauthorized; }
};

// What an upload may hold and how long it may take, as the test sets them.
struct UploadLimits {
  std::shared_ptr<async::ByteBudget> memory =
      std::make_shared<async::ByteBudget>(kDefaultUploadMemoryBytes);
  std::atomic<int> seconds{300};
};

// The two file paths over the library, for tenant-a's env-1.
class FileApi final : public net::http1::Handler {
 public:
  FileApi(std::shared_ptr<const files::ExecdIngress> ingress, std::shared_ptr<Sessions> sessions,
          std::shared_ptr<UploadLimits> limits)
      : ingress_(std::move(ingress)), sessions_(std::move(sessions)), limits_(std::move(limits)) {}

  asio::awaitable<void> serve(net::http1::Exchange& exchange) override {
    const auto& head = exchange.head();
    const std::string_view target(head.target().data(), head.target().size());
    const auto path = target.substr(0, target.find('?'));
    if (const auto lifetime = sessions_->lifetime.load(); lifetime > 0) {
      sessions_->expires_at = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() +
                              lifetime;
    }
    const accounts::SessionGuard guard{
        sessions_,
        accounts::Principal{"tenant-a", std::string(kUser), "d", sessions_->expires_at.load()}};
    // As the process's download_timeout_seconds: long enough for the
    // bench's 1 GiB download.
    const auto deadline =
        std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(300));
    pipeline::Reply reply;
    if (path == "/file-api/upload") {
      auto checked = check_upload_head(head, kUser);
      if (!checked) {
        reply = std::move(checked.error());
      } else {
        Upload upload{.tenant = "tenant-a",
                      .environment_id = "env-1",
                      .workspace = kWorkspace,
                      .user_id = std::string(kUser),
                      .agent_type = "coder",
                      .ingress = ingress_,
                      .deadline = std::chrono::steady_clock::now() +
                                  std::chrono::seconds(limits_->seconds.load()),
                      .declared_length = declared_length(head),
                      .memory = limits_->memory,
                      .secret_file = secret_file_path(kWorkspace),
                      .asset_root = kAssetRoot};
        reply = co_await upload_while_signed_in(upload, exchange, std::move(*checked), guard);
      }
    } else {
      auto query = check_download_head(head, kUser);
      if (!query) {
        reply = std::move(query.error());
      } else {
        Download download{
            .config = DownloadConfig{.secret = SecretFile{secret_file_path(kWorkspace)},
                                     .workspace = kWorkspace,
                                     .asset_root = kAssetRoot},
            .tenant = "tenant-a",
            .environment_id = "env-1",
            .token = query->token,
            .session = std::nullopt,
            .ingress = ingress_,
            .deadline = deadline};
        const auto ranges = range_values(head);
        const std::string method(head.method_string());
        reply = co_await download.respond(method, ranges, query->inline_display, exchange, &guard);
      }
    }
    if (reply.answered) co_return;
    net::http1::Response response;
    response.result(reply.status);
    for (auto& [name, value] : reply.headers) response.insert(name, value);
    response.body() = std::move(reply.body);
    (void)co_await exchange.respond(std::move(response));
  }

 private:
  std::shared_ptr<const files::ExecdIngress> ingress_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<UploadLimits> limits_;
};

// A browser-like upload: the body goes out at RATE bytes/s (0: at once), in
// pieces, and an answer that arrives before the body is complete is read
// at once (curl reads it only after sending all). Prints the status and the
// body of the answer.
constexpr std::string_view kSlowUpload = R"PY(
import os, select, socket, sys, time
port, size, rate, chunked = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
b = "XyZ"
body = (f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="slow.txt"\r\n\r\n'.encode()
        + b"s" * size + f"\r\n--{b}--\r\n".encode())
s = socket.create_connection(("127.0.0.1", port))
head = f"POST /file-api/upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary={b}\r\n"
head += "Transfer-Encoding: chunked\r\n" if chunked else f"Content-Length: {len(body)}\r\n"
s.sendall((head + "\r\n").encode())
got = b""
sent, piece, start = 0, 16384, time.time()
while sent < len(body) and not answer_complete(got):
    if select.select([s], [], [], 0)[0]:
        data = s.recv(65536)
        if not data: break
        got += data
        continue
    part = body[sent:sent + piece]
    try:
        s.sendall((b"%x\r\n" % len(part) + part + b"\r\n") if chunked else part)
    except OSError:
        break
    sent += len(part)
    if rate: time.sleep(max(0, sent / rate - (time.time() - start)))
if sent >= len(body) and chunked:
    s.sendall(b"0\r\n\r\n")
s.settimeout(60 * factor)
try:
    while not answer_complete(got):
        data = s.recv(65536)
        if not data: break
        got += data
except OSError:
    pass
h, _, rest = got.partition(b"\r\n\r\n")
# The last status line: a "100 Continue" may come first.
status = [l for l in h.split(b"\r\n") if l.startswith(b"HTTP/1.1 ")]
print(status[-1][9:12].decode() if status else "000")
print(rest.decode(errors="replace"))
)PY";

struct Curl {
  int exit_code = -1;
  unsigned status = 0;
  std::string headers;
  std::string body;
};

class TransferTest : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    if (HasFatalFailure()) return;
    create_environment("env-1");
    scratch = std::filesystem::temp_directory_path() /
              ("qor-transfer-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(scratch);
    sessions = std::make_shared<Sessions>();
    serve();
    execd.put_file(secret_file_path(kWorkspace), kSecret + "\n");
  }

  // A server over the two file paths, in place of the one before (whose end
  // aborts its connections, as a stopping process does).
  void serve() {
    server.reset();
    server = std::make_unique<apiserver::testing::ApiServerOn>(
        ioc.get_executor(),
        std::make_shared<FileApi>(files::test::file_ingress_of(*ingress), sessions, limits), loops);
    base = "http://127.0.0.1:" + std::to_string(server->port());
  }

  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(scratch);
    FilesFixture::TearDown();
  }

  // curl with `args`; the status, the headers and the body it received.
  Curl curl(const std::string& args) {
    const auto headers = scratch / "headers";
    const auto body = scratch / "body";
    std::filesystem::remove(headers);
    std::filesystem::remove(body);
    const auto ran = qor::testing::run_command(
        "curl -s --max-time " + std::to_string(qor::testing::scaled(120)) + " -D " +
        headers.string() + " -o " + body.string() + " " + args);
    Curl out;
    out.exit_code = ran.exit_code;
    out.headers = read(headers);
    out.body = read(body);
    if (out.headers.size() > 12)
      out.status = static_cast<unsigned>(std::stoi(out.headers.substr(9, 3)));
    return out;
  }

  // Status and body of a kSlowUpload run.
  std::pair<unsigned, std::string> slow_upload(std::size_t size, std::size_t rate, bool chunked) {
    const auto script = scratch / "slow_upload.py";
    std::ofstream(script) << ::qor::testing::python_factor_line() << ::qor::testing::kAnswerComplete
                          << kSlowUpload;
    const auto ran = qor::testing::run_command(
        "\"${QOR_PYTHON:-python3}\" " + script.string() + " " + std::to_string(server->port()) +
        " " + std::to_string(size) + " " + std::to_string(rate) + " " + (chunked ? "1" : "0"));
    const auto newline = ran.output.find('\n');
    if (newline == std::string::npos) return {0, ran.output};
    auto body = ran.output.substr(newline + 1);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return {static_cast<unsigned>(std::stoi(ran.output.substr(0, newline))), body};
  }

  // A file of `content` in the scratch folder.
  std::string write_file(const std::string& name, const std::string& content) {
    return ::qor::testing::write_fixture_file(scratch / name, content);
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A verified asset of `size` bytes under the asset root, its registration
  // and a token for it.
  std::string asset(const std::string& name, const std::string& content) {
    const std::string path = kAssetRoot + "/" + name;
    execd.put_file(path, content);
    execd.put_file(kAssetRoot + "/" + kAssetId + ".json", registration(path, content.size()));
    return sign({{.claims = R"({"kind":"verified_asset_v1","path":")" + path +
                            R"(","sid":"s","asset_id":")" + kAssetId + R"(","digest":"sha256:)" +
                            std::string(64, 'a') + R"(","size":)" + std::to_string(content.size()) +
                            R"(,"exp":4102444800,"name":")" + name + R"("})"}})[0];
  }

  static std::string registration(const std::string& path, std::size_t size,
                                  const std::string& state = "committed") {
    return R"({"state":")" + state + R"(","asset_id":")" + kAssetId + R"(","sealed_path":")" +
           path + R"(","expires_at":4102444800,"size_bytes":)" + std::to_string(size) +
           R"(,"content_digest":"sha256:)" + std::string(64, 'a') + R"("})";
  }

  // Ranged reads of file content (the admission's reads are whole).
  std::size_t range_reads() const {
    std::size_t n = 0;
    for (const auto& r : execd.file_requests()) {
      for (const auto& [name, value] : r.headers) n += name == "range" ? 1 : 0;
    }
    return n;
  }

  std::filesystem::path scratch;
  std::shared_ptr<Sessions> sessions;
  std::shared_ptr<UploadLimits> limits = std::make_shared<UploadLimits>();
  std::unique_ptr<apiserver::testing::ApiServerOn> server;
  std::string base;
};

TEST_F(TransferTest, UploadReportsEveryFile) {
  const auto a = write_file("a.txt", "hello upload");
  const auto b = write_file("b.exe", "MZ");
  const auto got = curl("-F dir=sub -F user_id=user-1 -F file=@" + a + " -F file=@" + b + " " +
                        base + "/file-api/upload");
  ASSERT_EQ(got.status, 200u) << got.body;
  EXPECT_EQ(
      got.body,
      R"({"errors":[{"error":"INVALID_PATH","filename":"b.exe"}],"files":[{"filename":"a.txt",)"
      R"("mime_type":"text/plain","path":"/work/sub/a.txt","size_bytes":12}],"ok":true})");
  EXPECT_EQ(execd.file("/work/sub/a.txt"), "hello upload");
  EXPECT_FALSE(execd.file("/work/sub/b.exe"));

  // Neither the signing secret nor the asset registrations can be written.
  const auto secret = write_file(".file_download_secret", std::string(40, 'x'));
  const auto reg = write_file(kAssetId + ".json", "{}");
  const auto guarded = curl("-F dir=config -F file=@" + secret + " " + base + "/file-api/upload");
  EXPECT_EQ(
      guarded.body,
      R"({"errors":[{"error":"INVALID_PATH","filename":".file_download_secret"}],"files":[],"ok":true})");
  const auto in_root = curl("-F dir=assets -F file=@" + reg + " " + base + "/file-api/upload");
  EXPECT_EQ(in_root.body, R"({"errors":[{"error":"INVALID_PATH","filename":")" + kAssetId +
                              R"(.json"}],"files":[],"ok":true})");
  EXPECT_EQ(execd.file(secret_file_path(kWorkspace)), kSecret + "\n");
  EXPECT_FALSE(execd.file(kAssetRoot + "/" + kAssetId + ".json"));
  // Below the root it is no registration and is written.
  const auto below = curl("-F dir=assets/sub -F file=@" + reg + " " + base + "/file-api/upload");
  EXPECT_EQ(below.status, 200u);
  EXPECT_EQ(execd.file(kAssetRoot + "/sub/" + kAssetId + ".json"), "{}") << below.body;

  const auto mismatch = curl("-F user_id=other -F file=@" + a + " " + base + "/file-api/upload");
  EXPECT_EQ(mismatch.status, 403u);
  EXPECT_EQ(mismatch.body, R"({"code":"USER_MISMATCH","error":"USER_MISMATCH"})");
}

// While the upload memory is taken, an upload waits for it in its request's
// time and then goes on; one whose time runs out first is answered 503
// "UPLOAD_BUSY" with "retry-after", without a byte of it read or written.
TEST_F(TransferTest, UploadWaitsForTheMemoryBudgetOrIsAnsweredBusy) {
  const auto a = write_file("a.txt", "waited for memory");
  const std::uint64_t capacity = limits->memory->capacity();
  auto taken = limits->memory->join(capacity);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->try_reserve(capacity), capacity);
  taken->received(capacity);

  limits->seconds = 2;
  auto busy = curl("-F file=@" + a + " " + base + "/file-api/upload");
  EXPECT_EQ(busy.status, 503u) << busy.headers;
  EXPECT_EQ(busy.body, R"({"code":"UPLOAD_BUSY","error":"UPLOAD_BUSY"})");
  EXPECT_NE(busy.headers.find("retry-after: 10"), std::string::npos) << busy.headers;
  EXPECT_NE(busy.headers.find("content-type: application/json"), std::string::npos);
  EXPECT_EQ(limits->memory->usage().waiting, 0u);
  EXPECT_FALSE(execd.file("/work/a.txt"));
  EXPECT_TRUE(execd.file_requests().empty());

  limits->seconds = qor::testing::scaled(120);
  Curl waited;
  std::thread uploading([&] { waited = curl("-F file=@" + a + " " + base + "/file-api/upload"); });
  for (int i = 0; i < qor::testing::scaled(600) && limits->memory->usage().waiting == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(limits->memory->usage().waiting, 1u);
  EXPECT_FALSE(execd.file("/work/a.txt"));
  taken->leave();
  uploading.join();
  EXPECT_EQ(waited.status, 200u) << waited.body;
  EXPECT_EQ(execd.file("/work/a.txt"), "waited for memory");
  // Everything given back once the answers are out.
  EXPECT_EQ(limits->memory->usage().held, 0u);
  EXPECT_EQ(limits->memory->usage().readers, 0u);
}

// A body of another user that waits for upload memory, on a loop of its
// own; `admitted` says whether the wait ended with memory.
asio::awaitable<void> wait_for_memory(async::ByteBudget::Reader& reader,
                                      std::atomic<bool>& admitted) {
  auto got = co_await reader.reserve(65536);
  admitted = got.has_value() && *got > 0;
}

// A body whose user holds more than an equal part of the upload memory
// gives way as soon as another user within its part needs room, whatever
// rate it sends at: it is answered 503 "UPLOAD_BUSY" with "retry-after",
// logged once with the equal part as its bound, and the other user's body
// is admitted. Nobody waiting, the same body lands whole.
TEST_F(TransferTest, AnUploadOverItsPartGivesWayToAnotherUserWithinTheirs) {
  limits->seconds = qor::testing::scaled(120);
  constexpr std::uint64_t kCapacity = 300000;
  limits->memory = std::make_shared<async::ByteBudget>(kCapacity);
  serve();  // whose loops then see the budget
  for (const bool other_waits : {true, false}) {
    SCOPED_TRACE(::testing::Message() << "other waits " << other_waits);
    test_support::LogCapture logs;
    ASSERT_EQ(logs.start("info"), "");
    std::pair<unsigned, std::string> got;
    std::thread uploading([&] { got = slow_upload(280000, 60000, false); });
    // Once the upload holds more than what leaves the other's read room
    // (and so more than half), the other user's body asks for a read.
    for (int i = 0; i < qor::testing::scaled(1500) && limits->memory->usage().held < 240000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    asio::io_context loop;
    std::atomic<bool> admitted{false};
    auto other = limits->memory->join(kCapacity, "other");
    ASSERT_TRUE(other);
    if (other_waits) asio::co_spawn(loop, wait_for_memory(*other, admitted), asio::detached);
    std::thread waiting([&] { loop.run(); });
    uploading.join();
    waiting.join();
    const auto cuts = logs.sink->lines_with("upload cut for upload memory");
    if (other_waits) {
      EXPECT_EQ(got.first, 503u) << got.second;
      EXPECT_EQ(got.second, R"({"code":"UPLOAD_BUSY","error":"UPLOAD_BUSY"})");
      ASSERT_EQ(cuts.size(), 1u);
      EXPECT_NE(cuts[0].find(R"("bound":"equal part")"), std::string::npos) << cuts[0];
      EXPECT_NE(cuts[0].find(R"("user_part":150000)"), std::string::npos) << cuts[0];
      EXPECT_TRUE(admitted.load());
      EXPECT_FALSE(execd.file("/work/slow.txt"));
    } else {
      EXPECT_EQ(got.first, 200u) << got.second;
      EXPECT_TRUE(cuts.empty()) << cuts[0];
      EXPECT_FALSE(admitted.load());
    }
    other->leave();
    EXPECT_EQ(limits->memory->usage().held, 0u);
  }
}

TEST_F(TransferTest, UploadOverSixtyFourMebibytes) {
  const auto big = write_file("big.bin", std::string(67108865, 'b'));
  ASSERT_FALSE(HasFailure());
  // Declared: refused from the head. 67,108,865 bytes of body.
  auto got = curl("-H 'content-type: multipart/form-data; boundary=x' --data-binary @" + big + " " +
                  base + "/file-api/upload");
  EXPECT_EQ(got.status, 413u);
  EXPECT_EQ(got.body, R"({"code":"PAYLOAD_TOO_LARGE","error":"PAYLOAD_TOO_LARGE"})");
  // Chunked (no declared length): refused once the read passes the limit.
  const auto [status, text] = slow_upload(67108865, 0, true);
  EXPECT_EQ(status, 413u);
  EXPECT_EQ(text, R"({"code":"PAYLOAD_TOO_LARGE","error":"PAYLOAD_TOO_LARGE"})");
}

TEST_F(TransferTest, SessionRevokedMidUploadWritesNothing) {
  // Revoked once the upload runs: its guard has checked the session once.
  std::thread revoke([&] {
    for (int i = 0; i < qor::testing::scaled(600) && sessions->checks.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sessions->revoked = true;
  });
  // About 40 seconds at this rate: the guard's next check (30 s after the
  // first) comes while the body is still arriving.
  const auto [status, text] = slow_upload(4u << 20, 100000, false);
  revoke.join();
  EXPECT_EQ(status, 401u);
  EXPECT_EQ(text, R"({"code":"SESSION_ENDED","error":"SESSION_ENDED"})");
  EXPECT_GE(sessions->checks.load(), 2);
  EXPECT_FALSE(execd.file("/work/slow.txt"));
}

// A session that has already ended is found by the guard while the
// download is being authorised: whatever answer was planned (one chunk,
// many, a HEAD, an error) the answer is 401 SESSION_ENDED, and no chunk of
// the file is read.
TEST_F(TransferTest, SessionEndedBeforeTheAnswerGetsNoneOfIt) {
  const std::string small(1000, 's');
  const std::string large(200000, 'l');
  const auto small_token = asset("small.bin", small);
  const auto tokens =
      sign({{.claims = R"({"path":"/work/large.bin","sid":"s"})"},
            {.secret = kSecret + "x", .claims = R"({"path":"/work/large.bin","sid":"s"})"}});
  execd.put_file("/work/large.bin", large);
  sessions->revoked = true;
  const struct {
    std::string name;
    std::string args;
  } cases[] = {
      {"one chunk", "'" + base + "/file-api/download?token=" + small_token + "'"},
      {"many chunks", "'" + base + "/file-api/download?token=" + tokens[0] + "'"},
      {"HEAD", "-I '" + base + "/file-api/download?token=" + tokens[0] + "'"},
      {"an error answer", "'" + base + "/file-api/download?token=" + tokens[1] + "'"},
  };
  for (const auto& c : cases) {
    execd.clear_file_requests();
    const auto got = curl(c.args);
    EXPECT_EQ(got.status, 401u) << c.name << "\n" << got.headers;
    if (c.name != "HEAD") {
      EXPECT_EQ(got.body, R"({"code":"SESSION_ENDED","error":"SESSION_ENDED"})") << c.name;
    }
    EXPECT_EQ(range_reads(), 0u) << c.name;
  }
}

// The server stops (aborting its connections) while a download's answer is
// still being prepared, its first read held at the exec daemon: the
// connection ends with no answer at all, and nothing says the business
// session ended, for it did not. A session that has ended by then still
// gets its 401, with that line.
TEST_F(TransferTest, ShutdownWhileTheAnswerIsPreparedIsNoSessionEnd) {
  test_support::LogCapture logs;
  ASSERT_EQ(logs.start("info"), "");
  const auto token = asset("held.bin", std::string(1000, 'h'));
  const std::string request =
      "GET /file-api/download?token=" + token + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  // True once the download waits in its first read (the secret file's),
  // held after its head.
  const auto first_read_held = [&] {
    for (int i = 0; i < 2000 && execd.held_answers() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return execd.held_answers() == 1;
  };
  const auto release = [&] {
    execd.release_answers();
    for (int i = 0; i < 2000 && execd.held_answers() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(execd.held_answers(), 0u);
  };

  {
    SCOPED_TRACE("the session ended");
    // Found by the guard's first check, while the reads are held.
    sessions->revoked = true;
    execd.hold_answers(0);
    net::http1::test::RawClient client(server->port(), std::chrono::seconds(60));
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(client.read_until_eof());
    EXPECT_TRUE(client.data().starts_with("HTTP/1.1 401 ")) << client.data();
    EXPECT_TRUE(client.data().ends_with(R"({"code":"SESSION_ENDED","error":"SESSION_ENDED"})"))
        << client.data();
    ASSERT_NO_FATAL_FAILURE(release());
    EXPECT_EQ(logs.sink->lines_with("business session ended").size(), 1u);
    sessions->revoked = false;
  }

  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    execd.hold_answers(0);
    net::http1::test::RawClient client(server->port(), std::chrono::seconds(60));
    ASSERT_TRUE(client.send(request));
    ASSERT_TRUE(first_read_held());
    serve();
    ASSERT_TRUE(client.read_until_eof());
    EXPECT_EQ(client.data(), "") << "an answer went out on an aborted connection";
    ASSERT_NO_FATAL_FAILURE(release());
    const auto said = logs.sink->lines_with("business session ended");
    EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
  }
  // The session was watched in every round.
  EXPECT_GE(sessions->checks.load(), kRounds + 1);
}

TEST_F(TransferTest, RangesOverAThousandByteAsset) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  const auto token = asset("f.txt", content);
  const std::string url = "'" + base + "/file-api/download?token=" + token + "'";
  const struct {
    std::string range;
    unsigned status;
    std::size_t start;
    std::size_t length;
  } cases[] = {
      {"", 200, 0, 1000},
      {"bytes=0-499", 206, 0, 500},
      {"bytes=-200", 206, 800, 200},
      {"bytes=-5000", 206, 0, 1000},
      {"bytes=900-", 206, 900, 100},
      {"bytes=500-5000", 206, 500, 500},
      {"bytes=1000-", 416, 0, 0},
      {"bytes=-0", 416, 0, 0},
      {"bytes=5-4", 416, 0, 0},
      {"bytes=0-1,5-6", 416, 0, 0},
      {"Bytes=0-1", 416, 0, 0},
      {"bytes=5", 416, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = curl((c.range.empty() ? "" : "-H 'range: " + c.range + "' ") + url);
    ASSERT_EQ(got.status, c.status) << c.range << "\n" << got.headers;
    EXPECT_EQ(got.exit_code, 0) << c.range;
    if (c.status == 416) {
      EXPECT_NE(got.headers.find("content-range: bytes */1000"), std::string::npos) << c.range;
      EXPECT_EQ(got.body, "");
    } else {
      EXPECT_EQ(got.body, content.substr(c.start, c.length)) << c.range;
      EXPECT_NE(got.headers.find("accept-ranges: bytes"), std::string::npos);
    }
  }
}

TEST_F(TransferTest, ChunksFramesAndHead) {
  std::string content(70001, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  // 65,537 bytes: two range reads of 65,536 and 1 bytes.
  auto token = asset("g.bin", content.substr(0, 65537));
  execd.clear_file_requests();
  auto got = curl("'" + base + "/file-api/download?token=" + token + "'");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.body, content.substr(0, 65537));
  std::vector<std::string> ranges;
  for (const auto& r : execd.file_requests()) {
    for (const auto& [name, value] : r.headers) {
      if (name == "range") ranges.push_back(value);
    }
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-65535", "bytes=65536-65536"}));

  // bytes=65000-70000 of a 70,001-byte asset: 5,001 bytes in one read.
  token = asset("h.bin", content);
  execd.clear_file_requests();
  got = curl("-H 'range: bytes=65000-70000' '" + base + "/file-api/download?token=" + token + "'");
  EXPECT_EQ(got.status, 206u);
  EXPECT_EQ(got.body, content.substr(65000, 5001));
  EXPECT_NE(got.headers.find("content-range: bytes 65000-70000/70001"), std::string::npos);
  EXPECT_EQ(range_reads(), 1u);

  // HEAD: the planned head, no body, no chunk read.
  execd.clear_file_requests();
  got = curl("-I '" + base + "/file-api/download?token=" + token + "&inline=1'");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.exit_code, 0);  // nothing after the head
  EXPECT_NE(got.headers.find("content-length: 70001"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("content-disposition: inline; filename*=UTF-8''h.bin"),
            std::string::npos);
  EXPECT_EQ(range_reads(), 0u);
  got = curl("-I '" + base + "/file-api/download?token=%20%20'");
  EXPECT_EQ(got.status, 400u);
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_NE(got.headers.find("content-type: application/json"), std::string::npos);
  // The error's own length, not the empty body's.
  EXPECT_NE(got.headers.find("content-length: 61"), std::string::npos) << got.headers;
}

// A closed range over more than two chunks that ends before the file's end:
// no chunk read asks the exec daemon for a byte past the range, the body is
// the range exactly, and the connection is kept: a second request on it,
// sent after the first answer, gets its whole answer too.
TEST_F(TransferTest, AClosedRangeOverSeveralChunksReadsNoFurtherAndKeepsTheConnection) {
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
  const auto token = asset("r.bin", content);
  constexpr std::size_t kFirst = 1000;
  constexpr std::size_t kLast = 200000;  // four chunks: three of 65,536 and 2,393
  const std::string range = fmt::format("bytes={}-{}", kFirst, kLast);
  const auto request = [&](bool last) {
    return "GET /file-api/download?token=" + token + " HTTP/1.1\r\nHost: h\r\nRange: " + range +
           (last ? "\r\nConnection: close" : "") + "\r\n\r\n";
  };
  execd.clear_file_requests();
  net::http1::test::RawClient client(server->port(), std::chrono::seconds(60));
  const std::string expected = content.substr(kFirst, kLast - kFirst + 1);
  ASSERT_TRUE(client.send(request(false)));
  ASSERT_TRUE(client.read_until(expected.substr(expected.size() - 64)));
  ASSERT_TRUE(client.send(request(true)));
  ASSERT_TRUE(client.read_until_eof());
  const std::string& got = client.data();
  // Two whole answers, one after the other, each the range and nothing else.
  std::size_t at = 0;
  for (int answer = 0; answer < 2; ++answer) {
    SCOPED_TRACE(answer);
    ASSERT_TRUE(got.compare(at, 13, "HTTP/1.1 206 ") == 0) << got.substr(at, 200);
    const auto head_end = got.find("\r\n\r\n", at);
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = got.substr(at, head_end - at);
    EXPECT_NE(head.find(fmt::format("content-length: {}", expected.size())), std::string::npos)
        << head;
    EXPECT_NE(
        head.find(fmt::format("content-range: bytes {}-{}/{}", kFirst, kLast, content.size())),
        std::string::npos)
        << head;
    ASSERT_GE(got.size(), head_end + 4 + expected.size());
    EXPECT_TRUE(got.compare(head_end + 4, expected.size(), expected) == 0);
    at = head_end + 4 + expected.size();
  }
  EXPECT_EQ(at, got.size());
  // Every chunk read lies within the range, and together they are the range.
  std::size_t reads = 0;
  std::uint64_t covered = 0;
  for (const auto& r : execd.file_requests()) {
    for (const auto& [name, value] : r.headers) {
      if (name != "range") continue;
      ++reads;
      std::uint64_t from = 0;
      std::uint64_t to = 0;
      ASSERT_EQ(std::sscanf(value.c_str(), "bytes=%lu-%lu", &from, &to), 2) << value;
      EXPECT_GE(from, kFirst) << value;
      EXPECT_LE(to, kLast) << value;
      covered += to - from + 1;
    }
  }
  EXPECT_EQ(reads, 8u);  // four chunks, twice
  EXPECT_EQ(covered, 2 * expected.size());
}

TEST_F(TransferTest, RegistrationWithdrawnMidTransferCutsTheBody) {
  test_support::LogCapture logs;
  ASSERT_EQ(logs.start("warn"), "");
  // Far more than the server's send buffer holds once the client stops
  // reading at 1 MiB.
  const std::string content(16u << 20, 'r');
  const auto token = asset("big.bin", content);
  const auto got = qor::testing::held_download(
      scratch, server->port(), "/file-api/download?token=" + token, {}, 1u << 20, [&] {
        execd.put_file(kAssetRoot + "/" + kAssetId + ".json",
                       registration(kAssetRoot + "/big.bin", content.size(), "deleted"));
      });
  EXPECT_EQ(got.status, 200u) << got.output;
  EXPECT_EQ(got.length, static_cast<long long>(content.size()));  // the whole asset promised
  EXPECT_GE(got.received, std::size_t{1} << 20) << got.output;
  EXPECT_LT(got.received, content.size()) << got.output;  // the connection closed short of it
  EXPECT_EQ(got.received % 65536, 0u) << got.output;      // whole chunks only
  // Logged once, with the refused admission as its cause.
  const auto causes = cut_causes(logs);
  ASSERT_EQ(causes.size(), 1u) << (causes.empty() ? std::string() : causes.back());
  EXPECT_NE(causes[0], "business session ended");
  EXPECT_NE(causes[0], "shutdown");
}

// The body reads one chunk ahead of what it writes, no further: a client
// that stops reading holds the transfer at what the connection's buffers
// took plus one chunk, however large the file; once it reads again the
// rest arrives whole.
TEST_F(TransferTest, StalledClientHoldsTheReadsOneChunkAhead) {
  const std::uint64_t size = 64u << 20;
  const std::string path = kAssetRoot + "/stalled.bin";
  execd.put_generated_file(path, size);
  execd.put_file(kAssetRoot + "/" + kAssetId + ".json", registration(path, size));
  const auto token = sign(
      {{.claims = R"({"kind":"verified_asset_v1","path":")" + path + R"(","sid":"s","asset_id":")" +
                  kAssetId + R"(","digest":"sha256:)" + std::string(64, 'a') + R"(","size":)" +
                  std::to_string(size) + R"(,"exp":4102444800,"name":"stalled.bin"})"}})[0];
  execd.clear_file_requests();
  std::size_t held_reads = 0;
  const auto got = qor::testing::held_download(
      scratch, server->port(), "/file-api/download?token=" + token, {}, 1u << 20, [&] {
        // Until the reads stop: the write in progress waits on the client,
        // and the chunk after it has been read.
        std::size_t last = range_reads();
        (void)qor::testing::wait_until(
            [&] {
              std::this_thread::sleep_for(qor::testing::scaled(std::chrono::milliseconds(300)));
              const std::size_t now = range_reads();
              const bool still = now == last;
              last = now;
              return still;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
        held_reads = last;
      });
  EXPECT_EQ(got.status, 200u) << got.output;
  EXPECT_EQ(got.received, size) << got.output;
  // The client took 1 MiB, the two sockets' buffers a few more: far from
  // the 1,024 chunks of the file.
  EXPECT_GE(held_reads, 17u);
  EXPECT_LT(held_reads, 256u) << "the reads ran ahead of the client";
}

// A business session that ends while the body is on its way (here: its
// expiry comes while the client holds the download at 1 MiB) cuts the body:
// the head promised the whole file, the connection ends short of it.
TEST_F(TransferTest, SessionEndedMidDownloadCutsTheBody) {
  test_support::LogCapture logs;
  ASSERT_EQ(logs.start("warn"), "");
  const std::string content(16u << 20, 'e');
  const auto token = asset("ends.bin", content);
  // The session ends a few seconds after the request arrives: time for the
  // first mebibyte to reach the reader, longer on a busy machine.
  sessions->lifetime = qor::testing::scaled(std::chrono::seconds(5)).count();
  const auto got = qor::testing::held_download(
      scratch, server->port(), "/file-api/download?token=" + token, {}, 1u << 20, [&] {
        // Until the guard has cut the download at the session's end.
        (void)qor::testing::wait_until([&] { return !cut_causes(logs).empty(); },
                                       std::chrono::seconds(20), std::chrono::milliseconds(50));
      });
  EXPECT_EQ(got.status, 200u) << got.output;
  EXPECT_EQ(got.length, static_cast<long long>(content.size()));
  EXPECT_GE(got.received, std::size_t{1} << 20) << got.output;
  EXPECT_LT(got.received, content.size()) << got.output;
  // Logged once, with the session's end as its cause.
  EXPECT_EQ(cut_causes(logs), std::vector<std::string>{"business session ended"});
}

// A file of a plain (path) token whose size changed after the first
// answer: the next chunk's admission refuses it, even when the chunk could
// still be read from the grown file, so the body is not streamed on with
// the other file's bytes. Only the size tells the two files apart here (a
// plain token pins no size of its own).
TEST_F(TransferTest, ChunkOfAPlainFileWhoseSizeChangedIsRefused) {
  const std::string path = kWorkspace + "/plain.bin";
  const std::string content(200000, 'p');
  execd.put_file(path, content);
  const auto token = sign({{.claims = R"({"path":")" + path + R"(","sid":"s"})"}})[0];
  const Download download{
      .config = DownloadConfig{.secret = SecretFile{secret_file_path(kWorkspace)},
                               .workspace = kWorkspace,
                               .asset_root = kAssetRoot},
      .tenant = "tenant-a",
      .environment_id = "env-1",
      .token = token,
      .session = std::nullopt,
      .ingress = files::test::file_ingress_of(*ingress),
      .deadline =
          std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(120))};
  auto reader = download.reader();
  ASSERT_TRUE(reader.has_value());
  auto reference = start(reader->authorize(download.config, token, std::nullopt)).get();
  ASSERT_TRUE(reference.has_value()) << reference.error().display();
  ASSERT_EQ(reference->size, content.size());
  const auto chunk = [&] { return start(download.chunk(*reader, *reference, 65536, 65536)).get(); };
  ASSERT_TRUE(chunk().has_value());

  for (const std::size_t size : {content.size() + 1, content.size() * 2, content.size() - 1}) {
    SCOPED_TRACE(size);
    execd.put_file(path, std::string(size, 'q'));
    execd.clear_file_requests();
    const auto got = chunk();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "download file is unavailable or inconsistent");
    EXPECT_EQ(range_reads(), 0u);
  }

  // End to end: the file grows while the client holds the body at 1 MiB
  // (far less than the file, far more than the server's send buffer), and
  // the body is cut short of the length its head promised.
  const std::string large(16u << 20, 'p');
  execd.put_file(path, large);
  const auto held =
      qor::testing::held_download(scratch, server->port(), "/file-api/download?token=" + token, {},
                                  1u << 20, [&] { execd.put_file(path, large + "grown"); });
  EXPECT_EQ(held.status, 200u) << held.output;
  EXPECT_EQ(held.length, static_cast<long long>(large.size()));
  EXPECT_GE(held.received, std::size_t{1} << 20) << held.output;
  EXPECT_LT(held.received, large.size()) << held.output;
}

// A chunk's admission reads the secret, the registration and the metadata,
// then the chunk, in turn; its answer is the first failure in that order,
// and the chunk's bytes come back only when all of it holds.
TEST_F(TransferTest, ChunkAdmissionJudgesItsReadsInOrder) {
  const std::string content(70000, 'c');
  const auto token = asset("j.bin", content);
  const std::string registration_file = kAssetRoot + "/" + kAssetId + ".json";
  const Download download{
      .config = DownloadConfig{.secret = SecretFile{secret_file_path(kWorkspace)},
                               .workspace = kWorkspace,
                               .asset_root = kAssetRoot},
      .tenant = "tenant-a",
      .environment_id = "env-1",
      .token = token,
      .session = std::nullopt,
      .ingress = files::test::file_ingress_of(*ingress),
      .deadline =
          std::chrono::steady_clock::now() + qor::testing::scaled(std::chrono::seconds(120))};
  auto reader = download.reader();
  ASSERT_TRUE(reader.has_value());
  auto reference = start(reader->authorize(download.config, token, std::nullopt)).get();
  ASSERT_TRUE(reference.has_value()) << reference.error().display();
  const auto chunk = [&] { return start(download.chunk(*reader, *reference, 65536, 4464)).get(); };

  // Another secret and no registration: the secret comes first.
  execd.put_file(secret_file_path(kWorkspace), std::string(40, 'z'));
  execd.put_directory(registration_file);
  auto got = chunk();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "invalid download token signature");
  // The secret back: the missing registration.
  execd.put_file(secret_file_path(kWorkspace), kSecret + "\n");
  got = chunk();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "Environment or file not found in the authorized scope");
  // The registration back, but the file grew: inconsistent, although the
  // chunk itself could be read.
  execd.put_file(registration_file, registration(kAssetRoot + "/j.bin", content.size()));
  execd.put_file(kAssetRoot + "/j.bin", content + "+");
  got = chunk();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "download file is unavailable or inconsistent");
  // All of it as planned: the chunk.
  execd.put_file(kAssetRoot + "/j.bin", content);
  execd.clear_file_requests();
  got = chunk();
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(*got, content.substr(65536));
  EXPECT_EQ(range_reads(), 1u);
  EXPECT_EQ(execd.file_requests().size(), 4u);  // secret, registration, metadata, chunk
}

TEST_F(TransferTest, TokenAnswers) {
  const std::string path = kWorkspace + "/report.txt";
  execd.put_file(path, "report");
  const auto tokens = sign(
      {{.claims = R"({"path":")" + path + R"(","sid":"s"})"},
       {.claims = R"({"path":")" + path + R"(","sid":"s","exp":1})"},
       {.secret = kSecret + "x", .claims = R"({"path":")" + path + R"(","sid":"s"})"},
       {.mode = "nopad", .claims = R"({"path":")" + path + R"(","sid":"s1","exp":4102444800})"},
       {.claims = R"({"path":"/work/missing","sid":"s"})"}});
  const struct {
    std::string query;
    unsigned status;
    std::string body;
  } cases[] = {
      {"token=" + tokens[0], 200, "report"},
      {"token=" + tokens[1], 403,
       R"({"code":"FORBIDDEN","error":"download authorization expired"})"},
      {"token=" + tokens[2], 403,
       R"({"code":"FORBIDDEN","error":"invalid download token signature"})"},
      {"token=" + tokens[3], 400,
       R"({"code":"BAD_REQUEST","error":"invalid download token: encoding"})"},
      {"token=" + tokens[4], 404,
       R"({"code":"NOT_FOUND","error":"Environment or file not found in the authorized scope"})"},
      {"inline=1", 400, R"({"code":"MISSING_TOKEN","error":"MISSING_TOKEN"})"},
      {"token=a&token=b", 400, R"({"code":"INVALID_QUERY","error":"INVALID_QUERY"})"},
      {"token=" + tokens[0] + "&user_id=other", 403,
       R"({"code":"USER_MISMATCH","error":"USER_MISMATCH"})"},
  };
  for (const auto& c : cases) {
    const auto got = curl("'" + base + "/file-api/download?" + c.query + "'");
    EXPECT_EQ(got.status, c.status) << c.query;
    EXPECT_EQ(got.body, c.body) << c.query;
  }
}

}  // namespace
}  // namespace qor::ingress::transfer

namespace qor::ingress::transfer {
namespace {

// The bench's road as the process runs it: each client connection served on
// one of the data plane's one-thread loops, its relay streams on that loop's
// own HTTP/2 connection.
class TransferBench : public TransferTest {
 protected:
  // The test peers (relay and exec daemon) share one thread: a read then
  // crosses threads twice (ingress to peers and back), so the figures are
  // the ingress's, less the peers' hand-overs.
  TransferBench() {
    loops = std::make_shared<async::Workers>(2);
    relay_on_execd_loop = true;
  }

  // Starts `op` on the first loop, as a request served there would run.
  template <class T>
  std::future<T> start_on_loop(asio::awaitable<T> op) {
    return asio::co_spawn(loops->executor(0), std::move(op), asio::use_future);
  }
};

// Not a test: scripts/bench transfer runs it (with
// --gtest_also_run_disabled_tests) beside nginx proxying the same file over
// as many hops, and prints table rows. It checks nothing about speed.
TEST_F(TransferBench, DISABLED_Throughput) {
  const char* dir = std::getenv("QOR_BENCH_TRANSFER_DIR");
  const char* nginx = std::getenv("QOR_BENCH_NGINX_PORT");
  if (dir == nullptr || nginx == nullptr) GTEST_SKIP() << "run by scripts/bench transfer";

  // The download: a generated 1 GiB verified asset at the exec daemon, the
  // same bytes as a file behind nginx; our copy is checked by its SHA-256.
  const std::uint64_t large = 1ull << 30;
  const std::string large_path = kAssetRoot + "/large.bin";
  // Some 100,000 reads follow: their record is not kept.
  execd.record_file_requests(false);
  execd.put_generated_file(large_path, large);
  execd.put_file(kAssetRoot + "/" + kAssetId + ".json", registration(large_path, large));
  const auto large_token =
      sign({{.claims = R"({"kind":"verified_asset_v1","path":")" + large_path +
                       R"(","sid":"s","asset_id":")" + kAssetId + R"(","digest":"sha256:)" +
                       std::string(64, 'a') + R"(","size":)" + std::to_string(large) +
                       R"(,"exp":4102444800,"name":"large.bin"})"}})[0];
  const std::string large_file = std::string(dir) + "/large.bin";
  {
    std::ofstream out(large_file, std::ios::binary);
    std::string piece(1u << 20, '\0');
    for (std::uint64_t at = 0; at < large; at += piece.size()) {
      qor::testing::ExecdFake::generated_bytes(at, std::span<char>(piece));
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  const auto expected_sum =
      qor::testing::run_command("sha256sum " + large_file + " | cut -c1-64").output;

  const auto speed = [](const std::string& args) {
    const auto ran = qor::testing::run_command("curl -s --max-time 900 " + args);
    return ran.exit_code == 0 ? std::stod(ran.output) / 1e6 : 0.0;
  };
  const std::string ours_file = std::string(dir) + "/ours.bin";
  const double ours_down = speed("-o " + ours_file + " -w '%{speed_download}' '" + base +
                                 "/file-api/download?token=" + large_token + "'");
  const auto ours_sum =
      qor::testing::run_command("sha256sum " + ours_file + " | cut -c1-64").output;
  std::filesystem::remove(ours_file);
  const double nginx_down = speed(
      "-o /dev/null -w '%{speed_download}' http://127.0.0.1:" + std::string(nginx) + "/large.bin");
  std::filesystem::remove(large_file);

  const std::size_t size = 32u << 20;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
  const std::string file = std::string(dir) + "/bench.bin";
  std::ofstream(file, std::ios::binary) << content;
  const double ours_up = speed("-o /dev/null -w '%{speed_upload}' -H 'Expect:' -F file=@" + file +
                               " " + base + "/file-api/upload");
  // The same bytes straight to the exec daemon's first upload step.
  const double direct_up =
      speed("-o /dev/null -w '%{speed_upload}' -H 'Expect:' -H 'x-auth: " +
            std::string(files::test::kExecdToken) + "' --data-binary @" + file +
            " 'http://127.0.0.1:" + std::to_string(execd.port()) +
            "/upload?path=/work/direct.bin&type=file&uploadId=bench&offset=0'");

  // Exec-daemon reads on one relay connection, in handles of four reads as
  // a download's chunk makes them (each handle one relay stream): relay
  // streams per second, and the resets the relay counted per 10,000 reads.
  constexpr int kHandles = 5000;
  execd.put_file("/bench/secret", std::string(40, 's'));
  execd.put_file("/bench/registration.json", "{}");
  const auto resets_before = dev->relay_resets().size();
  const auto began = std::chrono::steady_clock::now();
  auto reads = [&]() -> asio::awaitable<int> {
    int good = 0;
    for (int h = 0; h < kHandles; ++h) {
      files::Files f = files();
      auto secret = co_await f.read_file("/bench/secret", 1024);
      auto registration = co_await f.read_file("/bench/registration.json", 1024);
      auto metadata = co_await f.metadata(large_path);
      const std::uint64_t at = (static_cast<std::uint64_t>(h) * 65536) % large;
      const files::ByteRange range{at, at + 65535, large};
      auto part = co_await f.read(
          "GET", "/download?path=" + std::string("%2Fwork%2Fassets%2Flarge.bin") + "&type=file", "",
          range, 65536);
      good += (secret ? 1 : 0) + (registration ? 1 : 0) + (metadata ? 1 : 0) + (part ? 1 : 0);
    }
    co_return good;
  };
  const int good = start_on_loop(reads()).get();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto resets = dev->relay_resets().size() - resets_before;
  const bool same = !ours_sum.empty() && ours_sum == expected_sum;

  // Reads on a kept connection beside reads that each take a relay stream
  // of their own (what asking for close and half-closing would cost): the
  // same metadata request, 4,000 times each way.
  constexpr int kReads = 4000;
  auto timed = [&](int per_handle) {
    auto loop = [&]() -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < kReads / per_handle; ++i) {
        files::Files f = files();
        for (int j = 0; j < per_handle; ++j) {
          auto metadata = co_await f.metadata(large_path);
          if (metadata) ++ok;
        }
      }
      co_return ok;
    };
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = start_on_loop(loop()).get();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok == kReads ? kReads / s : 0.0;
  };
  const double kept = timed(kReads);
  const double fresh = timed(1);

  std::printf("row transfer-download-1GiB-MBps %.1f %.1f >=0.3\n", same ? ours_down : 0.0,
              nginx_down);
  std::printf("row transfer-download-1GiB-sha256-equal %d 1 >=1.0\n", same ? 1 : 0);
  std::printf("row transfer-upload-MBps %.1f %.1f >=0.8\n", ours_up, direct_up);
  std::printf("row transfer-execd-relay-streams-per-s %.0f n/a -\n",
              good == 4 * kHandles ? kHandles / seconds : 0.0);
  std::printf("row transfer-execd-reads-per-s-kept-vs-stream-each %.0f %.0f -\n", kept, fresh);
  std::printf("row transfer-execd-rst-per-10k-reads %.1f n/a ours<=0\n",
              static_cast<double>(resets) * 10000.0 / (4.0 * kHandles));
}

}  // namespace
}  // namespace qor::ingress::transfer
