#include "testing/browser/browser.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "async/tokens.hpp"
#include "testing/timeout/factor.hpp"

extern char** environ;

namespace qor::testing::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

using qor::async::kTuple;
constexpr std::size_t kMaxResult = 16 * 1024 * 1024;

// Defines qorReport and turns uncaught errors into a report, so a broken page
// fails fast with its message instead of running into the time limit.
constexpr const char* kPrelude = R"(<!doctype html>
<meta charset="utf-8">
<script>
window.qorReported = false;
function qorReport(value) {
  if (window.qorReported) return Promise.resolve();
  window.qorReported = true;
  return fetch("/result", {method: "POST", headers: {"content-type": "application/json"},
                           body: JSON.stringify(value)});
}
window.addEventListener("error", (e) => qorReport({error: "uncaught: " + String(e.message || e)}));
window.addEventListener("unhandledrejection",
                        (e) => qorReport({error: "unhandled rejection: " + String(e.reason)}));
</script>
)";

struct PageState {
  std::string page;
  std::map<std::string, std::string> files;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> result;
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<PageState> state) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxResult);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (ec) co_return;
    const auto& request = parser.get();
    std::string target(request.target());
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);

    http::response<http::string_body> response;
    response.version(11);
    response.keep_alive(request.keep_alive());
    response.set(http::field::cache_control, "no-store");
    if (request.method() == http::verb::post && target == "/result") {
      {
        std::lock_guard lock(state->mu);
        // The first report counts; a page reports once.
        if (!state->result) state->result = request.body();
      }
      state->cv.notify_all();
      response.result(http::status::no_content);
    } else if (request.method() == http::verb::get && target == "/") {
      response.result(http::status::ok);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.body() = state->page;
    } else if (auto it = state->files.find(target);
               request.method() == http::verb::get && it != state->files.end()) {
      response.result(http::status::ok);
      const bool js = target.ends_with(".js");
      response.set(http::field::content_type,
                   js ? "text/javascript; charset=utf-8" : "text/html; charset=utf-8");
      response.body() = it->second;
    } else {
      response.result(http::status::not_found);
    }
    response.prepare_payload();
    auto [wec, written] = co_await http::async_write(socket, response, kTuple);
    if (wec || !response.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::shared_ptr<PageState> state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), serve_connection(std::move(socket), state),
                   asio::detached);
  }
}

