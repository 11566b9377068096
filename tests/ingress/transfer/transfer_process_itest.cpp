// The agent-session file endpoints of the real qor-apiserver process, started
// as scripts/run starts it (embedded ingress, development control plane with
// its node relay, test Redis and PostgreSQL), with the firm's identity
// provider and the model proxy as loopback peers. A user signs in, the
// user's binding is activated through the agent API, and uploads and
// downloads go with curl through the process, the relay and the environment's
// exec daemon, where every read and write is checked.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/byte_budget.hpp"
#include "ingress/config/ingress_config.hpp"
#include "ingress/transfer/upload.hpp"
#include "net/pg/pool.hpp"
#include "testing/command/run_command.hpp"
#include "testing/execd/execd.hpp"
#include "testing/pg/pg_env.hpp"
#include "testing/timeout/factor.hpp"
#include "tests/ingress/transfer/answer_script.hpp"
#include "tests/ingress/transfer/fixture_file.hpp"
#include "tests/ingress/transfer/held_download.hpp"
#include "tests/ingress/transfer/signer.hpp"
#include "tests/ingress/vornix/session_process_fixture.hpp"

namespace qor::ingress::assembly::testing {
namespace {

using namespace std::chrono_literals;
using transfer::kSecret;

constexpr const char* kExecdToken = "execd-token";
constexpr const char* kHost = "agent.example";
const std::string kWorkspace = "/work";
const std::string kAssetRoot = "/work/assets";
const std::string kAssetId = "0123456789abcdef0123456789abcdef";

// One raw exchange with 127.0.0.1:port whose reads wait up to two minutes.
std::string exchange(std::uint16_t port, const std::string& bytes, bool close_sending) {
  return raw_exchange(port, bytes, close_sending, std::chrono::seconds(120));
}

// A browser-like upload with the session's headers: the body goes out at
// RATE bytes/s in pieces, and an answer that arrives before the body is
// complete is read at once. Prints the status and the body of the answer.
constexpr std::string_view kSlowUpload = R"PY(
import os, select, socket, sys, time
port, size, rate, token = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
admitted = sys.argv[5] if len(sys.argv) > 5 else ""
piece = int(sys.argv[6]) if len(sys.argv) > 6 else 16384
b = "XyZ"
body = (f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="slow.txt"\r\n\r\n'.encode()
        + b"s" * size + f"\r\n--{b}--\r\n".encode())
s = socket.create_connection(("127.0.0.1", port))
expect = "Expect: 100-continue\r\n" if admitted else ""
head = (f"POST /file-api/upload HTTP/1.1\r\nHost: agent.example\r\nAuthorization: Bearer {token}\r\n"
        f"Content-Type: multipart/form-data; boundary={b}\r\nContent-Length: {len(body)}\r\n{expect}\r\n")
s.sendall(head.encode())
got = b""
if admitted:
    # The server sends 100 Continue once the upload has been admitted (its
    # session checked); the file at `admitted` tells the test so.
    s.settimeout(120 * factor)
    while b"\r\n\r\n" not in got:
        data = s.recv(65536)
        if not data: break
        got += data
    interim, _, rest = got.partition(b"\r\n\r\n")
    if interim.startswith(b"HTTP/1.1 100 "):
        got = rest
        open(admitted, "w").close()
    s.settimeout(None)
sent, start = 0, time.time()
while sent < len(body) and not answer_complete(got):
    if select.select([s], [], [], 0)[0]:
        data = s.recv(65536)
        if not data: break
        got += data
        continue
    try:
        s.sendall(body[sent:sent + piece])
    except OSError:
        break
    sent += piece
    time.sleep(max(0, sent / rate - (time.time() - start)))
s.settimeout(60 * factor)
try:
    while not answer_complete(got):
        data = s.recv(65536)
        if not data: break
        got += data
except OSError:
    pass
h, _, rest = got.partition(b"\r\n\r\n")
status = [l for l in h.split(b"\r\n") if l.startswith(b"HTTP/1.1 ")]
print(status[-1][9:12].decode() if status else "000")
print(rest.decode(errors="replace"))
)PY";

// An upload of SIZE bytes of file that asks for 100 Continue and sends
// nothing until it comes (the server sends it once the body is admitted to
// memory), then RATE bytes a second in pieces of 256 for SECONDS, then the
// rest at once. Prints "waited early status body": the seconds it waited for
// the 100 Continue, 1 when an answer came before its body was all sent.
constexpr std::string_view kWaitThenTrickle = R"PY(
import select, socket, sys, time
port, size, token, seconds, rate = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), int(sys.argv[5])
b = "XyZ"
body = (f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="slow.txt"\r\n\r\n'.encode()
        + b"w" * size + f"\r\n--{b}--\r\n".encode())
s = socket.create_connection(("127.0.0.1", port))
s.sendall((f"POST /file-api/upload HTTP/1.1\r\nHost: agent.example\r\nAuthorization: Bearer {token}\r\n"
           f"Content-Type: multipart/form-data; boundary={b}\r\nContent-Length: {len(body)}\r\n"
           f"Expect: 100-continue\r\n\r\n").encode())
asked = time.time()
got = b""
s.settimeout(600)
while b"\r\n\r\n" not in got:
    data = s.recv(65536)
    if not data: break
    got += data
waited = time.time() - asked
interim, _, rest = got.partition(b"\r\n\r\n")
early = not interim.startswith(b"HTTP/1.1 100 ")
got = got if early else rest
sent, start = 0, time.time()
while not early and sent < len(body):
    if select.select([s], [], [], 0)[0]:
        early = True
        break
    if time.time() - start < seconds:
        s.sendall(body[sent:sent + 256])
        sent += 256
        time.sleep(256 / rate)
    else:
        s.sendall(body[sent:])
        sent = len(body)
s.settimeout(120)
try:
    while not answer_complete(got):
        data = s.recv(65536)
        if not data: break
        got += data
except OSError:
    pass
h, _, rest = got.partition(b"\r\n\r\n")
status = [l for l in h.split(b"\r\n") if l.startswith(b"HTTP/1.1 ")]
print(f"{waited:.3f}", int(early), status[-1][9:12].decode() if status else "000",
      rest.decode(errors="replace").replace(" ", "_") or "-")
)PY";

struct Curl {
  int exit_code = -1;
  unsigned status = 0;
  std::string headers;
  std::string body;
};

class TransferProcessTest : public SessionProcessFixture {
 protected:
  void SetUp() override {
    SessionProcessFixture::SetUp();
    if (HasFatalFailure()) return;
    // The code "code-NAME" signs in the firm's user "firm-user-NAME".
    start_peers(db.dsn(), [](const std::string& request) {
      std::smatch name;
      return std::regex_search(request, name, std::regex("code=code-([A-Za-z0-9]+)"))
                 ? "firm-user-" + name[1].str()
                 : std::string("firm-user-1");
    });
    if (HasFatalFailure()) return;
    workdir = std::filesystem::path(scratch.dir()) / "files";
    std::filesystem::create_directories(workdir);
  }

  void TearDown() override {
    stop();
    SessionProcessFixture::TearDown();
  }

  void stop() {
    if (server) {
      server->signal(SIGTERM);
      EXPECT_EQ(server->wait_exit(), 0) << server->err().substr(0, 4000);
      server.reset();
    }
  }

  Server::Options session_options() const {
    json config = json::parse(session_json("tenant-a", {std::string(kHost)}));
    if (download_timeout) config["download_timeout_seconds"] = *download_timeout;
    return SessionProcessFixture::session_options(config.dump(), db.dsn());
  }

