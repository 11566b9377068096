// The qor-apiserver binary started on loopback: start-up failures, the
// listening event, TLS handshakes, header timeouts, the drain on SIGTERM and
// the accept back-off at the open-file limit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/certs/certs.hpp"
#include "testing/devplane/devplane.hpp"
#include "tests/apiserver/process/config_samples.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One line of the process's log output as a flat object: `level`, `target`,
// `message` and the event's fields. Reads both the default text layout and
// the JSON one; anything else is discarded.
json parse_event(std::string line) {
  auto value = json::parse(line, nullptr, false);
  if (!value.is_discarded()) {
    if (!value.is_object() || !value.contains("fields")) return json(json::value_t::discarded);
    json flat = value["fields"];
    flat["level"] = value["level"];
    flat["target"] = value["target"];
    return flat;
  }
  line = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  // "{timestamp} {LEVEL} {target}: {message} {name}={value}..."
  static const std::regex head(R"(^\S+Z\s+(TRACE|DEBUG|INFO|WARN|ERROR) (\S+): (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, head)) return json(json::value_t::discarded);
  json event{{"level", m[1].str()}, {"target", m[2].str()}};
  std::string rest = m[3].str();
  static const std::regex field(R"( (\w+)=("(?:[^"\\]|\\.)*"|\S+))");
  std::string message = rest;
  bool first = true;
  for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it) {
    if (first) message = rest.substr(0, static_cast<std::size_t>(it->position()));
    first = false;
    std::string text = (*it)[2].str();
    auto quoted = json::parse(text, nullptr, false);
    event[(*it)[1].str()] = quoted.is_string() ? quoted.get<std::string>() : text;
  }
  event["message"] = message;
  return event;
}

// A scratch folder for configuration files and the process's output.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/qor-apiserver-proc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// One run of the real binary with its standard output and error in files.
class Server {
 public:
  struct Options {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
    std::optional<rlim_t> nofile;                           // soft open-file limit
    int stdout_fd = -1;  // standard output goes here instead of the file when set
  };

  Server(const Scratch& scratch, Options options) {
    static int counter = 0;
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    out_ = scratch.dir() + "/stdout-" + tag;
    err_ = scratch.dir() + "/stderr-" + tag;
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
      dup2(err, 2);
      close(out);
      close(err);
      for (const auto& [k, v] : options.env) {
        if (v) {
          setenv(k.c_str(), v->c_str(), 1);
        } else {
          unsetenv(k.c_str());
        }
      }
      if (options.nofile) {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = *options.nofile;
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      std::vector<char*> argv;
      std::string program = QOR_APISERVER_BINARY;
      argv.push_back(program.data());
      for (auto& a : options.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }

  ~Server() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // Waits for a log line that contains `text`; returns it parsed.
  std::optional<json> wait_for_event(const std::string& text, Clock::duration limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::istringstream lines(out());
      for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos) continue;
        auto value = parse_event(line);
        if (!value.is_discarded()) return value;
      }
      if (!running()) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  std::size_t count_events(const std::string& message) const {
    std::istringstream lines(out());
    std::size_t n = 0;
    for (std::string line; std::getline(lines, line);) {
      auto value = parse_event(line);
      if (!value.is_discarded() && value.value("message", "") == message) ++n;
    }
    return n;
  }

  // The port of "qor-apiserver listening".
  int port() {
    auto event = wait_for_event("qor-apiserver listening");
    if (!event) return -1;
    const std::string address = (*event)["address"];
    return std::stoi(address.substr(address.rfind(':') + 1));
  }

  void signal(int sig) const { kill(pid_, sig); }

  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = status;
      return false;
    }
    return true;
  }

  // The exit status, or -1 when the process did not end in time.
  int wait_exit(Clock::duration limit = 60s) {
    const auto until = Clock::now() + limit;
    while (running() && Clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!exited_) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// A blocking loopback TCP client.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads what arrives until the peer closes or `limit` passes; `closed`
  // tells which.
  std::string read_until_close(Clock::duration limit, bool& closed) {
    std::string data;
    closed = false;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
      char buf[4096];
      auto n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return data;
      }
      data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
  }

  // Reads one response with a Content-Length body.
  std::string read_response(Clock::duration limit = 30s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      auto head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        auto cl = buffer_.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) length = std::stoul(buffer_.substr(cl + 16));
        if (buffer_.size() >= head_end + 4 + length) {
          std::string response = buffer_.substr(0, head_end + 4 + length);
          buffer_.erase(0, response.size());
          return response;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      auto n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// A TLS client over OpenSSL; `alpn` empty offers none.
struct TlsResult {
  bool handshake = false;
  std::string alpn;
  std::string response;
};

TlsResult tls_request(int port, const std::vector<std::string>& alpn, const std::string& request) {
  TlsResult result;
  Client tcp(port);
  if (!tcp.connected()) return result;
  timeval tv{30, 0};
  setsockopt(tcp.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (!alpn.empty()) {
    std::string wire;
    for (const auto& p : alpn) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.fd());
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (SSL_connect(ssl) == 1) {
    result.handshake = true;
    const unsigned char* selected = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &selected, &len);
    result.alpn.assign(reinterpret_cast<const char*>(selected), len);
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buf[4096];
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      result.response.append(buf, static_cast<std::size_t>(n));
      if (result.response.find("\"message\":\"route not found\"}") != std::string::npos) break;
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return result;
}

json plain_config(const std::string& listen = "127.0.0.1:0") {
  return json{{"listen", listen},
              {"loopback_http", true},
              {"coordinator_address", "http://127.0.0.1:1"},
              {"internal_security", "network"},
              {"rpc_timeout_seconds", 5},
              {"cache_entries", 100},
              {"auth_cache_ttl_seconds", 30},
              {"ingress_mode", "standalone"}};
}

json control() { return qor::apiserver::testing::ingress_control(); }

// The plain configuration served over TLS with a certificate of `pki`.
json tls_config(qor::testing::TestPki& pki) {
  auto cert = pki.issue("apiserver");
  json config = plain_config();
  config["loopback_http"] = false;
  config["certificate"] = cert.certificate;
  config["private_key"] = cert.private_key;
  return config;
}

const std::string kGet = "GET /api/environment/v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n";

void expect_route_not_found(const std::string& response) {
  EXPECT_EQ(response.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << response;
  auto body = json::parse(response.substr(response.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_FALSE(body.is_discarded()) << response;
  EXPECT_EQ(body["code"], 404);
  EXPECT_TRUE(body["data"].is_null());
  EXPECT_EQ(body["message"], "route not found");
  EXPECT_EQ(body["error"]["code"], "NOT_FOUND");
  EXPECT_EQ(body["error"]["retry"], "never");
  EXPECT_EQ(body["error"]["outcome"], "terminal");
}

// A loopback port that is taken for the life of the object.
struct HeldPort {
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 1);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { close(fd); }
  int fd;
  int port;
};

TEST(ApiServerProcess, StartupFailures) {
  Scratch scratch;
  HeldPort held;
  const std::string empty = scratch.write("empty.pem", "");
  const std::string missing = scratch.dir() + "/missing.json";

  auto file = [&](const std::string& name, const json& config) {
    return scratch.write(name, config.dump());
  };
  json tls = plain_config();
  tls["loopback_http"] = false;
  tls["certificate"] = empty;
  tls["private_key"] = empty;
  json in_use = plain_config("127.0.0.1:" + std::to_string(held.port));
  json embedded = plain_config();
  embedded["ingress_mode"] = "embedded";
  embedded["ingress_control"] = control();
  json embedded_no_control = plain_config();
  embedded_no_control.erase("ingress_mode");
  const std::string agent_broken = scratch.write("agent-broken.json", R"({"timeout_seconds":1,})");
  const std::string agent_unknown = scratch.write("agent-unknown.json", R"({"remote":{}})");
  const std::string agent_remote =
      scratch.write("agent-remote.json", R"({"activator":{"token_env":"T"}})");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string error;  // standard error starts with it
    bool fd_limit_logged = false;
  };
  const std::map<std::string, std::optional<std::string>> no_agent = {
      {"QOR_AGENT_CONFIG", std::nullopt}, {"QOR_NOFILE_SOFT_LIMIT", std::nullopt}};
  const std::vector<Case> cases = {
      {"no --config", {}, {}, "Error: error: the following required arguments"},
      // Logging comes before the configuration: its failure wins, cause dropped.
      {"logging",
       {"--config", missing},
       {{"QOR_LOG_FORMAT", "yaml"}},
       "Error: logging initialization failed\n"},
      {"missing file",
       {"--config", missing},
       {},
       "Error: No such file or directory (os error 2)\n"},
      {"invalid JSON",
       {"--config", scratch.write("bad.json", "{")},
       {},
       "Error: invalid service configuration\n"},
      {"unknown key",
       {"--config", scratch.write("unknown.json", R"({"listen":"127.0.0.1:0","x":1})")},
       {},
       "Error: invalid service configuration\n"},
      {"validation",
       {"--config", file("novalid.json", embedded_no_control)},
       {},
       "Error: embedded Ingress requires ingress_control\n"},
      {"empty certificate",
       {"--config", file("tls.json", tls)},
       {},
       "Error: TLS certificate file is empty\n"},
      {"address in use",
       {"--config", file("inuse.json", in_use)},
       {},
       "Error: Address already in use (os error 98)\n"},
      {"agent config missing",
       {"--config", file("embedded1.json", embedded)},
       {{"QOR_AGENT_CONFIG", missing}},
       "Error: No such file or directory (os error 2)\n"},
      {"agent config set but empty",
       {"--config", file("embedded2.json", embedded)},
       {{"QOR_AGENT_CONFIG", ""}},
       "Error: No such file or directory (os error 2)\n"},
      {"agent config not JSON",
       {"--config", file("embedded3.json", embedded)},
       {{"QOR_AGENT_CONFIG", agent_broken}},
       "Error: "},
      {"agent config unknown key",
       {"--config", file("embedded4.json", embedded)},
       {{"QOR_AGENT_CONFIG", agent_unknown}},
       "Error: unknown field `remote`"},
      {"bad open-file limit",
       {"--config", file("embedded5.json", embedded)},
       {{"QOR_AGENT_CONFIG", std::nullopt}, {"QOR_NOFILE_SOFT_LIMIT", "lots"}},
       "Error: invalid QOR_NOFILE_SOFT_LIMIT: "},
      {"embedded ingress, no agent config",
       {"--config", file("embedded6.json", embedded)},
       no_agent,
       "Error: embedded Ingress is not built yet",
       true},
      {"embedded ingress, remote agent config",
       {"--config", file("embedded7.json", embedded)},
       {{"QOR_AGENT_CONFIG", agent_remote}, {"QOR_NOFILE_SOFT_LIMIT", std::nullopt}},
       "Error: embedded Ingress is not built yet",
       true},
  };
  for (const auto& c : cases) {
    Server server(scratch, {c.args, c.env});
    EXPECT_EQ(server.wait_exit(), 1) << c.name;
    const std::string err = server.err();
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n') >= 1, true) << c.name;
    const std::string out = server.out();
    EXPECT_EQ(out.find("qor-apiserver listening"), std::string::npos) << c.name;
    EXPECT_EQ(out.find("embedded Ingress FD limit configured") != std::string::npos,
              c.fd_limit_logged)
        << c.name << ": " << out;
  }
}

TEST(ApiServerProcess, ListensOnTheBoundPortAndExitsCleanlyOnSigterm) {
  Scratch scratch;
  json config = plain_config();
  // Loopback HTTP reads no TLS files, so empty paths do not stop start-up.
  config["certificate"] = "";
  config["private_key"] = "";
  // A standalone server reads neither the agent configuration nor the
  // open-file target: broken values of both do not stop it.
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())},
                          {{"QOR_AGENT_CONFIG", scratch.dir() + "/missing.json"},
                           {"QOR_NOFILE_SOFT_LIMIT", "lots"}}});
  auto event = server.wait_for_event("qor-apiserver listening");
  ASSERT_TRUE(event) << server.err();
  EXPECT_EQ((*event)["level"], "INFO");
  EXPECT_EQ((*event)["target"], "qor_apiserver_process");
  const std::string address = (*event)["address"];
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  const int port = std::stoi(address.substr(10));
  EXPECT_GT(port, 0);
  EXPECT_EQ(server.out().find("embedded Ingress FD limit configured"), std::string::npos);

  Client client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("POST /api/environment/v1/nope HTTP/1.1\r\nHost: x\r\nx-request-id: req-7\r\n"
                  "Content-Length: 7\r\n\r\n{\"a\":1}"));
  const std::string response = client.read_response();
  expect_route_not_found(response);
  EXPECT_NE(response.find("x-request-id: req-7\r\n"), std::string::npos) << response;
  EXPECT_NE(response.find("\"requestId\":\"req-7\""), std::string::npos) << response;

  // HEAD gets the head only; the connection stays usable for the next request.
  ASSERT_TRUE(client.send("HEAD /x HTTP/1.1\r\nHost: x\r\n\r\n" + kGet));
  bool closed = false;
  const std::string both = client.read_until_close(3s, closed);
  EXPECT_FALSE(closed);
  const auto second = both.find("HTTP/1.1 404", 1);
  ASSERT_NE(second, std::string::npos) << both;
  EXPECT_EQ(both.substr(0, second).find("route not found"), std::string::npos) << both;
  expect_route_not_found(both.substr(second));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
}