// The page server: one thread, up from construction to destruction.
class PageServer {
 public:
  PageServer(std::shared_ptr<PageState> state, std::uint16_t port)
      : acceptor_(std::make_shared<tcp::acceptor>(
            io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port))) {
    asio::co_spawn(io_, accept_loop(acceptor_, std::move(state)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~PageServer() {
    asio::post(io_, [acceptor = acceptor_] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  asio::io_context io_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  std::thread thread_;
};

// base64(SHA-256(SubjectPublicKeyInfo)) of a PEM certificate file: the form
// Chromium takes to trust one server key.
std::expected<std::string, std::string> spki_hash(const std::string& file) {
  std::FILE* in = std::fopen(file.c_str(), "r");
  if (in == nullptr) return std::unexpected("cannot read " + file);
  X509* cert = PEM_read_X509(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (cert == nullptr) return std::unexpected("no PEM certificate in " + file);
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  X509_free(cert);
  if (size <= 0) return std::unexpected("no public key in " + file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  const int ok =
      EVP_Digest(der, static_cast<std::size_t>(size), digest, &digest_size, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return std::unexpected(std::string("SHA-256 failed"));
  unsigned char text[4 * EVP_MAX_MD_SIZE / 3 + 4];
  const int length = EVP_EncodeBlock(text, digest, static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// Child process ids of `pid` and their descendants, read from /proc.
void collect_descendants(pid_t pid, std::set<pid_t>& out) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child = 0;
    while (children >> child) {
      if (out.insert(child).second) collect_descendants(child, out);
    }
  }
}

std::string log_tail(const std::filesystem::path& log, std::size_t lines) {
  std::ifstream in(log);
  std::vector<std::string> all;
  for (std::string line; std::getline(in, line);) {
    // D-Bus is absent on these machines; its complaints hide the real cause.
    if (line.find("dbus") != std::string::npos) continue;
    all.push_back(std::move(line));
  }
  std::ostringstream out;
  const std::size_t from = all.size() > lines ? all.size() - lines : 0;
  for (std::size_t i = from; i < all.size(); ++i) out << "\n  " << all[i];
  return out.str();
}

// The browser process: started in a process group of its own and a fresh
// profile directory; killed with all its descendants and the directory
// removed when this object goes away.
class BrowserProcess {
 public:
  ~BrowserProcess() { stop(); }

  std::expected<void, std::string> start(const std::string& binary, const std::string& url,
                                         const std::vector<std::string>& extra) {
    char dir_template[] = "/tmp/qor-browser.XXXXXX";
    if (::mkdtemp(dir_template) == nullptr)
      return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = dir_template;
    log_ = dir_ / "chromium.log";

    std::vector<std::string> args = {
        binary,
        "--headless=new",
        // Tests and CI run as root, where the sandbox cannot start.
        "--no-sandbox",
        "--disable-gpu",
        // /dev/shm is small in containers.
        "--disable-dev-shm-usage",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-default-apps",
        "--disable-crash-reporter",
        "--disable-breakpad",
        "--mute-audio",
        "--no-proxy-server",
        "--password-store=basic",
        "--use-mock-keychain",
        "--enable-logging=stderr",
        "--log-level=0",
        "--user-data-dir=" + (dir_ / "profile").string(),
    };
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Keep the browser's caches and settings inside the profile directory.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
          v.starts_with("XDG_CACHE_HOME=") || v.starts_with("DISPLAY=") ||
          v.starts_with("WAYLAND_DISPLAY="))
        continue;
      env.emplace_back(v);
    }
    env.push_back("HOME=" + dir_.string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected("cannot start " + binary + ": " + std::strerror(rc));
    pid_ = pid;
    return {};
  }

  // The exit status text once the browser has ended by itself.
  std::optional<std::string> exited() {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended by signal " + std::to_string(WTERMSIG(status));
  }

  std::string log() const { return log_tail(log_, 25); }

  void stop() {
    if (pid_ > 0) {
      std::set<pid_t> family;
      collect_descendants(pid_, family);
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // Helpers that left the group still die with the browser.
      for (pid_t p : family) ::kill(p, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      if (ec) {
        // A helper that was still ending may have written one last file.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::filesystem::remove_all(dir_, ec);
      }
      dir_.clear();
    }
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path log_;
};

}  // namespace

std::optional<std::string> find_chromium() {
  if (const char* named = std::getenv("QOR_CHROMIUM"); named != nullptr && *named != '\0') {
    if (::access(named, X_OK) == 0) return std::string(named);
    return std::nullopt;
  }
  for (const char* candidate :
       {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"}) {
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  }
  return std::nullopt;
}

bool missing_browser_allowed() {
  const char* allowed = std::getenv("QOR_ALLOW_MISSING_BROWSER");
  return allowed != nullptr && std::string_view(allowed) == "1";
}

std::expected<std::string, std::string> run_page(const std::string& html,
                                                 const PageOptions& options) {
  auto binary = find_chromium();
  if (!binary) return std::unexpected(std::string("chromium is not installed"));

  std::vector<std::string> extra = options.extra_args;
  if (!options.trusted_certificates.empty()) {
    std::string hashes;
    for (const auto& file : options.trusted_certificates) {
      auto hash = spki_hash(file);
      if (!hash) return std::unexpected(hash.error());
      if (!hashes.empty()) hashes += ",";
      hashes += *hash;
    }
    extra.push_back("--ignore-certificate-errors-spki-list=" + hashes);
  }

  auto state = std::make_shared<PageState>();
  state->page = std::string(kPrelude) + html;
  state->files = options.files;
  std::optional<PageServer> server;
  try {
    server.emplace(state, options.port);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("page server: ") + e.what());
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";

  BrowserProcess browser;
  if (auto started = browser.start(*binary, url, extra); !started)
    return std::unexpected(started.error());

  const auto deadline = std::chrono::steady_clock::now() + ::qor::testing::scaled(options.timeout);
  std::unique_lock lock(state->mu);
  while (!state->result) {
    if (std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      return std::unexpected("the page did not report within " +
                             std::to_string(options.timeout.count()) +
                             " ms; browser log:" + browser.log());
    }
    state->cv.wait_for(lock, std::chrono::milliseconds(100));
    if (state->result) break;
    lock.unlock();
    auto ended = browser.exited();
    lock.lock();
    if (ended && !state->result)
      return std::unexpected("the browser " + *ended +
                             " before the page reported; browser log:" + browser.log());
  }
  return *state->result;
}

}  // namespace qor::testing::browser