  // The process, the agent template with its workspace and asset root (or
  // the variables `env`), a signed-in user and that user's binding,
  // activated; `execd` is then the exec daemon of the binding's environment,
  // holding the signing secret file.
  void start(const json& env = json{{"VORNIXBRUME_WORKSPACE", kWorkspace},
                                    {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", kAssetRoot}}) {
    stop();
    auto options = session_options();
    for (const auto& [name, value] : extra_env) options.env[name] = value;
    server = std::make_unique<Server>(scratch, options);
    ASSERT_TRUE(eventually_ready()) << server->err();
    const std::string body = scratch.write(
        "template.json", json{{"name", "tp"},
                              {"version", "1"},
                              {"image", "registry.example/agent:1"},
                              {"isolation_runtime", "runc"},
                              {"resources", {{"cpu_millis", 500}, {"memory_mib", 256}}},
                              {"env", env},
                              {"service", json::array({{{"protocol", "http"}, {"port", 8080}}})}}
                             .dump());
    ASSERT_EQ(agent_api("templates", body), "200");

    const User user = sign_in("code-1");
    if (HasFatalFailure()) return;
    token = user.token;
    user_id = user.id;
    binding = user.binding;
    environment_id = user.environment;
    execd = plane->execd(user.environment);
    ASSERT_NE(execd, nullptr);
    execd->expect_token(std::string(kExecdToken));
    execd->put_file(kWorkspace + "/config/.file_download_secret", kSecret + "\n");
    execd->clear_file_requests();
  }

  // A signed-in user of the agent-session service and the binding it uses,
  // activated (with its environment) as the agent API resolves it.
  struct User {
    std::string token;
    std::string id;
    std::string binding;
    std::string environment;
  };

  // Signs in with the firm's code `code` and activates the user's binding.
  User sign_in(const std::string& code) {
    User user;
    const auto answer = exchange(
        plain,
        request("POST", "/api/v1/auth/brixel/login", "application/json",
                R"({"authorizationCode":")" + code + R"(","agreementVersion":"2024-01"})", false),
        false);
    [&] { ASSERT_EQ(status_of(answer), "HTTP/1.1 200 OK") << answer << server->err(); }();
    if (HasFatalFailure()) return user;
    const json login = json::parse(body_of(answer));
    user.token = login.at("token");
    user.id = login.at("userId");
    const auto hashed = qor::testing::run_command(
        fmt::format("\"${{QOR_PYTHON:-python3}}\" -c 'import hashlib,json,sys; "
                    "print(hashlib.sha256(json.dumps(sys.argv[1:],"
                    "separators=(\",\",\":\")).encode()).hexdigest())' tenant-a '{}' assistant",
                    user.id));
    [&] { ASSERT_EQ(hashed.exit_code, 0); }();
    if (HasFatalFailure()) return user;
    user.binding = "vornix-" + hashed.output.substr(0, 64);
    const std::string resolved = scratch.write("resolved.json", "");
    const auto status =
        agent_api("templates/tp/versions/1/bindings/" + user.binding + "/resolve",
                  scratch.write("resolve.json", R"({"protocol":"http","port":8080})"), resolved);
    [&] { ASSERT_EQ(status, "200") << qor::testing::TestPki::read(resolved); }();
    if (HasFatalFailure()) return user;
    user.environment =
        json::parse(qor::testing::TestPki::read(resolved)).at("environment_id").get<std::string>();
    return user;
  }

  // A POST of the file `body` to the agent API of the process; the status.
  std::string agent_api(const std::string& route, const std::string& body,
                        const std::string& out = "/dev/null") const {
    return shell(fmt::format(
        "curl -sk --max-time {} -o '{}' -w '%{{http_code}}' -H 'Authorization: Bearer {}' "
        "-H 'content-type: application/json' --data-binary @'{}' "
        "https://127.0.0.1:{}/api/agent/v2/{}",
        qor::testing::scaled(120), out, kKey, body, tls, route));
  }

  // A request to the agent-session service, signed in unless told.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& content_type, const std::string& body,
                      bool signed_in = true, std::optional<std::size_t> length = {}) const {
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, kHost);
    if (signed_in) head += "Authorization: Bearer " + token + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n",
                        length.value_or(body.size()));
    return head + body;
  }

  // curl against the plain listener with the session's headers; `args` end
  // with the target path (and query).
  Curl curl(const std::string& args, const std::string& path) const {
    const auto headers = workdir / "headers";
    const auto body = workdir / "body";
    std::filesystem::remove(headers);
    std::filesystem::remove(body);
    const auto ran = qor::testing::run_command(
        fmt::format("curl -s --max-time {} -D {} -o {} -H 'Host: {}' -H 'Authorization: Bearer {}' "
                    "{} 'http://127.0.0.1:{}{}'",
                    qor::testing::scaled(120), headers.string(), body.string(), kHost, token, args,
                    plain, path));
    Curl out;
    out.exit_code = ran.exit_code;
    out.headers = read(headers);
    out.body = read(body);
    // The last status line: a "100 Continue" may come first.
    const auto last = out.headers.rfind("HTTP/1.1 ");
    if (last != std::string::npos && out.headers.size() > last + 12) {
      out.status = static_cast<unsigned>(std::stoi(out.headers.substr(last + 9, 3)));
    }
    return out;
  }

  // A file of `content` in the work folder.
  std::string write_file(const std::string& name, const std::string& content) const {
    return ::qor::testing::write_fixture_file(workdir / name, content);
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A verified asset under the asset root, its registration and a token.
  std::string asset(const std::string& name, const std::string& content) const {
    const std::string path = kAssetRoot + "/" + name;
    execd->put_file(path, content);
    execd->put_file(kAssetRoot + "/" + kAssetId + ".json", registration(path, content.size()));
    return transfer::sign(
        {{.claims = R"({"kind":"verified_asset_v1","path":")" + path +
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

  // The file requests the exec daemon received whose target starts so.
  std::vector<qor::testing::ExecdFake::FileRequest> requests_to(const std::string& prefix) const {
    std::vector<qor::testing::ExecdFake::FileRequest> out;
    for (auto& r : execd->file_requests()) {
      if (r.target.starts_with(prefix)) out.push_back(std::move(r));
    }
    return out;
  }

  static std::string header(const qor::testing::ExecdFake::FileRequest& r,
                            const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return {};
  }

  // Status and body of a kSlowUpload run: `size` bytes of file at `rate`
  // bytes a second, sent `piece` bytes at a time.
  // With `admitted`, the upload asks for 100 Continue and creates that file
  // once it has come.
  std::pair<unsigned, std::string> slow_upload(std::size_t size, std::size_t rate,
                                               const std::string& admitted = "",
                                               std::size_t piece = 16384) const {
    const auto script = workdir / "slow_upload.py";
    std::ofstream(script) << ::qor::testing::python_factor_line() << ::qor::testing::kAnswerComplete
                          << kSlowUpload;
    const auto ran = qor::testing::run_command(
        fmt::format("\"${{QOR_PYTHON:-python3}}\" {} {} {} {} {} '{}' {}", script.string(), plain,
                    size, rate, token, admitted, piece));
    const auto newline = ran.output.find('\n');
    if (newline == std::string::npos) return {0, ran.output};
    auto body = ran.output.substr(newline + 1);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    return {static_cast<unsigned>(std::stoi(ran.output.substr(0, newline))), body};
  }

  qor::testing::ScratchDatabase db;
  std::unique_ptr<Server> server;
  // Variables the process gets beside the session's own.
  std::map<std::string, std::string> extra_env;
  // The deadline of one file request, in seconds, when not the default.
  std::optional<int> download_timeout;
  std::filesystem::path workdir;
  // The binding's record in the agent store changed by `edit` (its value,
  // the binding as JSON), as another process sharing the store would.
  void edit_binding(const std::function<void(json&)>& edit) const {
    std::string key;
    std::istringstream keys(redis_cli("--scan --pattern '*binding*'"));
    for (std::string line; std::getline(keys, line);) {
      const auto value = redis_cli("GET '" + line + "'");
      const json record = json::parse(value, nullptr, false);
      if (record.is_object() && record.contains("value") && record["value"].is_object() &&
          record["value"].contains("phase") &&
          (line.find(binding) != std::string::npos ||
           record["value"].dump().find(binding) != std::string::npos)) {
        key = line;
      }
    }
    ASSERT_FALSE(key.empty()) << "no binding record of " << binding;
    json record = json::parse(redis_cli("GET '" + key + "'"));
    edit(record["value"]);
    ASSERT_EQ(redis_cli("SET '" + key + "' '" + record.dump() + "'"), "OK");
  }

  std::string token;
  std::string user_id;
  std::string binding;
  qor::testing::ExecdFake* execd = nullptr;
  std::string environment_id;

  const std::string& plane_environment() const { return environment_id; }
};

// The upload writes each file in two steps at the exec daemon and the
// download reads it back, both with the daemon's token; the refused file
// reaches the daemon not at all.
TEST_F(TransferProcessTest, UploadWritesAndDownloadReadsAtTheExecDaemon) {
  start();
  if (HasFatalFailure()) return;
  const auto a = write_file("a.txt", "hello upload");
  const auto b = write_file("b.exe", "MZ");
  auto got = curl("-F dir=sub -F file=@" + a + " -F file=@" + b, "/file-api/upload");
  ASSERT_EQ(got.status, 200u) << got.headers << got.body << server->err().substr(0, 4000);
  EXPECT_EQ(
      got.body,
      R"({"errors":[{"error":"INVALID_PATH","filename":"b.exe"}],"files":[{"filename":"a.txt",)"
      R"("mime_type":"text/plain","path":"/work/sub/a.txt","size_bytes":12}],"ok":true})");
  EXPECT_EQ(execd->file("/work/sub/a.txt"), "hello upload");
  EXPECT_FALSE(execd->file("/work/sub/b.exe"));

  // The two steps as the daemon saw them.
  const auto seen = execd->file_requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::regex upload(
      "/upload\\?path=%2Fwork%2Fsub%2Fa\\.txt&type=file&uploadId=([0-9a-f-]{36})&offset=0");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(seen[0].target, m, upload)) << seen[0].target;
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "hello upload");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target,
            "/upload/commit?path=%2Fwork%2Fsub%2Fa.txt&uploadId=" + m[1].str() + "&totalSize=12");
  for (const auto& r : seen) {
    EXPECT_EQ(header(r, "x-auth"), kExecdToken) << r.target;
    EXPECT_EQ(header(r, "host"), "execd.internal") << r.target;
  }

  // The signing secret cannot be overwritten by an upload.
  const auto secret = write_file(".file_download_secret", std::string(40, 'x'));
  got = curl("-F dir=config -F file=@" + secret, "/file-api/upload");
  EXPECT_EQ(
      got.body,
      R"({"errors":[{"error":"INVALID_PATH","filename":".file_download_secret"}],"files":[],"ok":true})");
  EXPECT_EQ(execd->file(kWorkspace + "/config/.file_download_secret"), kSecret + "\n");
  // Nor can an asset registration; any other file under the asset root can
  // be written.
  const auto reg = write_file(kAssetId + ".json", "{}");
  const auto notes = write_file("notes.json", "{}");
  got = curl("-F dir=assets -F file=@" + reg + " -F file=@" + notes, "/file-api/upload");
  EXPECT_EQ(got.body, R"({"errors":[{"error":"INVALID_PATH","filename":")" + kAssetId +
                          R"(.json"}],"files":[{"filename":"notes.json","mime_type":)"
                          R"("application/json","path":"/work/assets/notes.json","size_bytes":2}],)"
                          R"("ok":true})");
  EXPECT_FALSE(execd->file(kAssetRoot + "/" + kAssetId + ".json"));
  EXPECT_EQ(execd->file(kAssetRoot + "/notes.json"), "{}");

  // Read back with a token signed by an independent signer.
  execd->clear_file_requests();
  const auto tokens = transfer::sign(
      {{.claims = R"({"path":"/work/sub/a.txt","sid":"s"})"},
       {.secret = kSecret + "x", .claims = R"({"path":"/work/sub/a.txt","sid":"s"})"}});
  got = curl("", "/file-api/download?token=" + tokens[0]);
  EXPECT_EQ(got.status, 200u) << got.headers;
  EXPECT_EQ(got.body, "hello upload");
  // The signing secret and the file, both read with the daemon's token.
  const auto reads = requests_to("/download?");
  ASSERT_FALSE(reads.empty());
  std::size_t file_reads = 0;
  for (const auto& r : reads) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(header(r, "x-auth"), kExecdToken);
    if (r.target == "/download?path=%2Fwork%2Fsub%2Fa.txt&type=file") {
      ++file_reads;
    } else {
      EXPECT_EQ(r.target, "/download?path=%2Fwork%2Fconfig%2F.file_download_secret&type=file");
    }
  }
  EXPECT_GE(file_reads, 1u);
  got = curl("", "/file-api/download?token=" + tokens[1]);
  EXPECT_EQ(got.status, 403u);
  EXPECT_EQ(got.body, R"({"code":"FORBIDDEN","error":"invalid download token signature"})");
  // Without the session, nothing is read.
  execd->clear_file_requests();
  const auto anonymous = exchange(
      plain, request("GET", "/file-api/download?token=" + tokens[0], "", "", false), false);
  EXPECT_EQ(body_of(anonymous), R"({"code":"UNAUTHORIZED","error":"UNAUTHORIZED"})");
  EXPECT_TRUE(execd->file_requests().empty());
}

// A template whose asset root is its workspace and whose download secret
// is its own text: uploads write anywhere in the workspace, the secret
// file's place included (it plays no role), except a registration file
// right under the asset root, which fails on its own.
TEST_F(TransferProcessTest, AssetRootAtTheWorkspaceRefusesOnlyRegistrations) {
  start(json{{"VORNIXBRUME_WORKSPACE", kWorkspace},
             {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", kWorkspace + "/"},
             {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", kSecret}});
  if (HasFatalFailure()) return;
  const auto a = write_file("a.txt", "hello root");
  const auto reg = write_file(kAssetId + ".json", "{}");
  const auto upper = write_file("0123456789ABCDEF0123456789ABCDEF.json", "{}");
  const auto secret = write_file(".file_download_secret", std::string(40, 'x'));
  auto got = curl("-F file=@" + a + " -F file=@" + reg + " -F file=@" + upper, "/file-api/upload");
  ASSERT_EQ(got.status, 200u) << got.headers << got.body << server->err().substr(0, 4000);
  EXPECT_EQ(got.body, R"({"errors":[{"error":"INVALID_PATH","filename":")" + kAssetId +
                          R"(.json"}],"files":[{"filename":"a.txt","mime_type":"text/plain",)"
                          R"("path":"/work/a.txt","size_bytes":10},)"
                          R"({"filename":"0123456789ABCDEF0123456789ABCDEF.json","mime_type":)"
                          R"("application/json","path":)"
                          R"("/work/0123456789ABCDEF0123456789ABCDEF.json","size_bytes":2}],)"
                          R"("ok":true})");
  EXPECT_EQ(execd->file("/work/a.txt"), "hello root");
  EXPECT_FALSE(execd->file("/work/" + kAssetId + ".json"));

  // One level down is no registration; the secret file is not read.
  got = curl("-F dir=sub -F file=@" + reg, "/file-api/upload");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(execd->file("/work/sub/" + kAssetId + ".json"), "{}") << got.body;
  got = curl("-F dir=config -F file=@" + secret, "/file-api/upload");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(execd->file(kWorkspace + "/config/.file_download_secret"), std::string(40, 'x'))
      << got.body;
}

// The answers of both file paths that come before or around the transfer,
// one request each, through the process.
TEST_F(TransferProcessTest, FileEntryAnswerTable) {
  start();
  if (HasFatalFailure()) return;
  const std::string form = "multipart/form-data; boundary=XyZ";
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n\r\n"
      "abc\r\n--XyZ--\r\n";
  const auto with_agent_type = [](const std::string& type) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"agent_type\"\r\n\r\n" + type +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n"
           "\r\nabc\r\n--XyZ--\r\n";
  };
  // A request with extra header lines.
  const auto with_headers = [&](std::string request_text, const std::string& lines) {
    request_text.insert(request_text.find("\r\n") + 2, lines);
    return request_text;
  };
  const auto code = [](const std::string& c) {
    return R"({"code":")" + c + R"(","error":")" + c + R"("})";
  };
  const std::string download_token =
      transfer::sign({{.claims = R"({"path":"/work/d.txt","sid":"s"})"}})[0];
  execd->put_file("/work/d.txt", "download me");
  // Inline display is for verified assets.
  const std::string asset_token = asset("d.txt", "download me");

  struct Case {
    std::string name;
    std::string bytes;
    bool close_sending;
    std::string status;
    std::string body;  // "" for any
  };
  const std::vector<Case> cases = {
      {"upload of multipart/mixed",
       request("POST", "/file-api/upload", "multipart/mixed; boundary=XyZ", body), false,
       "HTTP/1.1 415 Unsupported Media Type", code("MULTIPART_REQUIRED")},
      {"upload without a content type", request("POST", "/file-api/upload", "", body), false,
       "HTTP/1.1 415 Unsupported Media Type", code("MULTIPART_REQUIRED")},
      {"upload of JSON", request("POST", "/file-api/upload", "application/json", "{}"), false,
       "HTTP/1.1 415 Unsupported Media Type", code("MULTIPART_REQUIRED")},
      {"upload with GET", request("GET", "/file-api/upload", "", ""), false,
       "HTTP/1.1 405 Method Not Allowed", code("METHOD_NOT_ALLOWED")},
      {"download with POST", request("POST", "/file-api/download?token=" + download_token, "", ""),
       false, "HTTP/1.1 405 Method Not Allowed", code("METHOD_NOT_ALLOWED")},
      {"download with PUT", request("PUT", "/file-api/download?token=" + download_token, "", ""),
       false, "HTTP/1.1 405 Method Not Allowed", code("METHOD_NOT_ALLOWED")},
      {"x-user-id of another user",
       with_headers(request("POST", "/file-api/upload", form, body), "x-user-id: someone-else\r\n"),
       false, "HTTP/1.1 403 Forbidden", code("USER_MISMATCH")},
      {"x-user-id of the user",
       with_headers(request("POST", "/file-api/upload", form, body),
                    "x-user-id: " + user_id + "\r\n"),
       false, "HTTP/1.1 200 OK", ""},
      {"declared length one past 64 MiB",
       request("POST", "/file-api/upload", form, "", true, 67108865), true,
       "HTTP/1.1 413 Payload Too Large", code("PAYLOAD_TOO_LARGE")},
      {"form agent type of another agent",
       request("POST", "/file-api/upload", form, with_agent_type("other")), false,
       "HTTP/1.1 400 Bad Request", code("AGENT_TYPE_MISMATCH")},
      {"form agent type of this agent",
       request("POST", "/file-api/upload", form, with_agent_type("assistant")), false,
       "HTTP/1.1 200 OK", ""},
  };
  for (const auto& c : cases) {
    const auto answer = exchange(plain, c.bytes, c.close_sending);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer.substr(0, 500);
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(answer), c.body) << c.name;
    }
  }

  // A declared length of exactly 64 MiB passes the head's checks: the body
  // is asked for (100 Continue) and its end, cut short, is the answer.
  {
    const auto answer =
        exchange(plain,
                 with_headers(request("POST", "/file-api/upload", form, "", true, 67108864),
                              "Expect: 100-continue\r\n"),
                 true);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n")) << answer.substr(0, 500);
    EXPECT_NE(answer.find("HTTP/1.1 400 Bad Request"), std::string::npos) << answer.substr(0, 500);
    EXPECT_TRUE(answer.ends_with(code("INVALID_MULTIPART"))) << answer.substr(0, 500);
  }

  // inline: only "1" and "true" ask for inline display.
  for (const auto& [value, disposition] : std::vector<std::pair<std::string, std::string>>{
           {"yes", "attachment"}, {"true", "inline"}, {"1", "inline"}, {"TRUE", "attachment"}}) {
    const auto got = curl("", "/file-api/download?token=" + asset_token + "&inline=" + value);
    EXPECT_EQ(got.status, 200u) << value << got.headers;
    EXPECT_EQ(got.body, "download me") << value;
    EXPECT_NE(got.headers.find("content-disposition: " + disposition + ";"), std::string::npos)
        << value << "\n"
        << got.headers;
  }

  // A user who never opened an agent session has no binding.
  const auto second =
      exchange(plain,
               request("POST", "/api/v1/auth/brixel/login", "application/json",
                       R"({"authorizationCode":"code-2","agreementVersion":"2024-01"})", false),
               false);
  ASSERT_EQ(status_of(second), "HTTP/1.1 200 OK") << second;
  const std::string second_token = json::parse(body_of(second)).at("token");
  ASSERT_NE(json::parse(body_of(second)).at("userId"), user_id);
  std::string upload = request("POST", "/file-api/upload", form, body, false);
  upload = with_headers(upload, "Authorization: Bearer " + second_token + "\r\n");
  auto answer = exchange(plain, upload, false);
  EXPECT_EQ(status_of(answer), "HTTP/1.1 404 Not Found") << answer;
  EXPECT_EQ(body_of(answer), code("NOT_FOUND"));

  // The binding without an environment id: the file access is refused.
  execd->clear_file_requests();
  edit_binding([](json& b) { b["environment_id"] = ""; });
  if (HasFatalFailure()) return;
  answer = exchange(plain, request("POST", "/file-api/upload", form, body), false);
  EXPECT_EQ(status_of(answer), "HTTP/1.1 403 Forbidden") << answer;
  EXPECT_EQ(body_of(answer), code("FORBIDDEN"));

  // The binding being deleted: both paths refuse.
  edit_binding([](json& b) { b["phase"] = "deleting"; });
  if (HasFatalFailure()) return;
  answer = exchange(plain, request("POST", "/file-api/upload", form, body), false);
  EXPECT_EQ(status_of(answer), "HTTP/1.1 409 Conflict") << answer;
  EXPECT_EQ(body_of(answer), code("BINDING_DELETING"));
  const auto refused = curl("", "/file-api/download?token=" + download_token);
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, code("BINDING_DELETING"));
  EXPECT_TRUE(requests_to("/upload").empty());
}

