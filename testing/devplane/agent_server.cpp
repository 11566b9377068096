/*
 * Accepts a WebSocket upgrade, acknowledges it and answers JSON requests with an echo, a new
 * session id, a signed download token or a generated file with its digest. A frame with a request
 * id goes from the loop in scripted_agent_server to answer_request, and an error text in the
 * returned Outcome becomes a failed answer. Hashing a made file runs on the single worker thread
 * of FileDigests, which posts the digest back to the waiting coroutine's executor; only then is
 * the file placed. Variables, files and digests are reached through the AgentServerContext.
 */
#include "testing/devplane/agent_server.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <vector>

#include "async/tokens.hpp"
#include "testing/execd/execd.hpp"

namespace qor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using qor::async::kTuple;

// 2147483648 bytes, the same number that the usage text in make_file spells out.
constexpr std::uint64_t kLargestMadeFile = 2ULL * 1024 * 1024 * 1024;
// Must stay in step with the words "valid one hour" in download_answer.
constexpr std::int64_t kTokenLifetimeSeconds = 3600;

// Encodes three bytes as four characters of the URL alphabet and keeps the '=' padding, which
// query_escape later turns into %3D. One byte "A" gives "QQ==" and two bytes "AB" give "QUI=".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t come first because char may be signed, and a byte from 0x80 up would
    // then fill the higher bits with ones.
    const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                   (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  // One or two bytes are left. They sit at the top of the 24-bit group with zeros below, and each
  // missing byte becomes one '='.
  if (const auto rest = bytes.size() - i; rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Two lowercase digits per byte with the high half first, so 0x0a becomes "0a".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Query-component escaping: everything but unreserved characters.
std::string query_escape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Iterating as unsigned char keeps the argument of std::isalnum in its allowed range and c >> 4
  // within the digit table.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text made only of whitespace ends here, so find_last_not_of below is sure to find a character.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// "/" and the path's segments that are neither empty nor "."; nothing for a
// relative path or one with a ".." segment.
std::optional<std::string> normal_absolute(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  std::size_t at = 0;
  // The bound includes path.size() so that the segment after the last slash is looked at too.
  // "/a//./b/" gives "/a/b": the empty segments and "." are dropped and no trailing slash remains.
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const auto segment = path.substr(at, end - at);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      out.push_back('/');
      out.append(segment);
    }
    at = end + 1;
  }
  // Nothing was appended for paths such as "/" or "/./", which stand for the root.
  return out.empty() ? std::string("/") : out;
}

using Outcome = std::expected<nlohmann::json, std::string>;

// The workspace file NAME names, as an absolute path inside the workspace.
std::expected<std::string, std::string> workspace_file(const AgentServerContext& context,
                                                       std::string_view name) {
  auto it = context.variables.find("VORNIXBRUME_WORKSPACE");
  if (it == context.variables.end())
    return std::unexpected("this environment has no workspace (VORNIXBRUME_WORKSPACE)");
  auto workspace = normal_absolute(it->second);
  if (!workspace) return std::unexpected("this environment's workspace is not an absolute path");
  // A relative name is joined to the workspace, while an absolute one is taken as it is and must
  // pass the same prefix check.
  const std::string joined =
      name.starts_with('/') ? std::string(name) : *workspace + "/" + std::string(name);
  auto path = normal_absolute(joined);
  // The trailing slash makes the comparison stop at a segment border: with the workspace "/work",
  // "/work/a" passes but "/workshop/a" does not. The size check rules out the root itself when the
  // workspace is "/".
  const std::string prefix = *workspace == "/" ? "/" : *workspace + "/";
  if (!path || !path->starts_with(prefix) || path->size() == prefix.size())
    return std::unexpected("the file must lie inside the workspace " + *workspace);
  return *path;
}

// A non-empty variable wins; otherwise the secret is read from a file under the workspace in the
// environment's file store.
std::expected<std::string, std::string> signing_secret(const AgentServerContext& context) {
  if (auto it = context.variables.find("VORNIXBRUME_FILE_DOWNLOAD_SECRET");
      it != context.variables.end() && !it->second.empty())
    return it->second;
  auto workspace = context.variables.find("VORNIXBRUME_WORKSPACE");
  if (workspace == context.variables.end() || context.files == nullptr)
    return std::unexpected("this environment has no download signing secret");
  auto root = normal_absolute(workspace->second);
  if (!root) return std::unexpected("this environment's workspace is not an absolute path");
  const std::string path = (*root == "/" ? "" : *root) + "/config/.file_download_secret";
  auto stored = context.files->file(path);
  if (!stored) return std::unexpected("this environment has no download signing secret");
  // Surrounding whitespace such as a final newline would become part of the HMAC key and change
  // every signature.
  return trimmed(*stored);
}