// The log goes to a pipe whose reader leaves after the listening event: the
// next event's write fails, and the process goes on serving and still ends
// cleanly on SIGTERM.
TEST(ApiServerProcess, SurvivesALogPipeWithoutReader) {
  Scratch scratch;
  qor::testing::TestPki pki;
  json config = tls_config(pki);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Server::Options options{{"--config", scratch.write("c.json", config.dump())}, {}};
  options.stdout_fd = fds[1];
  Server server(scratch, options);
  close(fds[1]);

  std::string output;
  int port = -1;
  const auto until = Clock::now() + 30s;
  while (port < 0 && Clock::now() < until) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      auto event = parse_event(line);
      if (!event.is_discarded() && event.value("message", "") == "qor-apiserver listening") {
        const std::string address = event["address"];
        port = std::stoi(address.substr(address.rfind(':') + 1));
      }
    }
  }
  close(fds[0]);
  ASSERT_GT(port, 0) << output << server.err();

  // Each failed handshake writes a warning into the broken pipe.
  for (int i = 0; i < 3; ++i) {
    Client plain(port);
    ASSERT_TRUE(plain.send(kGet));
    bool closed = false;
    plain.read_until_close(30s, closed);
    EXPECT_TRUE(closed);
  }
  auto served = tls_request(port, {"http/1.1"}, kGet);
  ASSERT_TRUE(served.handshake);
  expect_route_not_found(served.response);

  ASSERT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// Against the development control plane: the client set's watch streams