// A template whose workspace is missing or not absolute: the upload is an
// invalid request, before any binding is looked at, and the log names the
// rule the template breaks (the answer does not).
TEST_F(TransferProcessTest, UploadWithoutAUsableWorkspaceIsAnInvalidRequest) {
  const std::pair<json, std::string> cases[] = {
      {json{{"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", kAssetRoot}},
       "template env requires VORNIXBRUME_WORKSPACE"},
      {json{{"VORNIXBRUME_WORKSPACE", "work"}, {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", kAssetRoot}},
       "VORNIXBRUME_WORKSPACE requires an absolute Environment directory without parent "
       "traversal"}};
  for (const auto& [env, rule] : cases) {
    start(env);
    if (HasFatalFailure()) return;
    const auto answer = exchange(
        plain,
        request("POST", "/file-api/upload", "multipart/form-data; boundary=XyZ",
                "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n"
                "\r\nabc\r\n--XyZ--\r\n"),
        false);
    EXPECT_EQ(status_of(answer), "HTTP/1.1 400 Bad Request") << env.dump() << answer;
    EXPECT_EQ(body_of(answer), R"({"code":"INVALID_REQUEST","error":"INVALID_REQUEST"})")
        << env.dump();
    EXPECT_TRUE(requests_to("/upload").empty());
    const auto warned = server->wait_for_event("agent-session template refused");
    ASSERT_TRUE(warned) << env.dump() << server->out().substr(0, 4000);
    EXPECT_EQ(warned->value("level", ""), "WARN");
    EXPECT_EQ(warned->value("error", ""), rule);
    EXPECT_EQ(warned->value("path", ""), "/file-api/upload");
    EXPECT_EQ(warned->value("template", ""), "tp");
  }
}

// A download secret in the template shorter than 32 characters: every
// download answers 400 INVALID_REQUEST before the token is read, and each
// one logs a warning naming the rule.
TEST_F(TransferProcessTest, ShortDownloadSecretRefusesEveryDownloadAndSaysWhy) {
  start(json{{"VORNIXBRUME_WORKSPACE", kWorkspace},
             {"VORNIXBRUME_DOWNLOAD_ASSET_ROOT", kAssetRoot},
             {"VORNIXBRUME_FILE_DOWNLOAD_SECRET", std::string(24, 's')}});
  if (HasFatalFailure()) return;
  execd->put_file(kWorkspace + "/a.txt", "hello");
  // A token the template's own secret signs, for a file that is there.
  const std::string token = transfer::sign(
      {{.secret = std::string(24, 's'), .claims = R"({"path":"/work/a.txt","sid":"s"})"}})[0];
  execd->clear_file_requests();
  for (int i = 0; i < 2; ++i) {
    const auto got = curl("", "/file-api/download?token=" + token);
    EXPECT_EQ(got.status, 400u) << got.headers << got.body;
    EXPECT_EQ(got.body, R"({"code":"INVALID_REQUEST","error":"INVALID_REQUEST"})");
  }
  EXPECT_EQ(server->wait_for_events("agent-session template refused", 2), 2u)
      << server->out().substr(0, 4000);
  const auto warned = server->wait_for_event("agent-session template refused");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->value("level", ""), "WARN");
  EXPECT_EQ(warned->value("error", ""),
            "VORNIXBRUME_FILE_DOWNLOAD_SECRET requires at least 32 characters");
  EXPECT_EQ(warned->value("path", ""), "/file-api/download");
  EXPECT_EQ(warned->value("version", ""), "1");
  EXPECT_TRUE(requests_to("/").empty());
}

// Ranges, a file of two chunks, a range across the chunk border and HEAD.
TEST_F(TransferProcessTest, DownloadRangesChunksAndHead) {
  start();
  if (HasFatalFailure()) return;
  std::string content(70001, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);

  const std::string thousand = content.substr(0, 1000);
  auto token_of = asset("f.txt", thousand);
  const struct {
    std::string range;
    unsigned status;
    std::size_t start, length;
  } cases[] = {
      {"bytes=0-499", 206, 0, 500},
      {"bytes=-200", 206, 800, 200},
      {"bytes=1000-", 416, 0, 0},
  };
  for (const auto& c : cases) {
    const auto got = curl("-H 'range: " + c.range + "'", "/file-api/download?token=" + token_of);
    ASSERT_EQ(got.status, c.status) << c.range << "\n" << got.headers;
    EXPECT_EQ(got.exit_code, 0) << c.range;
    if (c.status == 416) {
      EXPECT_NE(got.headers.find("content-range: bytes */1000"), std::string::npos) << c.range;
      EXPECT_EQ(got.body, "");
    } else {
      EXPECT_EQ(got.body, thousand.substr(c.start, c.length)) << c.range;
      EXPECT_NE(got.headers.find(fmt::format("content-range: bytes {}-{}/1000", c.start,
                                             c.start + c.length - 1)),
                std::string::npos)
          << got.headers;
    }
  }

  // 65,537 bytes: read as 65,536 and 1.
  token_of = asset("g.bin", content.substr(0, 65537));
  execd->clear_file_requests();
  auto got = curl("", "/file-api/download?token=" + token_of);
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.body, content.substr(0, 65537));
  std::vector<std::string> ranges;
  for (const auto& r : requests_to("/download?path=%2Fwork%2Fassets%2Fg.bin")) {
    if (auto v = header(r, "range"); !v.empty()) ranges.push_back(v);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-65535", "bytes=65536-65536"}));

  // bytes=65000-70000 of 70,001 bytes: 5,001 bytes.
  token_of = asset("h.bin", content);
  got = curl("-H 'range: bytes=65000-70000'", "/file-api/download?token=" + token_of);
  EXPECT_EQ(got.status, 206u);
  EXPECT_EQ(got.body.size(), 5001u);
  EXPECT_EQ(got.body, content.substr(65000, 5001));
  EXPECT_NE(got.headers.find("content-range: bytes 65000-70000/70001"), std::string::npos)
      << got.headers;

  // HEAD: the head of the answer and no body.
  execd->clear_file_requests();
  got = curl("-I", "/file-api/download?token=" + token_of + "&inline=1");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.exit_code, 0);
  // curl -I writes the head as its output: nothing follows it.
  EXPECT_EQ(got.body, got.headers);
  EXPECT_TRUE(got.headers.ends_with("\r\n\r\n"));
  EXPECT_NE(got.headers.find("content-length: 70001"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("accept-ranges: bytes"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("content-disposition: inline; filename*=UTF-8''h.bin"),
            std::string::npos)
      << got.headers;
  for (const auto& r : requests_to("/download?path=%2Fwork%2Fassets%2Fh.bin")) {
    EXPECT_EQ(header(r, "range"), "") << "HEAD read content";
  }
}

// The SHA-256 of a generated file of `size` bytes, in lower-case hex.
std::string generated_sha256(std::uint64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string piece(1u << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    qor::testing::ExecdFake::generated_bytes(at, std::span<char>(piece.data(), n));
    EVP_DigestUpdate(ctx, piece.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// A large verified asset downloaded whole three times in a row (SHA-256
// equal), while requests forwarded to the environment's own service go
// through the same node relay all along and keep succeeding: the relay
// counts no reset from the ingress and never says GOAWAY. 128 MiB each
// time by default, to stay within CI's time on two cores (scripts/bench
// transfer downloads 1 GiB); QOR_TEST_LARGE_DOWNLOAD_MIB sets another size.
TEST_F(TransferProcessTest, LargeDownloadsCompleteWhileForwardedRequestsGoOn) {
  start();
  if (HasFatalFailure()) return;
  std::uint64_t mib = 128;
  if (const char* v = std::getenv("QOR_TEST_LARGE_DOWNLOAD_MIB"); v && *v) mib = std::stoull(v);
  const std::uint64_t size = mib << 20;
  const std::string path = kAssetRoot + "/large.bin";
  execd->put_generated_file(path, size);
  execd->put_file(kAssetRoot + "/" + kAssetId + ".json", registration(path, size));
  const auto token_of = transfer::sign(
      {{.claims = R"({"kind":"verified_asset_v1","path":")" + path + R"(","sid":"s","asset_id":")" +
                  kAssetId + R"(","digest":"sha256:)" + std::string(64, 'a') + R"(","size":)" +
                  std::to_string(size) + R"(,"exp":4102444800,"name":"large.bin"})"}})[0];
  const std::string expected = generated_sha256(size);
  const std::string environment = plane_environment();
  ASSERT_FALSE(environment.empty());

  // Requests to the environment's service, forwarded over the same relay,
  // one after the other until the downloads are done.
  std::atomic<bool> done{false};
  std::atomic<int> forwarded{0};
  std::atomic<int> failed{0};
  std::string last_failure;
  std::thread forwarding([&] {
    while (!done.load()) {
      const std::string got = shell(fmt::format(
          "curl -sk --max-time {} -H 'Authorization: Bearer {}' https://127.0.0.1:{}/{}/8080/",
          qor::testing::scaled(60), kKey, tls, environment));
      if (got == "environment " + environment + "\n") {
        ++forwarded;
      } else {
        ++failed;
        last_failure = got;
      }
    }
  });
  const auto file = workdir / "large.bin";
  for (int round = 0; round < 3; ++round) {
    execd->clear_file_requests();
    const auto ran = qor::testing::run_command(fmt::format(
        "curl -s --max-time {} -o {} -w '%{{http_code}}' -H 'Host: {}' "
        "-H 'Authorization: Bearer {}' 'http://127.0.0.1:{}/file-api/download?token={}' "
        "&& sha256sum {} | cut -c1-64",
        qor::testing::scaled(600), file.string(), kHost, token, plain, token_of, file.string()));
    EXPECT_EQ(ran.exit_code, 0) << "round " << round << ": " << ran.output;
    EXPECT_EQ(ran.output, "200" + expected + "\n") << "round " << round;
    EXPECT_EQ(std::filesystem::file_size(file), size) << "round " << round;
    std::filesystem::remove(file);
  }
  done = true;
  forwarding.join();
  EXPECT_GT(forwarded.load(), 0);
  EXPECT_EQ(failed.load(), 0) << last_failure;
  EXPECT_TRUE(plane->relay_resets().empty()) << plane->relay_resets().size() << " resets";
  EXPECT_EQ(plane->relay_goaways(), 0u);
}

// A registration withdrawn while the body is on its way: the body ends
// short, in whole chunks.
TEST_F(TransferProcessTest, RegistrationDeletedMidTransferCutsTheBody) {
  start();
  if (HasFatalFailure()) return;
  // Far more than the server's send buffer holds once the client stops
  // reading at 1 MiB.
  const std::string content(16u << 20, 'r');
  const auto token_of = asset("big.bin", content);
  const auto got = qor::testing::held_download(
      workdir, plain, "/file-api/download?token=" + token_of,
      {"Host: " + std::string(kHost), "Authorization: Bearer " + token}, 1u << 20, [&] {
        execd->put_file(kAssetRoot + "/" + kAssetId + ".json",
                        registration(kAssetRoot + "/big.bin", content.size(), "deleted"));
      });
  EXPECT_EQ(got.status, 200u) << got.output;
  EXPECT_EQ(got.length, static_cast<long long>(content.size()));
  EXPECT_GE(got.received, std::size_t{1} << 20) << got.output;
  EXPECT_LT(got.received, content.size()) << got.output;
  EXPECT_EQ(got.received % 65536, 0u) << got.output;
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unread.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The descriptors of a process, sorted by what could hold them: TCP
// connections accepted on one of its listeners (a client's), TCP
// connections it opened (by the peer's port: its pools' and peers'), and
// everything else (files, pipes, listeners, timers).
struct Descriptors {
  std::size_t inbound = 0;
  std::map<int, std::size_t> outbound;  // by the remote port
  std::size_t other = 0;
  std::string listing;  // for a failure's message
};

Descriptors descriptors(pid_t pid) {
  struct Tcp {
    int local = 0, remote = 0;
    bool listening = false;
  };
  // /proc/PID/net/tcp{,6}: "sl local rem st ... inode", ports in hex.
  std::map<std::string, Tcp> by_inode;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, skip, inode;
      fields >> sl >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) fields >> skip;
      fields >> inode;
      const auto port = [](const std::string& address) {
        return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16);
      };
      by_inode[inode] = {port(local), port(remote), state == "0A"};
    }
  }
  std::set<int> listening;
  for (const auto& [inode, tcp] : by_inode) {
    (void)inode;
    if (tcp.listening) listening.insert(tcp.local);
  }
  Descriptors out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    out.listing += it->path().filename().string() + " -> " + target + "\n";
    const auto found = target.starts_with("socket:[")
                           ? by_inode.find(target.substr(8, target.size() - 9))
                           : by_inode.end();
    if (found == by_inode.end() || found->second.listening) {
      ++out.other;
    } else if (listening.contains(found->second.local)) {
      ++out.inbound;
    } else {
      ++out.outbound[found->second.remote];
    }
  }
  return out;
}