Outcome download_answer(const AgentServerContext& context, const std::string& path,
                        const std::string& session_id) {
  auto secret = signing_secret(context);
  if (!secret) return std::unexpected(secret.error());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // exp is in Unix seconds, so a token made at 1000 expires at 4600.
  const nlohmann::json claims{
      {"exp", now + kTokenLifetimeSeconds}, {"path", path}, {"sid", session_id}};
  const std::string token = sign_download_token(claims.dump(), *secret);
  // The token appears raw in download_token and escaped in the URL, where its padding could
  // otherwise be misread.
  return nlohmann::json{{"text", "download token for " + path + " (valid one hour)"},
                        {"path", path},
                        {"download_token", token},
                        {"download_url", "/file-api/download?token=" + query_escape(token)}};
}

// The SHA-256 of the exec daemon's generated bytes of SIZE; nothing once
// `stopping` is set.
std::optional<std::string> generated_digest(std::uint64_t size, const std::atomic<bool>& stopping) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> block(1024 * 1024);
  // Hashes in blocks of 1 MiB so that memory use does not grow with the size. 2500000 bytes take
  // two full blocks and one of 402848; size 0 skips the loop and yields the digest of empty input.
  // The stop flag is checked before each block, so a stop waits for one block at most.
  for (std::uint64_t at = 0; at < size;) {
    if (stopping.load(std::memory_order_relaxed)) {
      EVP_MD_CTX_free(ctx);
      return std::nullopt;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
    ExecdFake::generated_bytes(at, std::span<char>(block.data(), n));
    EVP_DigestUpdate(ctx, block.data(), n);
    at += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  EVP_MD_CTX_free(ctx);
  return hex(digest.data(), length);
}

asio::awaitable<Outcome> make_file(const AgentServerContext& context, std::string_view args,
                                   const std::string& session_id) {
  std::istringstream in{std::string(args)};
  std::string name;
  std::string size_text;
  std::string extra;
  in >> name >> size_text >> extra;
  std::uint64_t size = 0;
  // The order matters: the digit and length checks run before std::stoull, which therefore cannot
  // throw. Twelve digits always fit in 64 bits, and the size limit is checked last. A third word
  // in extra also leads to the usage error.
  if (name.empty() || size_text.empty() || !extra.empty() ||
      size_text.find_first_not_of("0123456789") != std::string::npos || size_text.size() > 12 ||
      (size = std::stoull(size_text)) > kLargestMadeFile)
    co_return std::unexpected("usage: make NAME SIZE (SIZE in bytes, at most 2147483648)");
  auto path = workspace_file(context, name);
  if (!path) co_return std::unexpected(path.error());
  if (context.files == nullptr || context.digests == nullptr)
    co_return std::unexpected("this environment keeps no files");
  // Only the size goes to the worker and only the digest comes back: the
  // file is placed from here, on the loop that serves this connection.
  std::optional<std::string> digest = co_await context.digests->digest(size);
  if (!digest) co_return std::unexpected("the agent server is stopping");
  context.files->put_generated_file(*path, size);
  auto answer = download_answer(context, *path, session_id);
  if (!answer) co_return answer;
  (*answer)["sha256"] = *digest;
  (*answer)["size_bytes"] = size;
  (*answer)["text"] =
      "made " + *path + " (" + size_text + " bytes); " + (*answer)["text"].get<std::string>();
  co_return answer;
}

// Shared by all connections in the process, so session ids do not repeat between them; the first
// one is "session-1".
std::atomic<std::uint64_t> session_counter{0};

asio::awaitable<Outcome> answer_request(const AgentServerContext& context,
                                        const nlohmann::json& frame) {
  const std::string method = frame.contains("method") && frame["method"].is_string()
                                 ? frame["method"].get<std::string>()
                                 : std::string();
  if (method == "session.create") {
    nlohmann::json created{{"session_id", "session-" + std::to_string(++session_counter)}};
    co_return created;
  }
  std::string text;
  if (auto params = frame.find("params"); params != frame.end() && params->is_object()) {
    // The first of these keys that holds a string wins, even if that string is empty.
    for (const char* key : {"text", "query", "content"}) {
      if (auto t = params->find(key); t != params->end() && t->is_string()) {
        text = *t;
        break;
      }
    }
  }
  const std::string session_id = frame.contains("session_id") && frame["session_id"].is_string()
                                     ? frame["session_id"].get<std::string>()
                                     : std::string();
  const std::string command = trimmed(text);
  // The command was trimmed, so a bare "download" has no trailing space, does not match and is
  // echoed. The 9 and 5 in the substr calls are the lengths of "download " and "make ".
  if (command.starts_with("download ")) {
    auto path = workspace_file(context, trimmed(command.substr(9)));
    if (!path) co_return std::unexpected(path.error());
    co_return download_answer(context, *path, session_id);
  }
  if (command.starts_with("make ")) {
    // A named string, because make_file takes a view of it and the text has to outlive the
    // co_await.
    const std::string args = command.substr(5);
    Outcome made = co_await make_file(context, args, session_id);
    co_return made;
  }
  // Echoes the text as it was sent, not the trimmed command.
  nlohmann::json echoed{{"text", "echo: " + text}};
  co_return echoed;
}

}  // namespace