// open to it, the server serves, and SIGTERM still ends the process cleanly
// while those streams are open.
TEST(ApiServerProcess, RunsAgainstTheDevelopmentControlPlane) {
  qor::testing::DevPlane plane;
  auto started = plane.start();
  ASSERT_TRUE(started) << started.error();
  Scratch scratch;
  json config = plain_config();
  config["coordinator_address"] = "http://" + plane.address();
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  Client client(port);
  ASSERT_TRUE(client.send(kGet));
  expect_route_not_found(client.read_response());

  ASSERT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
}

TEST(ApiServerProcess, TlsHandshakes) {
  Scratch scratch;
  qor::testing::TestPki pki;
  json config = tls_config(pki);
  // The JSON layout here; the other tests read the default text layout.
  Server server(scratch, {{"--config", scratch.write("c.json", config.dump())},
                          {{"QOR_LOG_FORMAT", "json"}}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  auto http11 = tls_request(port, {"h2", "http/1.1"}, kGet);
  ASSERT_TRUE(http11.handshake);
  EXPECT_EQ(http11.alpn, "http/1.1");
  expect_route_not_found(http11.response);

  auto no_alpn = tls_request(port, {}, kGet);
  ASSERT_TRUE(no_alpn.handshake);
  EXPECT_EQ(no_alpn.alpn, "");
  expect_route_not_found(no_alpn.response);

  auto h2_only = tls_request(port, {"h2"}, kGet);
  EXPECT_FALSE(h2_only.handshake);
  auto failed = server.wait_for_event("API TLS handshake failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["level"], "WARN");
  EXPECT_TRUE((*failed).contains("error"));

  // Plain HTTP spoken to the TLS listener.
  {
    Client plain(port);
    ASSERT_TRUE(plain.send(kGet));
    bool closed = false;
    plain.read_until_close(30s, closed);
    EXPECT_TRUE(closed);
  }
  const auto until = Clock::now() + 30s;
  while (server.count_events("API TLS handshake failed") < 2 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.count_events("API TLS handshake failed"), 2u) << server.out();

  // A client that connects and says nothing: the handshake limit is 10 s.
  Client silent(port);
  ASSERT_TRUE(silent.connected());
  bool closed = false;
  silent.read_until_close(40s, closed);
  EXPECT_TRUE(closed);
  auto timed_out = server.wait_for_event("API TLS handshake timed out");
  ASSERT_TRUE(timed_out) << server.out();
  EXPECT_EQ((*timed_out)["level"], "WARN");
  EXPECT_FALSE((*timed_out).contains("error"));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(ApiServerProcess, StalledRequestHeadIsClosed) {
  Scratch scratch;
  Server server(scratch, {{"--config", scratch.write("c.json", plain_config().dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  Client client(port);
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n"));  // the head never ends
  bool closed = false;
  const auto start = Clock::now();
  const std::string early = client.read_until_close(2s, closed);
  EXPECT_FALSE(closed) << "closed before the header timeout";
  client.read_until_close(40s, closed);
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, 9s);  // the real 10-second limit applied, not a shorter one

  // The server still serves others.
  Client next(port);
  ASSERT_TRUE(next.send(kGet));
  expect_route_not_found(next.read_response());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

TEST(ApiServerProcess, SigtermDrainsConnections) {
  Scratch scratch;
  Server server(scratch, {{"--config", scratch.write("c.json", plain_config().dump())}, {}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  // An idle persistent connection, after one exchange.
  Client idle(port);
  ASSERT_TRUE(idle.send(kGet));
  expect_route_not_found(idle.read_response());
  // A request in progress: head and part of the body.
  Client in_flight(port);
  ASSERT_TRUE(in_flight.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  // A request that never completes.
  Client stalled(port);
  ASSERT_TRUE(stalled.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\na"));
  std::this_thread::sleep_for(300ms);  // let the server read what was sent

  server.signal(SIGTERM);
  bool closed = false;
  idle.read_until_close(10s, closed);
  EXPECT_TRUE(closed) << "idle connection not closed at once";

  // The request in progress completes, then its connection closes.
  ASSERT_TRUE(in_flight.send("def"));
  const std::string answered = in_flight.read_response();
  expect_route_not_found(answered);
  EXPECT_NE(answered.find("Connection: close"), std::string::npos) << answered;
  in_flight.read_until_close(10s, closed);
  EXPECT_TRUE(closed);

  // New connections are no longer served.
  Client late(port);
  if (late.connected()) {
    late.send(kGet);
    const std::string nothing = late.read_until_close(10s, closed);
    EXPECT_EQ(nothing, "");
  }

  // A further signal during the drain changes nothing.
  server.signal(SIGINT);
  EXPECT_TRUE(server.running());

  // The stalled request outlasts the 15-second drain and is aborted.
  stalled.read_until_close(40s, closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
  EXPECT_EQ(server.err(), "");
  EXPECT_EQ(server.count_events("API connection task failed"), 0u);
}

TEST(ApiServerProcess, AcceptBacksOffAtTheOpenFileLimit) {
  Scratch scratch;
  Server server(scratch,
                {{"--config", scratch.write("c.json", plain_config().dump())}, {}, rlim_t{48}});
  const int port = server.port();
  ASSERT_GT(port, 0) << server.err();

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 80; ++i) {
    clients.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(clients.back()->connected());
  }
  auto failed = server.wait_for_event("API accept failed");
  ASSERT_TRUE(failed) << server.out() << server.err();
  EXPECT_EQ((*failed)["level"], "WARN");
  EXPECT_NE(std::string((*failed)["error"]).find("Too many open files"), std::string::npos);
  EXPECT_TRUE(server.running());

  clients.clear();  // descriptors come free as the server sees these close
  const auto until = Clock::now() + 60s;
  std::string response;
  while (response.empty() && Clock::now() < until) {
    Client next(port);
    if (next.connected() && next.send(kGet)) response = next.read_response(5s);
  }
  expect_route_not_found(response);
  EXPECT_TRUE(server.running());
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
