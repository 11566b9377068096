/*
 * Runs the server binary as a child process whose output goes to files, then watches it by reading
 * those files back and parsing their lines as log events. The usual path is to construct a Server,
 * take its port from the listening event, connect a Client to that port, then signal and collect
 * the exit status. Waiting is polling, and the child's end is noticed and recorded in running(),
 * on which the waits for one event and for the exit rely. The Scratch folder has to outlive its
 * Servers, since it is deleted with everything in it.
 */
#include "tests/apiserver/process/process_harness.hpp"

#include <sched.h>

#include <algorithm>
#include <regex>

#include "testing/command/child.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::apiserver::testing::process {

// A file that cannot be opened reads as an empty string, so a child that has not created its
// output yet looks like one that printed nothing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

json parse_event(std::string line) {
  auto value = json::parse(line, nullptr, false);
  if (!value.is_discarded()) {
    if (!value.is_object() || !value.contains("fields")) return json(json::value_t::discarded);
    json flat = value["fields"];
    // Written after the fields are copied, so the event's own level and target win over fields of
    // the same name.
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
  // The quoted form is tried first, so a quoted value keeps its spaces; a bare value ends at the
  // next space.
  static const std::regex field(R"( (\w+)=("(?:[^"\\]|\\.)*"|\S+))");
  std::string message = rest;
  bool first = true;
  for (std::sregex_iterator it(rest.begin(), rest.end(), field), end; it != end; ++it) {
    if (first) message = rest.substr(0, static_cast<std::size_t>(it->position()));
    first = false;
    std::string text = (*it)[2].str();
    auto quoted = json::parse(text, nullptr, false);
    // Quoted values are unescaped and the rest stay text: accepting=1 gives "1" here, while the
    // JSON layout keeps the type it was logged with.
    event[(*it)[1].str()] = quoted.is_string() ? quoted.get<std::string>() : text;
  }
  event["message"] = message;
  return event;
}

Scratch::Scratch() {
  char tmpl[] = "/tmp/qor-apiserver-proc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
}

Scratch::~Scratch() { std::filesystem::remove_all(dir_); }

std::string Scratch::write(const std::string& name, const std::string& content) const {
  const std::string path = dir_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the content is written out before
  // a child is given the path.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

// Returns right after the fork without waiting for the program to start; a failed exec shows up
// later as exit status 127.
Server::Server(const Scratch& scratch, Options options) {
  static int counter = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
  out_ = scratch.dir() + "/stdout-" + tag;
  err_ = scratch.dir() + "/stderr-" + tag;
  // Known before the fork: only async-signal-safe calls run in the child.
  const pid_t test = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(options.stdout_fd >= 0 ? options.stdout_fd : out, 1);
    dup2(err, 2);
    // The test's own descriptors (its listeners, its peers' connections)
    // stay with the test: a child holding a test listener open keeps its
    // port alive and shows up in the descriptor counts of the process.
    ::qor::testing::leave_the_test_behind(test, false);
    for (const auto& [k, v] : options.env) {
      // An empty string sets the variable to empty; only nullopt removes it. Variables not listed
      // are inherited from the test.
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
    if (!options.cpus.empty()) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : options.cpus) CPU_SET(cpu, &set);
      // The affinity survives exec, so the program is confined from its first instruction. Status
      // 126 tells this failure from a failed exec.
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    std::vector<char*> argv;
    std::string program = QOR_APISERVER_BINARY;
    argv.push_back(program.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output that the
    // fork copied from the test.
    _exit(127);
  }
}

std::size_t Server::threads() const {
  std::size_t n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

Server::~Server() {
  // A reaped pid may already belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Every limit below is a quiet machine's, scaled by the test timeout factor.

std::optional<json> Server::wait_for_event(const std::string& text, Clock::duration limit) {
  const auto until = Clock::now() + ::qor::testing::scaled(limit);
  while (Clock::now() < until) {
    // Each round rereads the output from its start, so an event logged before the call is found,
    // and a repeated call returns the same first match.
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

std::size_t Server::count_events(const std::string& message) const {
  std::istringstream lines(out());
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    auto value = parse_event(line);
    // The whole message must be equal, unlike wait_for_event, which accepts its text anywhere in
    // the line.
    if (!value.is_discarded() && value.value("message", "") == message) ++n;
  }
  return n;
}

std::size_t Server::wait_for_events(const std::string& message, std::size_t n,
                                    Clock::duration limit) const {
  const auto until = Clock::now() + ::qor::testing::scaled(limit);
  std::size_t seen = count_events(message);
  // The child's end is not checked here, so too few events cost the full limit even after it has
  // exited.
  while (seen < n && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    seen = count_events(message);
  }
  return seen;
}

int Server::port() {
  auto event = wait_for_event("qor-apiserver listening");
  if (!event) return -1;
  const std::string address = (*event)["address"];
  return std::stoi(address.substr(address.rfind(':') + 1));
}

bool Server::running() {
  if (exited_) return false;
  int status = 0;
  // A child can be reaped only once, so its status is kept here for wait_exit and later calls
  // answer from exited_.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int Server::wait_exit(Clock::duration limit) {
  const auto until = Clock::now() + ::qor::testing::scaled(limit);
  while (running() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  if (!exited_) return -1;
  // Death by a signal is reported as in a shell: SIGKILL, 9, gives 137. Neither form can equal the
  // -1 of a timeout.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

Client::Client(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Client::~Client() {
  if (fd_ >= 0) close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false return instead of a SIGPIPE
    // that would end the test.
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string Client::read_until_close(Clock::duration limit, bool& closed) {
  return read_until([](const std::string&) { return false; }, limit, closed);
}

// Reads straight from the socket: bytes that read_response has left in buffer_ are not returned
// here.
std::string Client::read_until(const std::function<bool(const std::string&)>& done,
                               Clock::duration limit, bool& closed) {
  std::string data;
  closed = false;
  const auto until = Clock::now() + ::qor::testing::scaled(limit);
  while (Clock::now() < until && !done(data)) {
    pollfd p{fd_, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    // At least 1 ms, because a negative timeout, possible once the deadline has just passed, would
    // make poll wait forever.
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char buf[4096];
    auto n = recv(fd_, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end.
    if (n <= 0) {
      closed = true;
      return data;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

std::string Client::read_response(Clock::duration limit) {
  const auto until = Clock::now() + ::qor::testing::scaled(limit);
  while (Clock::now() < until) {
    auto head_end = buffer_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto cl = buffer_.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::stoul(buffer_.substr(cl + 16));
      // With the blank line at 40 and a Content-Length of 7, the answer is whole at 40 + 4 + 7 =
      // 51 bytes. Without that header the length is 0 and the answer ends with its head.
      if (buffer_.size() >= head_end + 4 + length) {
        std::string response = buffer_.substr(0, head_end + 4 + length);
        // Bytes past this answer stay for the next call, so pipelined answers come out one at a
        // time.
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

}  // namespace qor::apiserver::testing::process