// One thread means digests run one after another in the order they were posted. The flag is atomic
// because the destructor sets it while the worker reads it.
struct FileDigests::State {
  asio::thread_pool worker{1};
  std::atomic<bool> stopping{false};
};

FileDigests::FileDigests() : state_(std::make_unique<State>()) {}

FileDigests::~FileDigests() {
  // Set before the join; otherwise the join would wait until every queued file had been hashed in
  // full.
  state_->stopping.store(true, std::memory_order_relaxed);
  // Every queued digest still runs (and ends at once), so that each waiter
  // is handed back to its own executor.
  state_->worker.join();
}

asio::awaitable<std::optional<std::string>> FileDigests::digest(std::uint64_t size) {
  // The queued work keeps this raw pointer. It stays valid because the destructor joins the worker
  // before state_ is released.
  State* state = state_.get();
  // The worker gets the size and the waiter's handler, and posts the digest
  // back to the waiter's executor: the handler moves across, no object of
  // the waiter's loop is touched on the worker's thread.
  auto initiation = [state, size](auto handler) {
    // The lambdas are mutable so that the handler can be moved out: it is handed on from one to
    // the next and invoked exactly once.
    auto done = [state, size, handler = std::move(handler)]() mutable {
      std::optional<std::string> digest = generated_digest(size, state->stopping);
      // Fetched before the handler is moved into the posted lambda, since a moved-from handler
      // could no longer name its executor.
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, [handler = std::move(handler), digest = std::move(digest)]() mutable {
        std::move(handler)(std::move(digest));
      });
    };
    asio::post(state->worker, std::move(done));
  };
  using Signature = void(std::optional<std::string>);
  const asio::use_awaitable_t<> token;
  auto pending =
      asio::async_initiate<const asio::use_awaitable_t<>, Signature>(std::move(initiation), token);
  std::optional<std::string> digest = co_await std::move(pending);
  co_return digest;
}

// The token is the encoded claims, a dot and the HMAC-SHA256 as 64 hex digits. The signature
// covers the encoded text and not the raw JSON, so a checker can verify the bytes it received
// before decoding them. Neither part can contain a dot, so the split is unambiguous.
std::string sign_download_token(std::string_view claims_json, std::string_view secret) {
  const std::string payload = base64url(claims_json);
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), tag.data(), &length);
  return payload + "." + hex(tag.data(), length);
}

// Serves one connection until a read or write fails. Socket, request and context are taken by
// value so that they live in this coroutine's frame; answer_request and make_file hold references
// to the context across their suspensions.
asio::awaitable<void> scripted_agent_server(tcp::socket socket,
                                            http::request<http::string_body> request,
                                            AgentServerContext context) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  // A message above 8 MiB makes the read fail, which ends the connection.
  ws.read_message_max(8 * 1024 * 1024);
  // The upgrade request was already read from the socket by the caller, so the handshake uses it
  // instead of reading one.
  auto [aec] = co_await ws.async_accept(request, kTuple);
  if (aec) co_return;
  ws.text(true);
  // Sent before the first read, so a client sees it ahead of any answer. The string is a named
  // local because asio::buffer only points at it during the write.
  const std::string ack =
      R"({"type":"event","event":"connection.ack","payload":{"status":"ready"}})";
  auto [wec, written] = co_await ws.async_write(asio::buffer(ack), kTuple);
  (void)written;
  if (wec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, kTuple);
    (void)n;
    if (rec) co_return;
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the
    // is_object test below instead of throwing out of the coroutine.
    const auto frame =
        nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    // Must come before the continue below, or the next message would be appended to this one.
    buffer.consume(buffer.size());
    // Without a string request_id there is nothing an answer could be matched to, so the frame is
    // dropped and the connection stays open.
    if (!frame.is_object() || !frame.contains("request_id") || !frame["request_id"].is_string())
      continue;
    // The next frame is read only after this answer is written, so requests on one connection are
    // answered in order, and a long make holds up those behind it.
    const Outcome outcome = co_await answer_request(context, frame);
    nlohmann::json answer{{"protocol_version", "1.0"},
                          {"request_id", frame["request_id"]},
                          {"sequence", 0},
                          {"is_final", true}};
    if (outcome) {
      answer["status"] = "succeeded";
      answer["response_kind"] = "e2a.complete";
      answer["body"] = {{"result", *outcome}};
    } else {
      answer["status"] = "failed";
      answer["response_kind"] = "e2a.error";
      answer["body"] = {{"message", outcome.error()}};
    }
    // Echoed from the request only when it is a string; the id made by session.create is found in
    // the result instead.
    if (auto session = frame.find("session_id"); session != frame.end() && session->is_string())
      answer["session_id"] = *session;
    const std::string out = answer.dump();
    auto [oec, sent] = co_await ws.async_write(asio::buffer(out), kTuple);
    (void)sent;
    if (oec) co_return;
  }
}

}  // namespace qor::testing