// The port a PostgreSQL connection string names ("port=N" or "host:N/").
int pg_port(const std::string& dsn) {
  std::smatch m;
  if (std::regex_search(dsn, m, std::regex(R"(port='?(\d+))")) ||
      std::regex_search(dsn, m, std::regex(R"(:(\d+)/)"))) {
    return std::stoi(m[1]);
  }
  return -1;
}

// The SHA-256 of `bytes` in lower-case hex.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// What 20 concurrent uploads of 50 MB did to the process.
struct ConcurrentUploads {
  long baseline_kib = 0;  // VmRSS before
  long peak_kib = 0;      // the larger of VmHWM and the largest VmRSS sample
  int whole = 0;          // uploads answered 200 whose file the daemon holds intact
  std::vector<std::string> failures;
};

class UploadMemoryTest : public TransferProcessTest {
 protected:
  static constexpr int kUploads = 20;
  static constexpr std::size_t kFileBytes = 50'000'000;
  static constexpr std::uint64_t kBudget = 268435456;  // the default upload memory

  // The pools through which the process may hold more connections to a
  // peer after a burst than before it: each keeps what it opened, up to its
  // bound, until its idle connections age out (minutes later).
  struct Pool {
    std::string name;
    int port = -1;
    std::size_t bound = 0;        // connections
    std::size_t descriptors = 1;  // per connection
  };
  std::vector<Pool> pools() const {
    const std::string relay = plane->relay_address();
    // The node relay's connections: one shared pool and one share of the
    // node's bound per worker loop (one loop per usable core, at least two),
    // each share at least one connection.
    const std::size_t h2_max = config::IngressConfig{}.h2_max_connections_per_node;
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const std::size_t usable =
        sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0
            ? static_cast<std::size_t>(CPU_COUNT(&cores))
            : std::thread::hardware_concurrency();
    const std::size_t loops = std::max<std::size_t>(2, usable);
    return {{"node relay (HTTP/2)", std::stoi(relay.substr(relay.rfind(':') + 1)),
             h2_max + std::max(h2_max, loops)},
            // libpq's socket and the loop's own descriptor of it.
            {"account store (PostgreSQL)", pg_port(db.dsn()),
             net::pg::PoolOptions{}.max_connections, 2}};
  }

  // Every descriptor an upload took is given back: its client connection,
  // its files and pipes are gone, and the process holds no more connections
  // to any peer than it held `before`, but for its pools, each within its
  // bound.
  void expect_descriptors_back(pid_t pid, const Descriptors& before) const {
    const auto bounds = pools();
    const auto bound_of = [&](int port) {
      const auto held = before.outbound.find(port);
      std::size_t bound = held == before.outbound.end() ? 0 : held->second;
      for (const auto& pool : bounds) {
        if (pool.port == port) bound = std::max(bound, pool.bound * pool.descriptors);
      }
      return bound;
    };
    const auto settled = [&](const Descriptors& now) {
      if (now.inbound > before.inbound || now.other > before.other) return false;
      for (const auto& [port, count] : now.outbound) {
        if (count > bound_of(port)) return false;
      }
      return true;
    };
    // The clients' connections close as their processes end.
    Descriptors after = descriptors(pid);
    for (int i = 0; i < qor::testing::scaled(100) && !settled(after); ++i) {
      std::this_thread::sleep_for(100ms);
      after = descriptors(pid);
    }
    std::string named;
    for (const auto& pool : bounds) {
      named += fmt::format("{} on port {}: at most {} connections, {} descriptors each\n",
                           pool.name, pool.port, pool.bound, pool.descriptors);
    }
    EXPECT_TRUE(settled(after)) << "pools:\n"
                                << named << "before:\n"
                                << before.listing << "after:\n"
                                << after.listing
                                << shell(fmt::format("ss -tanp 2>/dev/null | grep 'pid={},'", pid));
  }

  // An upload of `size` bytes as the fixture's user is answered 200 and
  // lands whole at the exec daemon; how long it took from the request's
  // start to its answer.
  std::chrono::steady_clock::duration expect_upload_lands(const std::string& name,
                                                          std::size_t size) {
    std::string content(size, '\0');
    qor::testing::ExecdFake::generated_bytes(size, std::span<char>(content.data(), size));
    const auto file = write_file(name, content);
    const auto sent = std::chrono::steady_clock::now();
    const auto got = curl("-F file=@" + file, "/file-api/upload");
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(got.status, 200u) << name << " " << got.body << " curl exit " << got.exit_code;
    const auto stored = execd->file(kWorkspace + "/" + name);
    EXPECT_TRUE(stored && sha256_hex(*stored) == sha256_hex(content)) << name;
    execd->put_file(kWorkspace + "/" + name, "");
    return took;
  }

  // The process's log events with `message`.
  std::vector<json> logged(const std::string& message) const {
    std::vector<json> out;
    std::istringstream log(server->out());
    for (std::string line; std::getline(log, line);) {
      auto event = apiserver::testing::process::parse_event(line);
      if (!event.is_discarded() && event.value("message", "") == message) {
        out.push_back(std::move(event));
      }
    }
    return out;
  }

  // 20 uploads of `size` bytes at once, each a different file, each checked
  // at the exec daemon by its SHA-256 as soon as it is answered; the
  // process's resident set sampled all along.
  ConcurrentUploads upload_concurrently(std::size_t size = kFileBytes) {
    ConcurrentUploads out;
    const pid_t pid = server->pid();
    std::vector<std::string> files, digests;
    for (int i = 0; i < kUploads; ++i) {
      std::string content(size, '\0');
      qor::testing::ExecdFake::generated_bytes(static_cast<std::uint64_t>(i) * 7919,
                                               std::span<char>(content.data(), content.size()));
      digests.push_back(sha256_hex(content));
      files.push_back(write_file(fmt::format("up-{}.dat", i), content));
    }
    out.baseline_kib = status_kib(pid, "VmRSS");
    std::atomic<long> sampled{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        const long now = status_kib(pid, "VmRSS");
        if (now > sampled.load()) sampled = now;
        std::this_thread::sleep_for(20ms);
      }
    });
    std::mutex mutex;
    std::vector<std::thread> uploads;
    for (int i = 0; i < kUploads; ++i) {
      uploads.emplace_back([&, i] {
        const auto answer = workdir / fmt::format("answer-{}.json", i);
        const auto ran = qor::testing::run_command(fmt::format(
            "curl -s --max-time {} -o {} -w '%{{http_code}}' -H 'Host: {}' "
            "-H 'Authorization: Bearer {}' -F file=@{} 'http://127.0.0.1:{}/file-api/upload'",
            qor::testing::scaled(600), answer.string(), kHost, token,
            files[static_cast<std::size_t>(i)], plain));
        const std::string body = read(answer);
        const std::string path = fmt::format("/work/up-{}.dat", i);
        std::lock_guard lock(mutex);
        const auto stored = execd->file(path);
        const bool intact = ran.exit_code == 0 && ran.output == "200" && stored &&
                            stored->size() == size &&
                            sha256_hex(*stored) == digests[static_cast<std::size_t>(i)] &&
                            body.find(fmt::format(R"("size_bytes":{})", size)) != std::string::npos;
        if (intact) {
          ++out.whole;
        } else {
          out.failures.push_back(fmt::format("upload {}: curl {} status {} stored {} answer {}", i,
                                             ran.exit_code, ran.output, stored ? stored->size() : 0,
                                             body.substr(0, 300)));
        }
        // The daemon's copies go: this test's own memory stays small.
        execd->put_file(path, "");
        execd->clear_file_requests();
      });
    }
    for (auto& t : uploads) t.join();
    done = true;
    sampler.join();
    out.peak_kib = std::max(sampled.load(), status_kib(pid, "VmHWM"));
    return out;
  }
};

// 20 uploads of 50 MB at once land whole, while the process's resident set
// never passes the upload memory budget by more than 100 MB (each body held
// once, and no more bodies at a time than the budget allows); every
// descriptor they took is given back.
TEST_F(UploadMemoryTest, ConcurrentUploadsLandWholeWithinTheMemoryBudget) {
  start();
  if (HasFatalFailure()) return;
  // 20 small uploads at once first (all of them fit the budget together):
  // the connections the process keeps (to the node relay, Redis, the
  // account store) are open by then.
  const auto warm = upload_concurrently(5'000'000);
  ASSERT_EQ(warm.whole, kUploads);
  const pid_t pid = server->pid();
  const Descriptors before = descriptors(pid);

  const auto got = upload_concurrently();
  EXPECT_EQ(got.whole, kUploads);
  for (const auto& f : got.failures) ADD_FAILURE() << f;
  constexpr long kLimitKib = static_cast<long>((kBudget + 100'000'000) / 1024);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // AddressSanitizer's quarantine keeps freed memory resident (the process
  // starts near 700 MB there), and ThreadSanitizer's shadow memory grows with
  // every byte touched (1.5 GB at the peak): the resident set says nothing of
  // the budget under either.
  (void)kLimitKib;
#else
  EXPECT_LE(got.peak_kib, kLimitKib) << "baseline " << got.baseline_kib << " KiB";
#endif
  // Nothing an upload took stays.
  expect_descriptors_back(pid, before);
  std::printf("peak %ld KiB, baseline %ld KiB, limit %ld KiB\n", got.peak_kib, got.baseline_kib,
              kLimitKib);
}

// scripts/bench transfer: the peak resident set of the process during 20
// concurrent 50 MB uploads, beside the bound (the budget and 100 MB).
TEST_F(UploadMemoryTest, DISABLED_UploadPeakMemory) {
  start();
  if (HasFatalFailure()) return;
  const auto got = upload_concurrently();
  const long limit_mb = static_cast<long>((kBudget + 100'000'000) / 1'000'000);
  std::printf("row transfer-upload-20x50MB-peak-rss-MB %ld %ld ours<=%ld\n",
              got.whole == kUploads ? got.peak_kib * 1024 / 1'000'000 : -1, limit_mb, limit_mb);
  std::printf("row transfer-upload-20x50MB-whole %d %d >=1.0\n", got.whole, kUploads);
  EXPECT_EQ(got.whole, kUploads);
}

// Uploads that declare 67,000,000 bytes, send their part's head and 1 MB,
// then nothing, one connection per token given. Each asks for 100 Continue
// and sends its bytes once it comes (or after WAIT seconds without it).
// When all have sent, READY is created; until GO exists, any answer that
// comes is noted as early. Then each answer is read (for up to WAIT
// seconds). Prints "continued early status body" per upload, in order.
constexpr std::string_view kStalledUploads = R"PY(
import os, select, socket, sys, time
port, wait, ready, go = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
tokens = sys.argv[5:]
b = "StallB"
conns, got = [], []
for t in tokens:
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall((f"POST /file-api/upload HTTP/1.1\r\nHost: agent.example\r\nAuthorization: Bearer {t}\r\n"
               f"Content-Type: multipart/form-data; boundary={b}\r\nContent-Length: 67000000\r\n"
               f"Expect: 100-continue\r\n\r\n").encode())
    conns.append(s)
    got.append(b"")
end = time.time() + wait
pending = set(range(len(conns)))
while pending and time.time() < end:
    r, _, _ = select.select([conns[i] for i in pending], [], [], 0.1)
    for s in r:
        i = conns.index(s)
        data = s.recv(65536)
        got[i] += data
        if not data or b"\r\n\r\n" in got[i]:
            pending.discard(i)
continued = []
for i, s in enumerate(conns):
    yes = got[i].startswith(b"HTTP/1.1 100 ")
    continued.append(yes)
    if yes:
        got[i] = got[i].partition(b"\r\n\r\n")[2]
    part = (f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="stall.dat"\r\n\r\n'
            .encode() + b"z" * 1000000)
    try:
        s.sendall(part)
    except OSError:
        pass
open(ready, "w").close()
early = [len(g) > 0 for g in got]
while not os.path.exists(go):
    r, _, _ = select.select(conns, [], [], 0.05)
    for s in r:
        i = conns.index(s)
        early[i] = True
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        got[i] += data
end = time.time() + wait
for i, s in enumerate(conns):
    s.settimeout(max(1, end - time.time()))
    try:
        while not answer_complete(got[i]):
            data = s.recv(65536)
            if not data: break
            got[i] += data
    except OSError:
        pass
    h, _, rest = got[i].partition(b"\r\n\r\n")
    status = h[9:12].decode() if h.startswith(b"HTTP/1.1 ") else "000"
    print(int(continued[i]), int(early[i]), status, rest.decode(errors="replace").replace(" ", "_") or "-")
)PY";

// Twelve uploads stalled part-way (one each of twelve users), all still
// connected, lock nobody out: another user's 1 KB upload and 40 MB upload
// are answered 200 and land whole while all twelve are held, none of them
// answered yet. Each stalled body holds only what it sent; once it has
// sent less than the minimum rate for a window it is answered 400
// INVALID_MULTIPART and gives back what it held, and then 20 concurrent
// 50 MB uploads still land whole within the budget. (Many bodies of one
// user: UploadMemoryTest.OneUsersTricklingUploadsLockNobodyOut.)
TEST_F(UploadMemoryTest, StalledUploadsLockNobodyOut) {
  start();
  if (HasFatalFailure()) return;
  std::vector<std::string> tokens;
  for (int i = 0; i < 12; ++i) {
    const User user = sign_in(fmt::format("code-s{}", i));
    if (HasFatalFailure()) return;
    tokens.push_back(user.token);
  }
  const pid_t pid = server->pid();
  const Descriptors before = descriptors(pid);

  const auto script = workdir / "stalled_uploads.py";
  const auto ready = workdir / "stalled_ready";
  const auto go = workdir / "stalled_go";
  std::ofstream(script) << ::qor::testing::kAnswerComplete << kStalledUploads;
  qor::testing::CommandResult stalled;
  std::thread stallers([&] {
    std::string args;
    for (const auto& t : tokens) args += " " + t;
    // Long enough for the rate bound to answer each of them.
    stalled = qor::testing::run_command(
        fmt::format("\"${{QOR_PYTHON:-python3}}\" {} {} {} {} {}{}", script.string(), plain,
                    qor::testing::scaled(transfer::kUploadRateWindowSeconds * 3), ready.string(),
                    go.string(), args));
  });
  for (int i = 0; i < qor::testing::scaled(6000) && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const bool all_sent = std::filesystem::exists(ready);

  // Another user's uploads while all twelve are held.
  if (all_sent) {
    expect_upload_lands("small.dat", 1024);
    expect_upload_lands("large.dat", 40'000'000);
  }
  std::ofstream(go).flush();
  stallers.join();
  ASSERT_TRUE(all_sent) << stalled.output;

  std::istringstream lines(stalled.output);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    int continued = 0;
    int early = 0;
    std::string status;
    std::string body;
    ASSERT_TRUE(lines >> continued >> early >> status >> body) << stalled.output;
    // It was reading (its 100 Continue came), and nothing answered it
    // while the other user's uploads went on.
    EXPECT_EQ(continued, 1) << "upload " << i;
    EXPECT_EQ(early, 0) << "upload " << i;
    EXPECT_EQ(status, "400") << "upload " << i;
    EXPECT_EQ(body, R"({"code":"INVALID_MULTIPART","error":"INVALID_MULTIPART"})")
        << "upload " << i;
  }
  // Each stall was noted, and nobody had to wait for memory.
  EXPECT_EQ(logged("upload body too slow").size(), 12u);
  EXPECT_EQ(logged("upload waiting for upload memory").size(), 0u);

  const auto got = upload_concurrently();
  EXPECT_EQ(got.whole, kUploads);
  for (const auto& f : got.failures) ADD_FAILURE() << f;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(got.peak_kib, static_cast<long>((kBudget + 100'000'000) / 1024));
#endif
  expect_descriptors_back(pid, before);
}

// Uploads of one user that send a burst and then trickle, COUNT at once:
// each declares DECLARED bytes, sends its part's head and BURST bytes as
// fast as the server reads them, then one byte every TRICKLE seconds. Once
// every upload trickles or has been held back for two seconds, READY is
// created; an answer that comes before GO exists is noted as early. Prints
// "early status seconds body" per upload, in order, once all are answered
// or WAIT seconds have passed: `seconds` from the end of its burst to its
// answer (-1 without either).
constexpr std::string_view kTricklingUploads = R"PY(
import os, select, socket, sys, threading, time
port, count, declared, burst = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
trickle, wait, ready, go, token = float(sys.argv[5]), float(sys.argv[6]), sys.argv[7], sys.argv[8], sys.argv[9]
b = "TrickleB"
end = time.time() + wait

class Upload:
    def __init__(self):
        self.got, self.early, self.progress = b"", False, time.time()
        self.trickling = self.answered = None

def run(u):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    pending = (f"POST /file-api/upload HTTP/1.1\r\nHost: agent.example\r\nAuthorization: Bearer {token}\r\n"
               f"Content-Type: multipart/form-data; boundary={b}\r\nContent-Length: {declared}\r\n\r\n"
               f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="trickle.dat"\r\n\r\n').encode()
    left, piece, next_byte = burst, b"h" * 65536, None
    while time.time() < end and not answer_complete(u.got):
        writing = bool(pending) or left > 0
        r, w, _ = select.select([s], [s] if writing else [], [], 0.2)
        if r:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data: break
            if not u.got: u.early, u.answered = not os.path.exists(go), time.time()
            u.got += data
            continue
        try:
            if w:
                if not pending:
                    pending, left = piece[:min(len(piece), left)], left - min(len(piece), left)
                pending = pending[s.send(pending):]
                u.progress = time.time()
            elif not writing:
                if u.trickling is None: u.trickling = time.time()
                if next_byte is None or time.time() >= next_byte:
                    if next_byte is not None: s.send(b"t")
                    next_byte = time.time() + trickle
        except OSError:
            break
    s.close()

uploads = [Upload() for _ in range(count)]
threads = [threading.Thread(target=run, args=(u,)) for u in uploads]
for t in threads: t.start()
while time.time() < end and not all(u.trickling or time.time() - u.progress > 2 for u in uploads):
    time.sleep(0.1)
open(ready, "w").close()
for t in threads: t.join()
for u in uploads:
    h, _, rest = u.got.partition(b"\r\n\r\n")
    status = h[9:12].decode() if h.startswith(b"HTTP/1.1 ") else "000"
    took = u.answered - u.trickling if u.answered and u.trickling else -1
    print(int(u.early), status, f"{took:.3f}", rest.decode(errors="replace").replace(" ", "_") or "-")
)PY";

// One user's five uploads, each sending 55 MB of a declared 60 MB at once
// and then a byte every 25 s (progress to a bound on stalls, far below the
// minimum rate), lock nobody out: the user's bodies hold at most its share
// of the upload memory, so another user's 1 KB and 40 MB uploads, sent while
// all five are open, are each answered 200 within 5 s and land whole. Each
// of the five is answered 400 INVALID_MULTIPART within the rate window of
// the end of its burst (logged as too slow, so before the request's
// deadline), the ones held back meanwhile waiting for their own user's
// bodies without their wait counting against them; then 20 concurrent
// 50 MB uploads still land whole within the budget, and descriptors come
// back.
TEST_F(UploadMemoryTest, OneUsersTricklingUploadsLockNobodyOut) {
  start();
  if (HasFatalFailure()) return;
  const User hog = sign_in("code-hog");
  if (HasFatalFailure()) return;
  const pid_t pid = server->pid();
  const Descriptors before = descriptors(pid);

  constexpr int kHogUploads = 5;
  const auto script = workdir / "trickling_uploads.py";
  const auto ready = workdir / "trickling_ready";
  const auto go = workdir / "trickling_go";
  std::ofstream(script) << ::qor::testing::kAnswerComplete << kTricklingUploads;
  qor::testing::CommandResult trickled;
  std::thread hogs([&] {
    // Long enough for each of the five in turn to meet the rate bound.
    trickled = qor::testing::run_command(
        fmt::format("\"${{QOR_PYTHON:-python3}}\" {} {} {} 60000000 55000000 25 {} {} {} {}",
                    script.string(), plain, kHogUploads,
                    qor::testing::scaled(transfer::kUploadRateWindowSeconds * kHogUploads * 3),
                    ready.string(), go.string(), hog.token));
  });
  for (int i = 0; i < qor::testing::scaled(6000) && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const bool all_sent = std::filesystem::exists(ready);
  if (all_sent) {
    for (const auto& [name, size] :
         {std::pair<std::string, std::size_t>{"small.dat", 1024}, {"large.dat", 40'000'000}}) {
      EXPECT_LE(expect_upload_lands(name, size), std::chrono::seconds(qor::testing::scaled(5)))
          << name;
    }
  }
  std::ofstream(go).flush();
  hogs.join();
  ASSERT_TRUE(all_sent) << trickled.output;

  // The rate window from the end of each burst, and a little for the
  // answer to travel; never before it (the last bytes of a burst may have
  // been read a little before the client saw them go).
  const double bound = transfer::kUploadRateWindowSeconds + qor::testing::scaled(2);
  std::istringstream lines(trickled.output);
  for (int i = 0; i < kHogUploads; ++i) {
    int early = 0;
    std::string status;
    double took = 0;
    std::string body;
    ASSERT_TRUE(lines >> early >> status >> took >> body) << trickled.output;
    EXPECT_EQ(early, 0) << "upload " << i;
    EXPECT_EQ(status, "400") << "upload " << i;
    EXPECT_EQ(body, R"({"code":"INVALID_MULTIPART","error":"INVALID_MULTIPART"})")
        << "upload " << i;
    EXPECT_GE(took, transfer::kUploadRateWindowSeconds - 1) << "upload " << i;
    EXPECT_LE(took, bound) << "upload " << i;
  }
  EXPECT_EQ(logged("upload body too slow").size(), std::size_t{kHogUploads});
  // The user's later bodies waited for its own, within its part.
  const auto waits = logged("upload waiting for upload memory");
  EXPECT_FALSE(waits.empty());
  for (const auto& wait : waits) {
    EXPECT_EQ(wait.value("user_id", ""), hog.id) << wait.dump();
    EXPECT_LE(wait.value("user_held", std::uint64_t{1} << 40),
              wait.value("user_part", std::uint64_t{0}))
        << wait.dump();
  }
  EXPECT_EQ(logged("upload cut for upload memory").size(), 0u);

  const auto got = upload_concurrently();
  EXPECT_EQ(got.whole, kUploads);
  for (const auto& f : got.failures) ADD_FAILURE() << f;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LE(got.peak_kib, static_cast<long>((kBudget + 100'000'000) / 1024));
#endif
  expect_descriptors_back(pid, before);
}

// With the smallest budget (one largest body), a body behind another takes
// only what leaves the one ahead room for the rest of its declared length,
// not the largest body's: two 30 MB uploads fit together, so the second
// never waits for memory while the first is still arriving.
TEST_F(UploadMemoryTest, ABodyBehindAnotherIsChargedForWhatTheOtherDeclared) {
  extra_env["QOR_DATA_PLANE_INGRESS_UPLOAD_MEMORY_BYTES"] = "67108864";
  start();
  if (HasFatalFailure()) return;
  const auto admitted = (workdir / "first_admitted").string();
  std::pair<unsigned, std::string> first;
  std::thread slow([&] { first = slow_upload(30'000'000, 3'000'000, admitted); });
  for (int i = 0; i < qor::testing::scaled(2400) && !std::filesystem::exists(admitted); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  std::string content(30'000'000, '\0');
  qor::testing::ExecdFake::generated_bytes(7, std::span<char>(content.data(), content.size()));
  const auto file = write_file("second.dat", content);
  const auto second = curl("-F file=@" + file, "/file-api/upload");
  slow.join();
  EXPECT_EQ(first.first, 200u) << first.second;
  EXPECT_EQ(second.status, 200u) << second.body;
  const auto stored = execd->file(kWorkspace + "/second.dat");
  EXPECT_TRUE(stored && sha256_hex(*stored) == sha256_hex(content))
      << second.body << " stored " << (stored ? stored->size() : 0);
  std::istringstream log(server->out());
  for (std::string line; std::getline(log, line);) {
    EXPECT_EQ(line.find("upload waiting for upload memory"), std::string::npos) << line;
  }
}

// Time a body waits for memory is not time its client was slow: with the
// smallest budget, held by a body of the whole budget that takes longer
// than the rate window to arrive, a second one as large, whose client waits
// for its 100 Continue, waits for the first, then is read and lands whole.
TEST_F(UploadMemoryTest, ABodyThatWaitsForMemoryLongerThanTheRateWindowLands) {
  extra_env["QOR_DATA_PLANE_INGRESS_UPLOAD_MEMORY_BYTES"] = "67108864";
  start();
  if (HasFatalFailure()) return;
  // kSlowUpload's body: its file and 86 bytes of multipart framing.
  constexpr std::size_t kWholeBudget = 67108864 - 86;
  const auto admitted = (workdir / "first_admitted").string();
  std::pair<unsigned, std::string> first;
  std::thread slow([&] {
    first = slow_upload(kWholeBudget, kWholeBudget / (transfer::kUploadRateWindowSeconds + 10),
                        admitted);
  });
  for (int i = 0; i < qor::testing::scaled(2400) && !std::filesystem::exists(admitted); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const auto second =
      slow_upload(kWholeBudget, 100'000'000, (workdir / "second_admitted").string());
  slow.join();
  EXPECT_EQ(first.first, 200u) << first.second;
  EXPECT_EQ(second.first, 200u) << second.second;
  EXPECT_NE(second.second.find(fmt::format(R"("size_bytes":{})", kWholeBudget)), std::string::npos)
      << second.second;
  // It did wait, and nobody was too slow.
  EXPECT_EQ(logged("upload waiting for upload memory").size(), 1u);
  EXPECT_EQ(logged("upload body too slow").size(), 0u);
}

// The minimum rate meets its tricklers: a client that sends a quarter more
// than the rate asks, in small pieces, for several windows lands whole; one
// that sends a quarter less is answered 400 INVALID_MULTIPART once its first
// window has passed, logged as too slow.
TEST_F(UploadMemoryTest, AClientJustAboveTheMinimumRateLandsOneJustBelowIsCut) {
  start();
  if (HasFatalFailure()) return;
  constexpr std::size_t kPerSecond = transfer::kUploadMinBytes / transfer::kUploadRateWindowSeconds;
  constexpr std::size_t kAbove = kPerSecond * 5 / 4;
  constexpr std::size_t kBelow = kPerSecond * 3 / 4;
  std::pair<unsigned, std::string> below;
  std::thread slow([&] { below = slow_upload(3 * transfer::kUploadMinBytes, kBelow, "", kBelow); });
  // Two windows and a half.
  constexpr std::size_t kAboveSize = kAbove * transfer::kUploadRateWindowSeconds * 5 / 2;
  const auto above = slow_upload(kAboveSize, kAbove, "", kAbove);
  slow.join();
  EXPECT_EQ(above.first, 200u) << above.second;
  EXPECT_NE(above.second.find(fmt::format(R"("size_bytes":{})", kAboveSize)), std::string::npos)
      << above.second;
  EXPECT_EQ(below.first, 400u) << below.second;
  EXPECT_EQ(below.second, R"({"code":"INVALID_MULTIPART","error":"INVALID_MULTIPART"})");
  const auto slow_logged = logged("upload body too slow");
  ASSERT_EQ(slow_logged.size(), 1u);
  EXPECT_LT(slow_logged[0].value("received_in_window", std::uint64_t{1} << 40),
            transfer::kUploadMinBytes)
      << slow_logged[0].dump();
}

// A user alone may hold as many bodies at once as fit the whole upload
// memory: two of one user's 60 MB bodies are held at once, neither waits
// for memory, and both are cut by the rate bound in the same window.
TEST_F(UploadMemoryTest, OneUserAloneHoldsAsManyBodiesAsFitTheMemory) {
  start();
  if (HasFatalFailure()) return;
  const auto script = workdir / "trickling_uploads.py";
  std::ofstream(script) << ::qor::testing::kAnswerComplete << kTricklingUploads;
  const auto ran = qor::testing::run_command(fmt::format(
      "\"${{QOR_PYTHON:-python3}}\" {} {} 2 60000000 55000000 25 {} {} {} {}", script.string(),
      plain, qor::testing::scaled(transfer::kUploadRateWindowSeconds * 4),
      (workdir / "ready").string(), (workdir / "go").string(), token));
  std::istringstream lines(ran.output);
  const double bound = transfer::kUploadRateWindowSeconds + qor::testing::scaled(2);
  for (int i = 0; i < 2; ++i) {
    int early = 0;
    std::string status;
    double took = 0;
    std::string body;
    ASSERT_TRUE(lines >> early >> status >> took >> body) << ran.output;
    EXPECT_EQ(status, "400") << "upload " << i << ": " << body;
    EXPECT_GE(took, 0) << "upload " << i;
    EXPECT_LE(took, bound) << "upload " << i;
  }
  EXPECT_EQ(logged("upload waiting for upload memory").size(), 0u);
  EXPECT_EQ(logged("upload body too slow").size(), 2u);
}

// Many uploads at once over one thread of non-blocking sockets: for each
// "TOKEN:COUNT" argument, COUNT uploads with that session token, each
// declaring DECLARED bytes, sending its part's head and BURST bytes as fast
// as the server reads them, then PIECE bytes every INTERVAL seconds (never,
// when INTERVAL is 0). Raises its own open-file limit to the hard one. Once
// every upload has sent its burst or been held back for two seconds, READY
// is created. Prints "status seconds body" per upload, in order, once all
// are answered or WAIT seconds have passed: `seconds` from the start to its
// answer (-1 without one).
constexpr std::string_view kManyUploads = R"PY(
import os, resource, selectors, socket, sys, time
port, declared, burst, piece = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
interval, wait, ready = float(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft < hard: resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
b = "ManyB"
start = time.time()
end = start + wait
sel = selectors.DefaultSelector()
BOTH = selectors.EVENT_READ | selectors.EVENT_WRITE

class Upload: pass

uploads = []
for arg in sys.argv[8:]:
    token, count = arg.rsplit(":", 1)
    for _ in range(int(count)):
        u = Upload()
        u.got, u.answered, u.burst_sent, u.next, u.progress = b"", None, None, None, time.time()
        u.out = (f"POST /file-api/upload HTTP/1.1\r\nHost: agent.example\r\nAuthorization: Bearer {token}\r\n"
                 f"Content-Type: multipart/form-data; boundary={b}\r\nContent-Length: {declared}\r\n\r\n"
                 f'--{b}\r\nContent-Disposition: form-data; name="file"; filename="many.dat"\r\n\r\n').encode()
        u.left = burst
        u.s = socket.socket()
        u.s.setblocking(False)
        u.s.connect_ex(("127.0.0.1", port))
        sel.register(u.s, BOTH, u)
        uploads.append(u)
filler = b"m" * 65536
readied = False

def done(u):
    u.answered = time.time()
    sel.unregister(u.s)
    u.s.close()

while time.time() < end and any(u.answered is None for u in uploads):
    for key, mask in sel.select(0.05):
        u = key.data
        if u.answered is not None: continue
        if mask & selectors.EVENT_READ:
            try:
                data = u.s.recv(65536)
            except OSError:
                data = b""
            u.got += data
            if not data or answer_complete(u.got):
                done(u)
                continue
        if mask & selectors.EVENT_WRITE:
            if not u.out and u.left > 0:
                n = min(len(filler), u.left)
                u.out, u.left = filler[:n], u.left - n
            try:
                if u.out:
                    u.out = u.out[u.s.send(u.out):]
                    u.progress = time.time()
            except BlockingIOError:
                pass
            except OSError:
                u.out, u.left = b"", 0
            if not u.out and u.left == 0:
                if u.burst_sent is None:
                    u.burst_sent = time.time()
                    u.next = u.burst_sent + interval
                sel.modify(u.s, selectors.EVENT_READ, u)
    now = time.time()
    for u in uploads:
        if u.answered is None and u.burst_sent is not None and interval > 0 and now >= u.next:
            u.out, u.next = b"t" * piece, u.next + interval
            sel.modify(u.s, BOTH, u)
    if not readied and all(u.answered is not None or u.burst_sent is not None
                           or now - u.progress > 2 for u in uploads):
        open(ready, "w").close()
        readied = True
if not readied: open(ready, "w").close()
for u in uploads:
    h, _, rest = u.got.partition(b"\r\n\r\n")
    status = h[9:12].decode() if h.startswith(b"HTTP/1.1 ") else "000"
    took = f"{u.answered - start:.3f}" if u.answered and u.got else "-1"
    print(status, took, rest.decode(errors="replace").replace(" ", "_") or "-")
)PY";

// What kManyUploads printed of one upload.
struct ManyAnswer {
  std::string status;
  double seconds = -1;
  std::string body;
};

// Waits a test-scaled time for `path` to exist.
bool appears(const std::filesystem::path& path, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + qor::testing::scaled(bound);
  while (std::chrono::steady_clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return std::filesystem::exists(path);
}

class UploadAdmissionTest : public UploadMemoryTest {
 protected:
  // kManyUploads with `uploads` ("TOKEN:COUNT" each), run on a thread of its
  // own; `answers` holds its lines once `join` returns.
  void start_many(std::uint64_t declared, std::uint64_t burst, std::uint64_t piece, double interval,
                  std::chrono::seconds wait, const std::vector<std::string>& uploads) {
    const auto script = workdir / "many_uploads.py";
    ready = workdir / "many_ready";
    std::ofstream(script) << ::qor::testing::kAnswerComplete << kManyUploads;
    std::string args;
    for (const auto& u : uploads) args += " '" + u + "'";
    const std::string command = fmt::format(
        "\"${{QOR_PYTHON:-python3}}\" {} {} {} {} {} {} {} {}{}", script.string(), plain, declared,
        burst, piece, interval, qor::testing::scaled(wait).count(), ready.string(), args);
    many = std::thread([this, command] { ran = qor::testing::run_command(command); });
  }
  std::vector<ManyAnswer> join() {
    if (many.joinable()) many.join();
    std::vector<ManyAnswer> out;
    std::istringstream lines(ran.output);
    for (ManyAnswer a; lines >> a.status >> a.seconds >> a.body;) out.push_back(a);
    return out;
  }
  void TearDown() override {
    if (many.joinable()) {
      stop();
      many.join();
    }
    UploadMemoryTest::TearDown();
  }
  // The status of a curl request with the key to `url`, and the seconds it
  // took.
  std::pair<std::string, double> timed(const std::string& url) const {
    const auto sent = std::chrono::steady_clock::now();
    const std::string status = shell(fmt::format(
        "curl -sk --max-time {} -o /dev/null -w '%{{http_code}}' -H 'Authorization: Bearer {}' "
        "'{}'",
        qor::testing::scaled(60), kKey, url));
    return {status, std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count()};
  }
  // The value of one sample of the health listener's metrics page, or -1.
  long long metric(const std::string& name) const {
    const std::string page = body_of(http_get(health, "/metrics"));
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(name + " ")) return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
  }

  // `count` uploads of `size` bytes of the fixture's user at once, each a
  // file of its own: each is answered 200 and lands SHA-equal at the exec
  // daemon. The longest any took.
  std::chrono::steady_clock::duration expect_concurrent_uploads_land(int count, std::size_t size) {
    std::vector<std::string> files, digests;
    for (int i = 0; i < count; ++i) {
      std::string content(size, '\0');
      qor::testing::ExecdFake::generated_bytes(static_cast<std::uint64_t>(i) * 7919 + 1,
                                               std::span<char>(content.data(), content.size()));
      digests.push_back(sha256_hex(content));
      files.push_back(write_file(fmt::format("mine-{}.dat", i), content));
    }
    std::vector<std::chrono::steady_clock::duration> took(static_cast<std::size_t>(count));
    std::vector<std::string> failures(static_cast<std::size_t>(count));
    std::vector<std::thread> uploads;
    for (int i = 0; i < count; ++i) {
      uploads.emplace_back([&, i] {
        const auto index = static_cast<std::size_t>(i);
        const auto answer = workdir / fmt::format("mine-{}.json", i);
        const auto sent = std::chrono::steady_clock::now();
        const auto ran = qor::testing::run_command(fmt::format(
            "curl -s --max-time {} -o {} -w '%{{http_code}}' -H 'Host: {}' "
            "-H 'Authorization: Bearer {}' -F file=@{} 'http://127.0.0.1:{}/file-api/upload'",
            qor::testing::scaled(120), answer.string(), kHost, token, files[index], plain));
        took[index] = std::chrono::steady_clock::now() - sent;
        const auto stored = execd->file(fmt::format("{}/mine-{}.dat", kWorkspace, i));
        if (ran.output != "200" || !stored || sha256_hex(*stored) != digests[index]) {
          failures[index] = fmt::format("upload {}: curl {} status {} answer {}", i, ran.exit_code,
                                        ran.output, read(answer).substr(0, 300));
        }
      });
    }
    for (auto& t : uploads) t.join();
    for (const auto& f : failures) {
      if (!f.empty()) ADD_FAILURE() << f;
    }
    for (int i = 0; i < count; ++i)
      execd->put_file(fmt::format("{}/mine-{}.dat", kWorkspace, i), "");
    return *std::ranges::max_element(took);
  }
  // The cuts the log says the fixture's user suffered.
  std::size_t own_cuts() const {
    std::size_t cuts = 0;
    for (const auto& cut : logged("upload cut for upload memory")) {
      if (cut.value("user_id", "") == user_id) ++cuts;
    }
    return cuts;
  }

  std::filesystem::path ready;  // created by kManyUploads
  std::thread many;
  qor::testing::CommandResult ran;
};

// One user's thousand uploads, each declaring 64 MiB and sending its part's
// head and its first kilobyte, all open at once: as many as fit the memory
// by what they declared go on, the next wait in the user's own queue for
// them (at most 32; every later one is answered 503 UPLOAD_BUSY at once),
// which the log says once, not once a body. Meanwhile another user's 1 KB
// and 40 MB uploads are each answered 200 within 2 s of being sent and land
// whole, then five 40 MB uploads of that user at once all land, the
// management API and the TLS listener answer as quickly, and the metrics
// page shows the bodies waiting. Every one of the thousand is answered:
// busy at once, too slow once admitted (a few at a time, once the ones
// before are gone) or busy at the request's deadline (40 s here).
TEST_F(UploadAdmissionTest, OneUsersThousandWaitingUploadsHoldUpNobody) {
  download_timeout = 40;
  start();
  if (HasFatalFailure()) return;
  const User hog = sign_in("code-hog");
  if (HasFatalFailure()) return;
  // A thousand connections, fewer when this machine's open-file limit
  // leaves less room for the test's and the server's own descriptors.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::uint64_t hard = files.rlim_max == RLIM_INFINITY ? 1u << 20 : files.rlim_max;
  const std::size_t count = std::min<std::uint64_t>(1000, hard > 600 ? hard - 500 : 100);
  if (count < 1000) std::printf("open-file limit %lu: %zu uploads\n", hard, count);
  start_many(67108864, 1000, 0, 0, std::chrono::seconds(download_timeout.value() + 60),
             {hog.token + ":" + std::to_string(count)});
  ASSERT_TRUE(appears(ready, std::chrono::seconds(120)));
  // The queue is full: the rest have been refused, the 32 wait.
  const auto bound = std::chrono::seconds(qor::testing::scaled(2));
  for (int i = 0; i < qor::testing::scaled(200) &&
                  metric("data_plane_ingress_upload_bodies_waiting") <
                      static_cast<long long>(async::ByteBudget::kWaitingPerOwner);
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(metric("data_plane_ingress_upload_bodies_waiting"),
            static_cast<long long>(async::ByteBudget::kWaitingPerOwner));
  EXPECT_EQ(metric("data_plane_ingress_upload_memory_limit_bytes"), 268435456);
  for (const auto& [name, size] :
       {std::pair<std::string, std::size_t>{"small.dat", 1024}, {"large.dat", 40'000'000}}) {
    EXPECT_LE(expect_upload_lands(name, size), bound) << name;
  }
  EXPECT_LE(expect_concurrent_uploads_land(5, 40'000'000),
            std::chrono::seconds(qor::testing::scaled(15)));
  EXPECT_EQ(own_cuts(), 0u);
  const auto api =
      timed(fmt::format("http://127.0.0.1:{}/api/environment/v1/environments", server->port()));
  EXPECT_NE(api.first, "000");
  EXPECT_LE(api.second, std::chrono::duration<double>(bound).count()) << "management API";
  const auto listener = timed(fmt::format("https://127.0.0.1:{}/api/agent/v2/templates", tls));
  EXPECT_NE(listener.first, "000");
  EXPECT_LE(listener.second, std::chrono::duration<double>(bound).count()) << "TLS listener";

  const auto answers = join();
  ASSERT_EQ(answers.size(), count) << ran.output.substr(0, 2000);
  std::size_t busy = 0, slow = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    if (a.status == "503") {
      ++busy;
      EXPECT_EQ(a.body, R"({"code":"UPLOAD_BUSY","error":"UPLOAD_BUSY"})") << i;
    } else {
      EXPECT_EQ(a.status, "400") << i << " " << a.body;
      ++slow;
    }
  }
  // Four go on at once (four 64 MiB bodies fill the 256 MiB).
  EXPECT_GE(busy, count - async::ByteBudget::kWaitingPerOwner - 4);
  EXPECT_GE(slow, 2u);
  // One wait of the hog, one line (the other user's later bodies waited for
  // its first ones, a wait of its own).
  std::size_t hog_waits = 0;
  for (const auto& wait : logged("upload waiting for upload memory")) {
    if (wait.value("user_id", "") == hog.id) ++hog_waits;
  }
  EXPECT_EQ(hog_waits, 1u);
  EXPECT_EQ(metric("data_plane_ingress_upload_bodies_waiting"), 0);
  EXPECT_EQ(metric("data_plane_ingress_upload_memory_bytes{state=\"held\"}"), 0);
}

// Four users, each with five uploads that send 55 MB of a declared 60 MB at
// once and then 1 KiB a second (above the minimum rate), hold most of the
// upload memory between them, one body each at a time (the others wait for
// it); another user's 40 MB upload, sent once they trickle, is answered 200
// within 15 s and lands whole, and then that user's five 40 MB uploads at
// once all land too: within its equal part among the five, the honest user
// never waits behind the four, and none of its bodies gives way.
TEST_F(UploadAdmissionTest, FourAccountsHoldingTheUploadMemoryLetAnotherUserIn) {
  start();
  if (HasFatalFailure()) return;
  std::vector<std::string> uploads;
  for (int i = 0; i < 4; ++i) {
    const User user = sign_in(fmt::format("code-account{}", i));
    if (HasFatalFailure()) return;
    uploads.push_back(user.token + ":5");
  }
  start_many(60'000'000, 55'000'000, 1024, 1.0, std::chrono::seconds(90), uploads);
  ASSERT_TRUE(appears(ready, std::chrono::seconds(120)));
  const auto held = metric("data_plane_ingress_upload_memory_bytes{state=\"held\"}");
  EXPECT_GE(held, 200'000'000) << "the four do not hold the upload memory";
  EXPECT_LE(expect_upload_lands("large.dat", 40'000'000),
            std::chrono::seconds(qor::testing::scaled(15)));
  EXPECT_LE(expect_concurrent_uploads_land(5, 40'000'000),
            std::chrono::seconds(qor::testing::scaled(15)));
  EXPECT_EQ(own_cuts(), 0u);
  stop();
  join();
}

// Accounts that each have 25 uploads open, every one declaring 64 MiB and
// having sent its first 1,000 bytes: 40 accounts, then 100. What they hold
// is what they sent and a read each (an account's later bodies wait for its
// first), and nothing they declared is kept for them: another user's 1 KB
// upload is answered 200 within 1 s and its 40 MB upload within 5 s, both
// landing SHA-equal, while all of them are open.
TEST_F(UploadAdmissionTest, ManyAccountsOfWaitingUploadsHoldUpNobody) {
  start();
  if (HasFatalFailure()) return;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::uint64_t hard = files.rlim_max == RLIM_INFINITY ? 1u << 20 : files.rlim_max;
  std::vector<std::string> uploads;
  for (const std::size_t accounts : {40u, 100u}) {
    SCOPED_TRACE(::testing::Message() << accounts << " accounts");
    // 25 each, fewer when this machine's open-file limit leaves less room
    // for the test's and the server's own descriptors.
    const std::size_t each =
        std::min<std::uint64_t>(25, (hard > 1000 ? hard - 1000 : 0) / 2 / accounts);
    ASSERT_GT(each, 0u) << "open-file limit " << hard;
    if (each < 25) std::printf("open-file limit %lu: %zu uploads per account\n", hard, each);
    std::vector<std::string> round;
    for (std::size_t i = 0; i < accounts; ++i) {
      if (i == uploads.size()) {
        uploads.push_back(sign_in(fmt::format("code-many{}", i)).token);
        if (HasFatalFailure()) return;
      }
      round.push_back(uploads[i] + ":" + std::to_string(each));
    }
    std::filesystem::remove(workdir / "many_ready");
    start_many(67108864, 1000, 0, 0, std::chrono::seconds(20), round);
    ASSERT_TRUE(appears(ready, std::chrono::seconds(120)));
    // The bodies reach the budget as their heads are read and their
    // sessions checked: each account's first reads, the others wait for it.
    const auto target = static_cast<long long>(accounts * (each - 1));
    long long waiting = 0;
    for (int i = 0; i < qor::testing::scaled(100) && waiting < target; ++i) {
      waiting = std::max(waiting, metric("data_plane_ingress_upload_bodies_waiting"));
      if (waiting < target) std::this_thread::sleep_for(50ms);
    }
    const auto held = metric("data_plane_ingress_upload_memory_bytes{state=\"held\"}");
    EXPECT_LE(held, static_cast<long long>(accounts * each * 8192));
    const auto small = expect_upload_lands("small.dat", 1024);
    const auto large = expect_upload_lands("large.dat", 40'000'000);
    EXPECT_LE(small, std::chrono::milliseconds(qor::testing::scaled(1000)));
    EXPECT_LE(large, std::chrono::seconds(qor::testing::scaled(5)));
    std::printf(
        "%zu accounts, %zu uploads each: %lld waiting, held %lld bytes, 1 KB in %.3f s, 40 MB in "
        "%.3f s\n",
        accounts, each, waiting, held, std::chrono::duration<double>(small).count(),
        std::chrono::duration<double>(large).count());
    const auto answers = join();
    EXPECT_EQ(answers.size(), accounts * each);
  }
  EXPECT_EQ(own_cuts(), 0u);
}

// Four accounts, each with five uploads declaring 64 MiB - 4 KiB that send
// 60 MiB as fast as the server reads them and then 20 KiB a second (again
// at 200 KiB a second): another user's 40 MB upload, sent once they trickle,
// is answered 200 within 15 s and lands whole. The user waits behind none of
// them: within its equal part among the five, it makes the bodies of those
// beyond theirs give way at once, each answered 503 UPLOAD_BUSY and logged
// once with the equal part as its bound, whatever rate they send at.
TEST_F(UploadAdmissionTest, FourAccountsSendingAboveAnyRateGiveWayToAnotherUser) {
  start();
  if (HasFatalFailure()) return;
  std::vector<std::string> uploads;
  for (int i = 0; i < 4; ++i) {
    const User user = sign_in(fmt::format("code-burst{}", i));
    if (HasFatalFailure()) return;
    uploads.push_back(user.token + ":5");
  }
  std::size_t cuts_before = 0;
  for (const std::uint64_t rate : {20480u, 204800u}) {
    SCOPED_TRACE(::testing::Message() << rate << " bytes a second");
    std::filesystem::remove(workdir / "many_ready");
    start_many(67104768, 62914560, rate / 4, 0.25, std::chrono::seconds(30), uploads);
    ASSERT_TRUE(appears(ready, std::chrono::seconds(120)));
    EXPECT_GE(metric("data_plane_ingress_upload_memory_bytes{state=\"held\"}"), 200'000'000)
        << "the four do not hold the upload memory";
    const auto large = expect_upload_lands("large.dat", 40'000'000);
    EXPECT_LE(large, std::chrono::seconds(qor::testing::scaled(15)));
    std::printf("%llu bytes a second: 40 MB in %.3f s\n", static_cast<unsigned long long>(rate),
                std::chrono::duration<double>(large).count());
    const auto cuts = logged("upload cut for upload memory");
    EXPECT_GT(cuts.size(), cuts_before);
    for (std::size_t i = cuts_before; i < cuts.size(); ++i) {
      EXPECT_NE(cuts[i].value("user_id", ""), user_id) << cuts[i].dump();
      EXPECT_EQ(cuts[i].value("bound", ""), "equal part") << cuts[i].dump();
    }
    cuts_before = cuts.size();
    const auto answers = join();
    const auto busy = std::ranges::count_if(answers, [](const ManyAnswer& a) {
      return a.status == "503" && a.body == R"({"code":"UPLOAD_BUSY","error":"UPLOAD_BUSY"})";
    });
    EXPECT_GE(busy, 1);
  }
}

// Time a body waits for memory is not time its client was slow, even when
// its client sends nothing at all meanwhile: with the smallest budget, held
// by a body of the whole budget that takes longer than the rate window to
// arrive, a second one as large, whose client waits for its 100 Continue,
// waits for the first; once admitted its client sends a little above the
// minimum rate for more than a window, then the rest at once, and it lands
// whole, never answered early.
TEST_F(UploadAdmissionTest, AWaitForMemoryIsNotCountedAgainstAClientThatSendsNothingMeanwhile) {
  extra_env["QOR_DATA_PLANE_INGRESS_UPLOAD_MEMORY_BYTES"] = "67108864";
  start();
  if (HasFatalFailure()) return;
  constexpr std::size_t kWholeBudget = 67108864 - 86;  // kSlowUpload's file
  const auto admitted = (workdir / "first_admitted").string();
  std::pair<unsigned, std::string> first;
  std::thread slow([&] {
    first = slow_upload(kWholeBudget, kWholeBudget / (transfer::kUploadRateWindowSeconds + 6),
                        admitted);
  });
  ASSERT_TRUE(appears(admitted, std::chrono::seconds(120)));
  const auto script = workdir / "wait_then_trickle.py";
  std::ofstream(script) << ::qor::testing::kAnswerComplete << kWaitThenTrickle;
  constexpr std::size_t kAbove =
      transfer::kUploadMinBytes / transfer::kUploadRateWindowSeconds * 3 / 2;
  const auto second = qor::testing::run_command(
      fmt::format("\"${{QOR_PYTHON:-python3}}\" {} {} {} {} {} {}", script.string(), plain,
                  kWholeBudget, token, transfer::kUploadRateWindowSeconds + 3, kAbove));
  slow.join();
  EXPECT_EQ(first.first, 200u) << first.second;
  std::istringstream lines(second.output);
  std::string waited, early, status, body;
  ASSERT_TRUE(lines >> waited >> early >> status >> body) << second.output;
  EXPECT_GT(std::stod(waited), transfer::kUploadRateWindowSeconds) << "it did not wait long";
  EXPECT_EQ(early, "0") << body;
  EXPECT_EQ(status, "200") << body;
  EXPECT_NE(body.find(fmt::format(R"("size_bytes":{})", kWholeBudget)), std::string::npos) << body;
  EXPECT_EQ(logged("upload body too slow").size(), 0u);
}

// An upload still being read when the process is told to stop: the drain
// waits for it, then aborts its connection, and nothing is answered: the
// client sees the connection end, and the log has no answer for it (no
// access record, no 400).
TEST_F(UploadAdmissionTest, AnUploadCutByTheDrainIsAnsweredNothing) {
  start();
  if (HasFatalFailure()) return;
  const auto admitted = (workdir / "admitted").string();
  std::pair<unsigned, std::string> cut;
  // 1 KB a second: above the minimum rate for the drain's 5 seconds.
  std::thread slow([&] { cut = slow_upload(1'000'000, 1000, admitted, 1000); });
  ASSERT_TRUE(appears(admitted, std::chrono::seconds(120)));
  std::this_thread::sleep_for(500ms);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->err().substr(0, 4000);
  slow.join();
  EXPECT_EQ(cut.first, 0u) << cut.second;
  std::size_t uploads = 0;
  for (const auto& event : logged("Ingress access")) {
    if (event.value("path", "") != "/file-api/upload") continue;
    ++uploads;
    ADD_FAILURE() << "an access record for an upload never answered: " << event.dump();
  }
  EXPECT_EQ(uploads, 0u);
  EXPECT_EQ(logged("upload body too slow").size(), 0u);
  server.reset();
}

// Downloads that stop reading part-way: N at once, each reads its head and
// READ_FIRST body bytes, then READY is created; after GO each reads to the
// end. Prints "status received length" per download, in order.
constexpr std::string_view kHeldDownloads = R"PY(
import os, socket, sys, time
port, target, n, read_first, ready, go = (int(sys.argv[1]), sys.argv[2], int(sys.argv[3]),
                                          int(sys.argv[4]), sys.argv[5], sys.argv[6])
extra = sys.argv[7:]
conns = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    s.connect(("127.0.0.1", port))
    s.settimeout(60 * factor)
    s.sendall((f"GET {target} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in extra) + "\r\n").encode())
    conns.append(s)
results = []
for s in conns:
    got = b""
    while b"\r\n\r\n" not in got:
        data = s.recv(65536)
        if not data: break
        got += data
    head, _, body = got.partition(b"\r\n\r\n")
    length = -1
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
    received = len(body)
    while received < read_first:
        data = s.recv(65536)
        if not data: break
        received += len(data)
    results.append([head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "000", received, length])
open(ready, "w").close()
for _ in range(1200 * factor):
    if os.path.exists(go): break
    time.sleep(0.05)
for s, r in zip(conns, results):
    try:
        while True:
            data = s.recv(1 << 20)
            if not data: break
            r[1] += len(data)
    except OSError:
        pass
for r in results:
    print(r[0], r[1], r[2])
)PY";

// Downloads still running when the process is told to stop: the drain
// waits for them, then cuts them, and each cut is logged once with the
// shutdown as its cause. Ten at once, their clients no longer reading.
TEST_F(TransferProcessTest, DownloadsCutByShutdownAreLoggedWithTheirCause) {
  start();
  if (HasFatalFailure()) return;
  constexpr int kDownloads = 10;
  const std::uint64_t size = 64u << 20;
  const std::string path = kAssetRoot + "/held.bin";
  execd->put_generated_file(path, size);
  execd->put_file(kAssetRoot + "/" + kAssetId + ".json", registration(path, size));
  const auto token_of = transfer::sign(
      {{.claims = R"({"kind":"verified_asset_v1","path":")" + path + R"(","sid":"s","asset_id":")" +
                  kAssetId + R"(","digest":"sha256:)" + std::string(64, 'a') + R"(","size":)" +
                  std::to_string(size) + R"(,"exp":4102444800,"name":"held.bin"})"}})[0];
  const auto script = workdir / "held_downloads.py";
  const auto ready = workdir / "downloads_ready";
  const auto go = workdir / "downloads_go";
  std::ofstream(script) << ::qor::testing::python_factor_line() << kHeldDownloads;
  qor::testing::CommandResult ran;
  std::thread client([&] {
    ran = qor::testing::run_command(fmt::format(
        "\"${{QOR_PYTHON:-python3}}\" {} {} '/file-api/download?token={}' {} 65536 {} {} "
        "'Host: {}' 'Authorization: Bearer {}'",
        script.string(), plain, token_of, kDownloads, ready.string(), go.string(), kHost, token));
  });
  for (int i = 0; i < qor::testing::scaled(1200) && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(50ms);
  const bool held = std::filesystem::exists(ready);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0) << server->err().substr(0, 4000);
  std::ofstream(go).flush();
  client.join();
  ASSERT_TRUE(held) << ran.output;

  std::istringstream lines(ran.output);
  int cut = 0;
  for (int i = 0; i < kDownloads; ++i) {
    unsigned status = 0;
    std::uint64_t received = 0;
    long long length = 0;
    ASSERT_TRUE(lines >> status >> received >> length) << ran.output;
    EXPECT_EQ(status, 200u) << "download " << i;
    EXPECT_EQ(length, static_cast<long long>(size)) << "download " << i;
    if (received < size) ++cut;
  }
  EXPECT_EQ(cut, kDownloads) << ran.output;

  // One event per cut download, each naming the shutdown.
  std::istringstream log(server->out());
  int interrupted = 0;
  for (std::string line; std::getline(log, line);) {
    const auto event = apiserver::testing::process::parse_event(line);
    if (event.is_discarded() || event.value("message", "") != "download interrupted") continue;
    ++interrupted;
    EXPECT_EQ(event.value("cause", ""), "shutdown") << line;
    EXPECT_EQ(event.value("path", ""), path) << line;
  }
  if (interrupted != kDownloads) {
    std::istringstream all(server->out());
    std::string shown;
    for (std::string line; std::getline(all, line);) {
      if (line.find("Ingress access") == std::string::npos) shown += line + "\n";
    }
    ADD_FAILURE() << interrupted << " of " << kDownloads << " cut downloads logged:\n"
                  << shown << server->err().substr(0, 4000);
  }
  server.reset();
}

// Over 64 MiB: refused from the declared length, and curl, still sending,
// sees the answer.
TEST_F(TransferProcessTest, UploadOverSixtyFourMebibytesIs413) {
  start();
  if (HasFatalFailure()) return;
  const auto big = write_file("big.bin", std::string(67108865, 'b'));
  ASSERT_FALSE(HasFailure());
  auto got = curl("-H 'content-type: multipart/form-data; boundary=x' --data-binary @" + big,
                  "/file-api/upload");
  EXPECT_EQ(got.status, 413u) << got.headers << " curl exit " << got.exit_code;
  EXPECT_EQ(got.body, R"({"code":"PAYLOAD_TOO_LARGE","error":"PAYLOAD_TOO_LARGE"})");
  // Without "Expect: 100-continue" curl sends the whole body at once.
  got =
      curl("-H 'Expect:' -H 'content-type: multipart/form-data; boundary=x' --data-binary @" + big,
           "/file-api/upload");
  EXPECT_EQ(got.status, 413u) << got.headers << " curl exit " << got.exit_code;
  EXPECT_EQ(got.body, R"({"code":"PAYLOAD_TOO_LARGE","error":"PAYLOAD_TOO_LARGE"})");
  // Chunked: refused once the read passes the limit.
  got = curl(
      "-H 'Transfer-Encoding: chunked' -H 'content-type: multipart/form-data; boundary=x' "
      "--data-binary @" +
          big,
      "/file-api/upload");
  EXPECT_EQ(got.status, 413u) << got.headers << " curl exit " << got.exit_code;
  EXPECT_EQ(got.body, R"({"code":"PAYLOAD_TOO_LARGE","error":"PAYLOAD_TOO_LARGE"})");
  EXPECT_TRUE(requests_to("/upload").empty());
}

// Logged out while the body is arriving: 401 SESSION_ENDED, nothing written.
TEST_F(TransferProcessTest, SessionRevokedMidUploadWritesNothing) {
  start();
  if (HasFatalFailure()) return;
  // Signed out once the upload's head was admitted (its 100 Continue came)
  // and long before the session's re-check. Not after a fixed time: on a
  // loaded machine the head's own session check can come later than that.
  const auto admitted = (workdir / "admitted").string();
  std::thread revoke([&] {
    for (int i = 0; i < qor::testing::scaled(1200) && !std::filesystem::exists(admitted); ++i) {
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(1s);
    const auto answer = exchange(plain, request("POST", "/api/v1/auth/logout", "", ""), false);
    EXPECT_EQ(status_of(answer), "HTTP/1.1 204 No Content") << answer;
  });
  // About 40 seconds at this rate: the session's re-check (30 s after the
  // first) comes while the body is still arriving.
  const auto [status, text] = slow_upload(4u << 20, 100000, admitted);
  revoke.join();
  EXPECT_EQ(status, 401u) << text;
  EXPECT_EQ(text, R"({"code":"SESSION_ENDED","error":"SESSION_ENDED"})");
  EXPECT_FALSE(execd->file("/work/slow.txt"));
  EXPECT_TRUE(requests_to("/upload").empty());
}

// Truncated, oversized and nested bodies meet the upload's body reader in
// the process: each is a clear error or a verbatim file, and nothing else
// is written.
TEST_F(TransferProcessTest, UploadBodyReaderMeetsBadBodies) {
  start();
  if (HasFatalFailure()) return;
  const std::string type = "multipart/form-data; boundary=XyZ";
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n\r\nabc\r\n";
  const std::string whole = part + "--XyZ--\r\n";
  const std::string invalid = R"({"code":"INVALID_MULTIPART","error":"INVALID_MULTIPART"})";

  // Nested: a part whose content is a multipart body 500 levels deep is
  // written as the bytes it is.
  std::string nested;
  for (int i = 0; i < 500; ++i) {
    nested +=
        fmt::format("--in{}\r\nContent-Type: multipart/mixed; boundary=in{}\r\n\r\n", i, i + 1);
  }
  for (int i = 500; i-- > 0;) nested += fmt::format("\r\n--in{}--", i);
  const std::string nested_body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.txt\"\r\n"
      "Content-Type: multipart/mixed; boundary=in0\r\n\r\n" +
      nested + "\r\n--XyZ--\r\n";

  const struct {
    std::string name;
    std::string bytes;
    bool close_sending;
    std::string status;  // "" for no answer expected either way
    std::string body;
  } cases[] = {
      // The body ends before its declared length.
      {"short body", request("POST", "/file-api/upload", type, part, true, whole.size() + 100),
       true, "HTTP/1.1 400 Bad Request", invalid},
      // The closing delimiter never comes.
      {"no closing delimiter", request("POST", "/file-api/upload", type, part), false,
       "HTTP/1.1 400 Bad Request", invalid},
      // A part's header block of 8,193 bytes.
      {"oversized part header",
       request("POST", "/file-api/upload", type,
               "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"t.txt\"\r\n"
               "X-Pad: " +
                   std::string(8193, 'p') + "\r\n\r\nabc\r\n--XyZ--\r\n"),
       false, "HTTP/1.1 400 Bad Request", invalid},
      // A request header block far past the server's bound.
      {"oversized request head",
       "POST /file-api/upload HTTP/1.1\r\nHost: agent.example\r\nX-Pad: " +
           std::string(200000, 'p') + "\r\nContent-Length: 0\r\n\r\n",
       false, "HTTP/1.1 431 Request Header Fields Too Large", ""},
  };
  for (const auto& c : cases) {
    const auto answer = exchange(plain, c.bytes, c.close_sending);
    EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer.substr(0, 500);
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(answer), c.body) << c.name;
    }
  }
  EXPECT_TRUE(requests_to("/upload").empty());
  EXPECT_FALSE(execd->file("/work/t.txt"));

  const auto answer =
      exchange(plain, request("POST", "/file-api/upload", type, nested_body), false);
  EXPECT_EQ(status_of(answer), "HTTP/1.1 200 OK") << answer.substr(0, 500);
  EXPECT_EQ(execd->file("/work/n.txt"), nested);

  // The process still serves a good upload afterwards.
  const auto good = exchange(plain, request("POST", "/file-api/upload", type, whole), false);
  EXPECT_EQ(status_of(good), "HTTP/1.1 200 OK") << good.substr(0, 500);
  EXPECT_EQ(execd->file("/work/t.txt"), "abc");
}

}  // namespace
}  // namespace qor::ingress::assembly::testing
